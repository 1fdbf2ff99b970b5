// Owns the connection pool of the meetings database `corvane_meetings.sqlite` in the application-data folder.
// Opening creates the file on a first start (in WAL mode), or copies a legacy `corvane_meetings.db` with its
// write-ahead log, connects the pool, runs the migrations and schema steps, and recovers once from a damaged
// image. At exit `cleanup` checkpoints the log into the main file and closes the pool.
//
// A copy that this open made (of the legacy file) and that fails to migrate is moved aside as
// `corvane_meetings.sqlite.failed-import-<UTC time>` with its companions and the error is answered; later opens
// start a new database rather than copying the legacy file again.
//
// Recovery never loses data: the `-wal` and `-shm` files are moved, together with a copy of the database, to a
// timestamped backup beside the file (`corvane_meetings.sqlite.recovery-<UTC time>` with the same `-wal` and
// `-shm` suffixes, so the backup opens as a database with its log), then the open is retried once. A damaged
// image that is already backed up byte for byte gets no second copy.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "database/sqlite.h"
#include "shell/shell.h"

namespace corvane::database {

inline constexpr std::string_view DATABASE_FILE_NAME = "corvane_meetings.sqlite";
inline constexpr std::string_view LEGACY_DATABASE_FILE_NAME = "corvane_meetings.db";

// The pool settings every connection of the meetings database uses.
PoolOptions default_pool_options();

class DatabaseManager {
 public:
  // Opens the database in the application-data folder the resolver names, recovering once from a damaged
  // image. Fails with "failed to get app data dir" when the folder cannot be resolved.
  static DbResult<DatabaseManager> new_from_app_handle(shell::Shell& shell);
  static DbResult<DatabaseManager> new_from_app_handle(const shell::AppDataResolver& app_data_dir);

  // Opens (creating or copying from the legacy path when needed) the database at `database_path`, connects the
  // pool and brings the schema up to date. Logs nothing but the creation of a new file.
  static DbResult<DatabaseManager> open(const std::string& database_path, const std::string& legacy_path,
                                        PoolOptions options = default_pool_options());

  // Shared handle of the pool; copies share it.
  const Pool& pool() const { return pool_; }

  // Checkpoints the write-ahead log into the main file and closes the pool, waiting for lent connections.
  // Never fails; a failed checkpoint is logged and the pool is closed all the same.
  void cleanup() const;

 private:
  explicit DatabaseManager(Pool pool) : pool_(std::move(pool)) {}
  Pool pool_;
};

// Copies a database file with its `-wal` and `-shm` companions and merges the copied log into the copy. Fails
// only when the main file cannot be copied; the source files are left where they are.
DbStatus checkpoint_and_copy_database(const std::filesystem::path& source, const std::filesystem::path& target);

// Moves `<database>-wal` and `<database>-shm` and a copy of the database to a fresh timestamped backup beside
// it; answers the backup's main path. Companions that do not exist are passed over. One copy per damaged image:
// when an earlier recovery copy holds the same bytes, no other is made and the companions join that one (a
// companion that is empty or equal to the one kept there is dropped, one that differs gets a fresh name).
std::filesystem::path back_up_companions_for_recovery(const std::filesystem::path& database);

// The name tag of a copied-in database that failed its first migration: `<database>.failed-import-<UTC time>`.
inline constexpr std::string_view FAILED_IMPORT_TAG = ".failed-import-";

// Moves the leftover `-wal` / `-shm` of a database that is about to be replaced by a copy to
// `<database>.orphaned-<UTC time>-wal` / `-shm`, so that the old log is never replayed over the copy. Fails with
// the operating-system error of a move.
util::Status move_stale_companions_aside(const std::filesystem::path& database);

// Moves a database this process copied in, together with its companions, to `<database>.failed-import-<UTC>`
// after its migration failed: the next launch then starts as a first launch. Nothing is deleted; a failed move
// is logged.
void move_failed_import_aside(const std::filesystem::path& database);

}  // namespace corvane::database
