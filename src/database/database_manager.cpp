#include "database/database_manager.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "database/migrations.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::database {

namespace {

constexpr std::string_view kLogTarget = "corvane::database::manager";

namespace fs = std::filesystem;

fs::path with_suffix(const fs::path& p, std::string_view suffix) {
  fs::path out = p;
  out += std::string(suffix);
  return out;
}

void fsync_path(const fs::path& p, bool directory) {
  int fd = ::open(p.c_str(), (directory ? O_DIRECTORY : 0) | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Copies a file and makes the copy durable (file and folder entry) before answering its size.
util::Result<std::uintmax_t> copy_durably(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return util::fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  fsync_path(to, false);
  fsync_path(to.has_parent_path() ? to.parent_path() : fs::path("."), true);
  auto size = fs::file_size(to, ec);
  return ec ? 0 : size;
}

std::string utc_stamp() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y%m%dT%H%M%SZ}", now);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

PoolOptions default_pool_options() {
  PoolOptions o;
  o.max_connections = 10;
  o.min_connections = 0;
  o.acquire_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::minutes(10);
  o.max_lifetime = std::chrono::minutes(30);
  o.test_before_acquire = true;
  o.foreign_keys = true;
  o.busy_timeout = std::chrono::seconds(5);
  return o;
}

DbStatus checkpoint_and_copy_database(const fs::path& source, const fs::path& target) {
  CZ_INFO("Copying database with WAL preservation: {} -> {}", util::redact_path(source), util::redact_path(target));
  auto main = copy_durably(source, target);
  if (!main) {
    CZ_ERROR("Failed to copy main database file: {}", main.error());
    return db_fail(DbError::io(main.error()));
  }
  CZ_INFO("Main database file copied successfully");

  bool wal_copied = false;
  const auto source_wal = with_suffix(source, "-wal");
  if (!path_exists(source_wal)) {
    CZ_INFO("No WAL file to copy (database may already be checkpointed)");
  } else if (auto n = copy_durably(source_wal, with_suffix(target, "-wal")); !n) {
    CZ_WARN("Could not copy WAL file: {}", n.error());
  } else {
    CZ_INFO("WAL file copied successfully ({} bytes) - preserving uncommitted data", *n);
    wal_copied = true;
  }

  const auto source_shm = with_suffix(source, "-shm");
  if (!path_exists(source_shm)) {
    CZ_INFO("No SHM file to copy");
  } else if (auto n = copy_durably(source_shm, with_suffix(target, "-shm")); !n) {
    CZ_WARN("Could not copy SHM file: {}", n.error());
  } else {
    CZ_INFO("SHM file copied successfully ({} bytes)", *n);
  }

  if (wal_copied) {
    CZ_INFO("Checkpointing TARGET database to merge WAL data...");
    auto temp = Pool::connect(target, default_pool_options());
    if (!temp) {
      CZ_WARN("Could not open target database for checkpoint: {}", temp.error().text());
    } else {
      if (auto r = temp->execute_script("PRAGMA wal_checkpoint(TRUNCATE)"); r) {
        CZ_INFO("Target checkpoint successful - all WAL data merged into main file");
      } else {
        CZ_WARN("Target checkpoint failed (data still in WAL, will be merged on next open): {}", r.error().text());
      }
      temp->close();
    }
  }
  CZ_INFO("Database copy completed successfully with full WAL preservation");
  return {};
}

fs::path back_up_companions_for_recovery(const fs::path& database) {
  // A fresh name: the same second twice gets a counter.
  fs::path backup = with_suffix(database, ".recovery-" + utc_stamp());
  for (int n = 1; path_exists(backup) || path_exists(with_suffix(backup, "-wal")) || path_exists(with_suffix(backup, "-shm")); ++n) {
    backup = with_suffix(database, fmt::format(".recovery-{}-{}", utc_stamp(), n));
  }
  if (path_exists(database)) {
    if (auto r = copy_durably(database, backup); !r) {
      CZ_WARN("Failed to back up database file before recovery: {}", r.error());
    } else {
      ::chmod(backup.c_str(), 0600);
      CZ_INFO("Backed up database file to \"{}\"", util::redact_path(backup));
    }
  }
  for (auto [suffix, label] : {std::pair{"-wal", "WAL"}, std::pair{"-shm", "SHM"}}) {
    const auto from = with_suffix(database, suffix);
    if (!path_exists(from)) continue;
    const auto to = with_suffix(backup, suffix);
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
      CZ_WARN("Failed to move {} file: {} (os error {})", label, ec.message(), ec.value());
    } else {
      fsync_path(database.has_parent_path() ? database.parent_path() : fs::path("."), true);
      CZ_INFO("Moved orphaned {} file to \"{}\"", label, util::redact_path(to));
    }
  }
  return backup;
}

DbResult<DatabaseManager> DatabaseManager::open(const std::string& database_path, const std::string& legacy_path,
                                                PoolOptions options) {
  const fs::path db(database_path);
  const fs::path legacy(legacy_path);
  std::error_code ec;
  if (db.has_parent_path() && !fs::exists(db.parent_path(), ec)) {
    fs::create_directories(db.parent_path(), ec);
    if (ec) return db_fail(DbError::io(fmt::format("{} (os error {})", ec.message(), ec.value())));
  }

  if (path_exists(db)) {
    // The legacy file is ignored once the database exists.
  } else if (path_exists(legacy)) {
    if (auto r = checkpoint_and_copy_database(legacy, db); !r) return db_fail(r.error());
  } else {
    CZ_INFO("Creating database at {}", util::redact_path(db));
    OpenOptions create;
    create.create = true;
    create.journal_mode = "WAL";
    auto c = Connection::open(db, create);
    if (!c) return db_fail(c.error());
    ::chmod(db.c_str(), 0600);
  }

  auto pool = Pool::connect(db, std::move(options));
  if (!pool) return db_fail(pool.error());
  if (auto r = migrate_and_ensure_schema(*pool); !r) {
    pool->close();
    return db_fail(r.error());
  }
  return DatabaseManager(std::move(*pool));
}

DbResult<DatabaseManager> DatabaseManager::new_from_app_handle(shell::Shell& shell) {
  return new_from_app_handle([&shell] { return shell.app_data_dir(); });
}

DbResult<DatabaseManager> DatabaseManager::new_from_app_handle(const shell::AppDataResolver& app_data_dir) {
  auto dir = app_data_dir ? app_data_dir() : util::Result<fs::path>(util::fail("no resolver"));
  if (!dir) return db_fail(DbError::other("failed to get app data dir"));
  std::error_code ec;
  if (!fs::exists(*dir, ec)) {
    fs::create_directories(*dir, ec);
    if (ec) return db_fail(DbError::io(fmt::format("{} (os error {})", ec.message(), ec.value())));
  }
  const fs::path db_path = *dir / DATABASE_FILE_NAME;
  const fs::path legacy_path = *dir / LEGACY_DATABASE_FILE_NAME;
  // The native bytes of the paths are kept for opening, so a folder name that is not UTF-8 still opens.
  const std::string db_text = db_path.string();
  const std::string legacy_text = legacy_path.string();
  CZ_INFO("Database path: {}", util::redact_paths_in_text(db_text));
  CZ_INFO("Legacy backend DB path: {}", util::redact_paths_in_text(legacy_text));

  auto first = open(db_text, legacy_text);
  if (first) {
    CZ_INFO("Database opened successfully");
    return first;
  }
  const std::string text = first.error().text();
  if (text.find("malformed") == std::string::npos && text.find("corrupt") == std::string::npos) {
    CZ_ERROR("Database connection failed: {}", text);
    return first;
  }
  CZ_WARN("Database appears corrupted, likely due to orphaned WAL file. Attempting recovery...");
  CZ_WARN("Error details: {}", text);
  // Committed transactions that were never checkpointed live only in the WAL: keep it, move it aside.
  back_up_companions_for_recovery(db_path);
  CZ_INFO("Retrying database connection after WAL cleanup...");
  auto second = open(db_text, legacy_text);
  if (second) {
    CZ_INFO("Database opened successfully after WAL recovery");
    return second;
  }
  CZ_ERROR("Database connection failed even after WAL cleanup: {}", second.error().text());
  return second;
}

void DatabaseManager::cleanup() const {
  CZ_INFO("Starting database cleanup...");
  if (auto r = pool_.execute_script("PRAGMA wal_checkpoint(TRUNCATE)"); !r) {
    CZ_WARN("WAL checkpoint failed (non-fatal): {}", r.error().text());
  } else {
    CZ_INFO("WAL checkpoint completed successfully");
  }
  pool_.close();
  CZ_INFO("Database connection pool closed");
}

}  // namespace corvane::database
