// What the free edition of the product left for the same user: its application-data folder, whether it has model
// files, and where its database is. The commands only look; nothing is opened or written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "database/database_location_commands.h"
#include "shell/dispatcher.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::database {

struct ModelsCheckResult {
  bool exists = true;
  std::uint64_t model_count = 0;
};
util::OrderedJson to_json(const ModelsCheckResult& result);

// The free edition's application-data folder, or "Failed to get home directory".
util::Result<std::filesystem::path> get_halvy_edition_app_data_dir();

// Regular files below `folder` (links never followed below it, no depth limit); 0 when it is not a folder. The
// first listing or metadata failure ends the count with its text.
util::Result<std::uint64_t> count_files(const std::filesystem::path& folder);

// ModelsCheckResult, or null when there is no models folder or no file in it (never fails).
shell::CommandOutcome check_halvy_edition_models_command();
// The database file's path when it is a regular file, else null.
shell::CommandOutcome get_halvy_edition_database_path_command();
// DatabaseCheckResult for a non-empty database file, else null.
shell::CommandOutcome check_halvy_edition_database_command();

std::vector<shell::CommandEntry> free_edition_check_commands();

}  // namespace corvane::database
