// The one resolver of the application-data folder, used by every area: $XDG_CONFIG_HOME/com.corvane.zyle, else
// ~/.config/com.corvane.zyle; and of the application cache folder. Forming a path creates nothing; writers create the folder (0700) themselves.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace corvane::config {

inline constexpr std::string_view APP_IDENTIFIER = "com.corvane.zyle";

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config. Fails only when neither gives
// an absolute folder.
util::Result<std::filesystem::path> user_config_dir();

// The application-data folder. Fails only when neither XDG_CONFIG_HOME nor HOME gives an absolute folder.
util::Result<std::filesystem::path> app_data_dir();

// A configuration file directly in the application-data folder under its bare name. Error: "Failed to get app data
// directory: {}" with the resolver's message.
util::Result<std::filesystem::path> get_config_file_path(std::string_view file_name);

// The application cache folder: $XDG_CACHE_HOME/com.corvane.zyle, else ~/.cache/com.corvane.zyle (a relative
// XDG_CACHE_HOME is ignored). Fails only when neither gives an absolute folder. Creates nothing.
util::Result<std::filesystem::path> app_cache_dir();

// Creates the application-data folder (and its parents) owner-only when missing.
util::Result<std::filesystem::path> ensure_app_data_dir();

}  // namespace corvane::config
