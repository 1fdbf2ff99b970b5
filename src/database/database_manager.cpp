#include "database/database_manager.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>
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

// Copies a file owner-only and makes the copy durable (file and folder entry) before answering its size.
util::Result<std::uintmax_t> copy_durably(const fs::path& from, const fs::path& to) {
  return util::copy_file_private(from, to, true);
}

std::string utc_stamp() {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y%m%dT%H%M%SZ}", now);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// `<database><tag><UTC time>` (a counter added when that second is taken), with no file at the name or at its
// `-wal` / `-shm` companions.
fs::path fresh_backup_name(const fs::path& database, std::string_view tag) {
  const std::string stamp = utc_stamp();
  fs::path backup = with_suffix(database, std::string(tag) + stamp);
  for (int n = 1; path_exists(backup) || path_exists(with_suffix(backup, "-wal")) ||
                  path_exists(with_suffix(backup, "-shm"));
       ++n) {
    backup = with_suffix(database, fmt::format("{}{}-{}", tag, stamp, n));
  }
  return backup;
}

util::Result<bool> same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const auto size_a = fs::file_size(a, ec);
  if (ec) return util::fail(ec.message());
  const auto size_b = fs::file_size(b, ec);
  if (ec) return util::fail(ec.message());
  if (size_a != size_b) return false;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> fa(std::fopen(a.c_str(), "rb"), std::fclose);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> fb(std::fopen(b.c_str(), "rb"), std::fclose);
  if (!fa || !fb) return util::fail("cannot open for comparison");
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (true) {
    const size_t na = std::fread(ba.data(), 1, ba.size(), fa.get());
    const size_t nb = std::fread(bb.data(), 1, bb.size(), fb.get());
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) return false;
    if (na == 0) return true;
  }
}

// An earlier recovery copy beside `database` that holds exactly its bytes, so another copy would add nothing.
std::optional<fs::path> existing_recovery_copy(const fs::path& database) {
  const fs::path folder = database.has_parent_path() ? database.parent_path() : fs::path(".");
  const std::string prefix = database.filename().string() + ".recovery-";
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || name.ends_with("-wal") || name.ends_with("-shm")) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    if (auto same = same_bytes(database, it->path()); same && *same) return it->path();
  }
  return std::nullopt;
}

// Moves `<database>-wal` and `-shm` to the same suffixes of `backup`; companions that do not exist are passed
// over. Answers the first failure's text, having tried both.
util::Status move_companions(const fs::path& database, const fs::path& backup) {
  util::Status result = util::ok();
  for (auto [suffix, label] : {std::pair{"-wal", "WAL"}, std::pair{"-shm", "SHM"}}) {
    const auto from = with_suffix(database, suffix);
    if (!path_exists(from)) continue;
    const auto to = with_suffix(backup, suffix);
    std::error_code ec;
    fs::rename(from, to, ec);
    if (ec) {
      CZ_WARN("Failed to move {} file: {} (os error {})", label, ec.message(), ec.value());
      if (result) result = util::fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
    } else {
      fsync_path(database.has_parent_path() ? database.parent_path() : fs::path("."), true);
      CZ_INFO("Moved orphaned {} file to \"{}\"", label, util::redact_path(to));
    }
  }
  return result;
}

// An earlier automatic copy of the legacy file beside `database` that failed to migrate.
std::optional<fs::path> earlier_failed_import(const fs::path& database) {
  const fs::path folder = database.has_parent_path() ? database.parent_path() : fs::path(".");
  const std::string prefix = database.filename().string() + std::string(FAILED_IMPORT_TAG);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(prefix) && !name.ends_with("-wal") && !name.ends_with("-shm")) return it->path();
  }
  return std::nullopt;
}

}  // namespace

util::Status move_stale_companions_aside(const fs::path& database) {
  if (!path_exists(with_suffix(database, "-wal")) && !path_exists(with_suffix(database, "-shm"))) return util::ok();
  return move_companions(database, fresh_backup_name(database, ".orphaned-"));
}

// A failed first migration of a file this process copied in: the copy and its companions move aside under one
// fresh name so that the next launch starts as a first launch, and nothing of the copy is lost.
void move_failed_import_aside(const fs::path& database) {
  const fs::path aside = fresh_backup_name(database, FAILED_IMPORT_TAG);
  std::error_code ec;
  fs::rename(database, aside, ec);
  if (ec) {
    CZ_ERROR("Failed to move the unmigratable copy aside: {} (os error {})", ec.message(), ec.value());
    return;
  }
  (void)move_companions(database, aside);
  fsync_path(database.has_parent_path() ? database.parent_path() : fs::path("."), true);
  CZ_WARN("Moved the copied database that failed to migrate to \"{}\"", util::redact_path(aside));
}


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
  // One copy per damaged image: a launch that fails on the same bytes again finds its copy already kept.
  fs::path backup;
  if (auto kept = path_exists(database) ? existing_recovery_copy(database) : std::nullopt) {
    backup = *kept;
    CZ_INFO("The damaged database file is already backed up as \"{}\"", util::redact_path(backup));
  } else {
    backup = fresh_backup_name(database, ".recovery-");
    if (path_exists(database)) {
      if (auto r = copy_durably(database, backup); !r) {
        CZ_WARN("Failed to back up database file before recovery: {}", r.error());
      } else {
        CZ_INFO("Backed up database file to \"{}\"", util::redact_path(backup));
      }
    }
  }
  // Companions go beside the copy they belong to. One that holds nothing, or exactly what is kept already,
  // is dropped; one that differs from what is kept goes to a fresh name of its own.
  fs::path companions_to = backup;
  for (auto suffix : {"-wal", "-shm"}) {
    const auto from = with_suffix(database, suffix);
    const auto kept = with_suffix(backup, suffix);
    if (!path_exists(from) || !path_exists(kept)) continue;
    std::error_code ec;
    const bool empty = fs::file_size(from, ec) == 0 && !ec;
    auto same = same_bytes(from, kept);
    if (empty || (same && *same)) {
      fs::remove(from, ec);
    } else if (companions_to == backup) {
      companions_to = fresh_backup_name(database, ".recovery-");
    }
  }
  (void)move_companions(database, companions_to);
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

  bool copied_in = false;
  // The legacy file is ignored once the database exists, and after a copy of it failed to migrate (that copy is
  // kept aside; copying again would fail every launch the same way).
  const bool copy_legacy = !path_exists(db) && !legacy.empty() && path_exists(legacy) && [&] {
    auto failed_before = earlier_failed_import(db);
    if (failed_before) {
      CZ_WARN("An earlier copy of the legacy database failed to migrate and is kept as \"{}\"; starting with a "
              "new database",
              util::redact_path(*failed_before));
    }
    return !failed_before;
  }();
  if (path_exists(db)) {
  } else if (copy_legacy) {
    // A log left by a deleted database would be replayed over the copied file.
    if (auto r = move_stale_companions_aside(db); !r) return db_fail(DbError::io(r.error()));
    if (auto r = checkpoint_and_copy_database(legacy, db); !r) return db_fail(r.error());
    copied_in = true;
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
  if (!pool) {
    if (copied_in) move_failed_import_aside(db);
    return db_fail(pool.error());
  }
  if (auto r = migrate_and_ensure_schema(*pool); !r) {
    pool->close();
    if (copied_in) move_failed_import_aside(db);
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
  // A copy that failed to migrate was moved aside: there is nothing to recover, and the next launch starts anew.
  if (!path_exists(db_path)) {
    CZ_ERROR("Database connection failed: {}", text);
    return first;
  }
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
