/*
 * Brings an earlier installation's database into the application-data folder, together with that
 * installation's model files when the source lies in the free edition's folder. The command
 * refuses while an AppState is registered, then import_legacy_database runs the checks on target
 * and source, copies, removes foreign triggers and views and opens the result with its migrations.
 * A failure before the copy ends the import with an error, while one after it also moves the
 * copied file aside. The AppState is registered before the models are copied and the closing event
 * is sent, so trouble with the models never undoes the import.
 */
#include "database/legacy_import.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "database/app_state.h"
#include "database/database_location_commands.h"
#include "database/free_edition_checks.h"
#include "database/migrations.h"
#include "database/path_probe.h"
#include "shell/state.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::database {

namespace {
constexpr std::string_view kLogTarget = "corvane::database::legacy_import";
namespace fs = std::filesystem;
using util::OrderedJson;

constexpr std::string_view DATA_ERROR_PREFIX = "encountered unexpected or invalid data: ";

// The refusals for a damaged source, a populated target and an already open database are all built
// here, so they share one prefix and can be told from plain I/O errors by their text.
DbError data_error(std::string message) { return DbError::other(std::string(DATA_ERROR_PREFIX) + message); }

// Hardening for a file we did not write: no schema-defined function may run with our privileges, and the
// schema cannot be edited through writable_schema tricks.
DbStatus harden(Connection& c) {
  // These settings belong to the connection and are not stored in the file, so each function here
  // that opens or receives an imported file calls harden before it reads the schema.
  sqlite3_db_config(c.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(c.raw(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  return c.execute_script("PRAGMA trusted_schema = OFF");
}

// Opens the source read-only and with foreign keys off, so the check itself changes no row of the
// user's old database. The connection closes on return, before the copy starts.
DbStatus check_integrity(const fs::path& source) {
  OpenOptions o;
  o.read_only = true;
  o.foreign_keys = false;
  auto c = Connection::open(source, o);
  if (!c) return db_fail(c.error());
  if (auto r = harden(*c); !r) return r;
  // SQLite answers a sound file with the single row "ok" and a damaged one with a row for each
  // problem it found. That is why both the row count and the text are tested below; the error then
  // quotes only the first problem.
  auto rows = c->query<std::string>("PRAGMA integrity_check", {}, [](Statement& s) { return s.get_text(0); });
  if (!rows) return db_fail(rows.error());
  if (rows->size() == 1 && rows->front() == "ok") return {};
  return db_fail(data_error("Refusing legacy database import: the database failed its integrity check: " +
                            (rows->empty() ? std::string("no answer") : rows->front())));
}

using SchemaObject = std::pair<std::string, std::string>;  // name, sql

// The triggers and views our own migrations create, learnt by running them on a scratch database.
const std::set<SchemaObject>& own_schema_objects() {
  // Built on the first call and kept for the life of the process. The pairs hold the SQL text
  // beside the name, so a foreign trigger that borrows one of our names but has another body does
  // not count as ours.
  static const std::set<SchemaObject> objects = [] {
    std::set<SchemaObject> out;
    OpenOptions o;
    o.create = true;
    o.foreign_keys = false;
    auto c = Connection::open(":memory:", o);
    if (!c) return out;
    for (const auto& m : migrations()) {
      if (!c->execute_script(m.sql)) break;
    }
    auto rows = c->query<SchemaObject>("SELECT name, sql FROM sqlite_master WHERE type IN ('trigger', 'view')", {},
                                       [](Statement& s) -> DbResult<SchemaObject> {
                                         auto name = s.get_text(0);
                                         if (!name) return db_fail(name.error());
                                         auto sql = s.get_opt_text(1);
                                         if (!sql) return db_fail(sql.error());
                                         // A NULL sql becomes an empty string here and in
                                         // drop_foreign_schema_objects alike, so that the pairs
                                         // from both databases compare on the same terms.
                                         return SchemaObject{*name, sql->value_or("")};
                                       });
    if (rows) out.insert(rows->begin(), rows->end());
    return out;
  }();
  return objects;
}

// Doubles every quote inside the name, which is SQLite's escape within a quoted identifier: the
// name a"b becomes "a""b" and cannot end the identifier early.
std::string quote_identifier(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

// Component-wise containment: a sibling that only shares a name prefix is not inside.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  // Compares text only: "." and ".." are folded away, links are not resolved and the disk is not
  // touched. With the folder /a/free, the path /a/free/x.sqlite matches "/", "a" and "free" and is
  // inside, while /a/freedom/x.sqlite fails at the third component.
  const fs::path p = path.lexically_normal();
  const fs::path f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}
}  // namespace

DbStatus refuse_import_if_populated(const fs::path& target) {
  PoolOptions o = default_pool_options();
  o.max_connections = 1;
  auto pool = Pool::connect(target, o);
  if (!pool) return db_fail(pool.error());
  // The lambda's end hands the lease back before the pool is closed, and the pool is closed before
  // the count is judged. No connection of this check is then left on a file that the caller is
  // about to replace. A count that cannot be taken is an error too, so such a target is not
  // overwritten.
  DbResult<std::int64_t> count = [&]() -> DbResult<std::int64_t> {
    auto lease = pool->acquire();
    if (!lease) return db_fail(lease.error());
    auto rows = (*lease)->query<std::int64_t>("SELECT COUNT(*) FROM meetings", {},
                                              [](Statement& s) { return s.get_int64(0); });
    if (!rows) return db_fail(rows.error());
    return rows->empty() ? 0 : rows->front();
  }();
  pool->close();
  if (!count) return db_fail(count.error());
  if (*count >= 1) {
    return db_fail(data_error(fmt::format(
        "Refusing legacy database import: the existing database already contains {} meeting(s). Legacy import is "
        "only permitted on a fresh/first-launch database.",
        *count)));
  }
  return {};
}

DbResult<std::int64_t> drop_foreign_schema_objects(Connection& connection) {
  if (auto r = harden(connection); !r) return db_fail(r.error());
  struct Object {
    std::string type, name, sql;
  };
  // The whole list is read before the first drop, so the schema is never changed under a statement
  // that is still walking sqlite_master.
  auto rows = connection.query<Object>(
      "SELECT type, name, sql FROM sqlite_master WHERE type IN ('trigger', 'view')", {},
      [](Statement& s) -> DbResult<Object> {
        auto type = s.get_text(0);
        auto name = s.get_text(1);
        auto sql = s.get_opt_text(2);
        if (!type || !name || !sql) return db_fail(DbError::column("unreadable schema row"));
        return Object{*type, *name, sql->value_or("")};
      });
  if (!rows) return db_fail(rows.error());
  const auto& own = own_schema_objects();
  std::int64_t dropped = 0;
  for (const auto& o : *rows) {
    if (own.contains({o.name, o.sql})) continue;
    // Identifiers cannot be bound; the name is quoted as an identifier, never spliced as SQL.
    const std::string sql = (o.type == "trigger" ? "DROP TRIGGER IF EXISTS " : "DROP VIEW IF EXISTS ") +
                            quote_identifier(o.name);
    // Dropping a view also removes its INSTEAD OF triggers, so a trigger later in the list may be
    // gone already. IF EXISTS keeps that from being an error, and the trigger is still counted.
    if (auto r = connection.execute_script(sql); !r) return db_fail(r.error());
    CZ_WARN("Dropped {} not part of our schema from the imported database: {}", o.type, quote_identifier(o.name));
    ++dropped;
  }
  return dropped;
}

// The order matters: the target is checked for meetings and the source for damage before anything
// at the target is moved or replaced. Cleaning comes before the migrations, so that no foreign
// trigger can fire while they change tables.
DbResult<DatabaseManager> import_legacy_database(shell::Shell& shell, const fs::path& source) {
  auto dir = shell.app_data_dir();
  if (!dir) return db_fail(DbError::other("failed to get app data dir"));
  std::error_code ec;
  // Only a folder created here is narrowed to its owner (0700); one that exists keeps its mode.
  if (!fs::exists(*dir, ec)) {
    fs::create_directories(*dir, ec);
    if (ec) return db_fail(DbError::io(util::os_error_text(ec.value())));
    ::chmod(dir->c_str(), 0700);
  }
  const fs::path target = *dir / DATABASE_FILE_NAME;

  // A target without meetings passes this check and gives way to the copy, so an empty database
  // left by an earlier start does not block the import.
  if (entry_exists_at(target)) {
    if (auto r = refuse_import_if_populated(target); !r) return db_fail(r.error());
  }
  // A missing source is reported by the copy with its I/O error.
  if (entry_exists_at(source)) {
    if (auto r = check_integrity(source); !r) return db_fail(r.error());
  }
  // Companions of the file being replaced would be replayed over the copied file.
  if (auto r = move_stale_companions_aside(target); !r) return db_fail(DbError::io(r.error()));
  if (auto r = checkpoint_and_copy_database(source, target); !r) return db_fail(r.error());

  // From here on the file at `target` is the copy: a failure moves it aside, so the next launch is a first one.
  auto dropped = [&]() -> DbResult<std::int64_t> {
    // This connection ends with the lambda, so the file is no longer open here when it is moved
    // aside or opened again by DatabaseManager.
    OpenOptions o;
    o.foreign_keys = false;
    auto c = Connection::open(target, o);
    if (!c) return db_fail(c.error());
    return drop_foreign_schema_objects(*c);
  }();
  if (!dropped) {
    move_failed_import_aside(target);
    return db_fail(dropped.error());
  }

  CZ_INFO("Running migrations on imported database");
  // The target exists now: open connects the pool without creating anything and runs the migrations and the
  // schema steps, without the recovery retry.
  auto manager = DatabaseManager::open(target.string(), std::string());
  if (!manager) move_failed_import_aside(target);
  return manager;
}

// Walks the tree depth first. A folder that cannot be created or read ends the whole copy with an
// error, while a single file that fails is only logged and left out of the count. Files already
// copied stay after an error, and a later run skips them and adds the rest.
util::Result<std::uint64_t> copy_models_recursive(const fs::path& source, const fs::path& target) {
  if (auto made = util::create_private_dirs(target); !made) {
    return util::fail(fmt::format("Failed to create directory {}: {}", target.string(), made.error()));
  }
  DIR* dir = ::opendir(source.c_str());
  if (!dir) return util::fail(fmt::format("Failed to read directory {}: {}", source.string(), std::strerror(errno)));
  // Closes the directory on every way out, including the early return when a subfolder fails.
  std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
  std::uint64_t copied = 0;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const fs::path from = source / entry->d_name;
    const fs::path to = target / entry->d_name;
    // An entry that vanished since it was listed is passed over, and sockets, pipes and devices
    // match none of the branches below, so they are not copied.
    struct stat st{};
    // Links are not followed: one that points back up the tree would nest copies without end.
    if (::lstat(from.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      CZ_WARN("Skipping symbolic link (not copied): {}", util::redact_path(from));
    } else if (S_ISDIR(st.st_mode)) {
      auto inner = copy_models_recursive(from, to);
      if (!inner) return inner;
      // Counts add up through the levels: two files copied here and three in a subfolder answer 5.
      copied += *inner;
    } else if (S_ISREG(st.st_mode)) {
      if (entry_exists_at(to)) {
        CZ_INFO("Skipping existing file: {}", util::redact_path(to));
        continue;
      }
      if (auto r = util::copy_file_private(from, to, false); !r) {
        CZ_WARN("Failed to copy {}: {}", util::redact_path(from), util::redact_paths_in_text(r.error()));
        continue;
      }
      ++copied;
      CZ_INFO("Copied: {}", util::redact_path(to));
    }
  }
  return copied;
}

util::Result<bool> migrate_models_internal(shell::Shell& shell) {
  auto free_dir = get_halvy_edition_app_data_dir();
  if (!free_dir) return util::fail("Failed to get halvy edition app data dir: " + free_dir.error());
  const fs::path source = *free_dir / "models";
  struct stat st{};
  // stat follows links, so the models folder itself may be a link to a directory, although links
  // found inside it are skipped by the copy.
  if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    CZ_INFO("No models directory to migrate");
    return false;
  }
  auto dir = shell.app_data_dir();
  if (!dir) return util::fail("Failed to get new app data dir: " + dir.error());
  const fs::path target = *dir / "models";
  CZ_INFO("Migrating models from {} to {}", util::redact_path(source), util::redact_path(target));
  auto copied = copy_models_recursive(source, target);
  if (!copied) {
    CZ_ERROR("Failed to migrate models: {}", util::redact_paths_in_text(copied.error()));
    return util::fail(copied.error());
  }
  if (*copied == 0) {
    CZ_INFO("No files were migrated (all may already exist)");
    return false;
  }
  CZ_INFO("Successfully migrated {} file(s)", *copied);
  return true;
}

shell::CommandOutcome import_and_initialize_database_command(shell::Shell& shell, const std::string& legacy_db_path) {
  const fs::path source(legacy_db_path);
  CZ_INFO("Starting import of legacy database from: {}", util::redact_path(source));
  // Copying over the file that a registered pool has open would corrupt it, and the registered state could not
  // be replaced anyway.
  if (shell.state().is_managed<AppState>()) {
    const std::string text =
        data_error("Refusing legacy database import: the application database is already open. Restart the "
                   "application and import before creating a database.")
            .text();
    CZ_ERROR("Failed to import legacy database: {}", text);
    return std::unexpected("Failed to import database: " + text);
  }
  auto manager = import_legacy_database(shell, source);
  if (!manager) {
    const std::string text = manager.error().text();
    CZ_ERROR("Failed to import legacy database: {}", util::redact_paths_in_text(text));
    return std::unexpected("Failed to import database: " + text);
  }
  // From here on a second import in this process is refused. The state is registered before the
  // event below, so a listener that asks for the database at once finds it.
  shell.state().manage(std::make_shared<AppState>(AppState{std::move(*manager)}));
  CZ_INFO("Legacy database imported and initialized successfully");

  // A failure in this block is logged and sent as an event, but the command goes on, since the
  // imported database is usable without the models.
  if (auto free_dir = get_halvy_edition_app_data_dir(); free_dir && lies_inside(source, *free_dir)) {
    CZ_INFO("Detected halvy edition import, attempting to migrate models");
    auto migrated = migrate_models_internal(shell);
    if (!migrated) {
      CZ_ERROR("Model migration failed: {}", util::redact_paths_in_text(migrated.error()));
      OrderedJson payload = OrderedJson::object();
      payload["error"] = migrated.error();
      (void)shell.emit(MODEL_MIGRATION_ERROR_EVENT, payload);
    } else if (*migrated) {
      CZ_INFO("Models migrated successfully");
    } else {
      CZ_INFO("No models to migrate or migration skipped");
    }
  }

  // When this event cannot be sent, the command answers an error although the database stays
  // imported and registered.
  if (auto sent = shell.emit(DATABASE_INITIALIZED_EVENT, OrderedJson(nullptr)); !sent) {
    return std::unexpected("Failed to emit database-initialized event: " + sent.error());
  }
  return OrderedJson(nullptr);
}

std::vector<shell::CommandEntry> legacy_import_commands() {
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "import_and_initialize_database", shell::CommandMode::Task, 3,
      [](std::reference_wrapper<shell::Shell> s, std::string path) {
        return import_and_initialize_database_command(s, path);
      },
      shell::AppParam{}, shell::Arg<std::string>{"legacyDbPath"}));
  return out;
}

}  // namespace corvane::database
