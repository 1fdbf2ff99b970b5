// Importing the database of an earlier installation at first launch: the file (with its write-ahead log) is
// checked, copied into the application-data folder as corvane_meetings.sqlite, cleaned of triggers and views
// that our schema does not have, migrated, and registered as the application state; when it came from the free
// edition, that edition's model files are copied along (existing files skipped).
//
// The import refuses to overwrite a database that holds meetings, refuses while the application's own database
// is open (a registered state), and refuses a source that fails SQLite's integrity check.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "database/database_manager.h"
#include "database/sqlite.h"
#include "shell/dispatcher.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::database {

inline constexpr std::string_view MODEL_MIGRATION_ERROR_EVENT = "model-migration-error";

// Fails (data error) when the database at `target` holds meetings, or with the open or count error.
DbStatus refuse_import_if_populated(const std::filesystem::path& target);

// Checks, copies, cleans and migrates `source` into the application-data folder; answers the manager of the
// target's pool.
DbResult<DatabaseManager> import_legacy_database(shell::Shell& shell, const std::filesystem::path& source);

// Drops every trigger and view of the database that our migrations do not create; answers how many.
DbResult<std::int64_t> drop_foreign_schema_objects(Connection& connection);

// Copies the free edition's models into our models folder; true when any file was copied.
util::Result<bool> migrate_models_internal(shell::Shell& shell);

// Copies the files of `source` below `target` that `target` lacks; answers how many were copied.
util::Result<std::uint64_t> copy_models_recursive(const std::filesystem::path& source,
                                                  const std::filesystem::path& target);

// The import_and_initialize_database command.
shell::CommandOutcome import_and_initialize_database_command(shell::Shell& shell, const std::string& legacy_db_path);

std::vector<shell::CommandEntry> legacy_import_commands();

}  // namespace corvane::database
