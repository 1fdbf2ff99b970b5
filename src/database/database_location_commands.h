// The interface's first-launch onboarding and database-location commands: where the database lives, whether this
// is a first launch, finding a database of an earlier installation, and creating a fresh database (which
// registers the application state and tells every window "database-initialized").
//
// Each *_command function takes its decoded arguments and answers the JSON value or the error text;
// database_location_commands() gives them as table entries (task mode, area 3).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dispatcher.h"
#include "shell/shell.h"
#include "util/json.h"

namespace corvane::database {

inline constexpr std::string_view DATABASE_INITIALIZED_EVENT = "database-initialized";

// A non-empty database file that was found.
struct DatabaseCheckResult {
  bool exists = true;
  std::uint64_t size = 0;
};
util::OrderedJson to_json(const DatabaseCheckResult& result);

// The text form of a path that the interface receives (invalid UTF-8 replaced).
std::string path_to_text(const std::filesystem::path& path);

shell::CommandOutcome open_database_folder_command(shell::Shell& shell);
shell::CommandOutcome get_database_directory_command(shell::Shell& shell);
// True when corvane_meetings.sqlite cannot be reached in the application-data folder.
shell::CommandOutcome check_first_launch_command(shell::Shell& shell);
// The database file at or inside `selected_path` (corvane_meetings.sqlite, corvane_meetings.db,
// backend/corvane_meetings.db), or null.
shell::CommandOutcome detect_legacy_database_command(const std::string& selected_path);
shell::Task<shell::CommandOutcome> select_legacy_database_path_command(shell::Shell& shell);
// DatabaseCheckResult for a non-empty regular file at `path`, else null.
shell::CommandOutcome check_homebrew_database_command(const std::string& path);
shell::CommandOutcome initialize_fresh_database_command(shell::Shell& shell);

// The check behind check_homebrew_database and the free edition's database check: null (logging
// `missing_message`) unless `path` is a non-empty regular file (links followed); logs "Found {label} database:
// {path} ({n} bytes)" under `log_target`.
std::optional<DatabaseCheckResult> check_database_file(const std::filesystem::path& path, std::string_view log_target,
                                                       std::string_view label, std::string_view missing_message);

std::vector<shell::CommandEntry> database_location_commands();

}  // namespace corvane::database
