// Where the free edition of the product keeps its data for the same user: its application-data folder, formed by
// the same XDG rule as ours ($XDG_CONFIG_HOME/<identifier>, else ~/.config/<identifier>) under its own
// identifier, and the recordings root it last saved. Forming a path creates and writes nothing.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace corvane::config {

inline constexpr std::string_view FREE_EDITION_IDENTIFIER = "com.corvane.halvy";

// The free edition's application-data folder (it need not exist). Fails with "Failed to get home directory" when
// neither XDG_CONFIG_HOME nor HOME gives an absolute folder.
util::Result<std::filesystem::path> free_edition_app_data_dir();

// The recordings root the free edition stored under "preferences" in its recording_preferences.json, when that
// is an absolute path; otherwise the default recordings folder (both editions share its rule). Only reads.
std::filesystem::path free_edition_recordings_root();

}  // namespace corvane::config
