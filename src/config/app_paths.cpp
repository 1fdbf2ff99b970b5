/*
 * Resolves the configuration, data and cache folders from the environment, trying the XDG variable
 * first and then HOME. The paths are worked out anew on each call, and only ensure_app_data_dir
 * touches the disk. With XDG_CONFIG_HOME=cfg and HOME=/home/a, the relative value is passed over
 * and the data folder is /home/a/.config/com.corvane.zyle.
 */
#include "config/app_paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace corvane::config {
namespace {

// Unset, empty and relative values all come back as an empty path, which callers take as the
// signal to try the next source.
std::filesystem::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return {};
  std::filesystem::path p(value);
  return p.is_absolute() ? p : std::filesystem::path();
}

}  // namespace

util::Result<std::filesystem::path> user_config_dir() {
  // A relative XDG_CONFIG_HOME is invalid by the XDG rules and is ignored.
  if (auto xdg = absolute_env("XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
  if (auto home = absolute_env("HOME"); !home.empty()) return home / ".config";
  return util::fail("neither XDG_CONFIG_HOME nor HOME is set");
}

util::Result<std::filesystem::path> app_data_dir() {
  auto config = user_config_dir();
  if (!config) return util::fail("Failed to resolve the application data folder: " + config.error());
  return *config / APP_IDENTIFIER;
}

util::Result<std::filesystem::path> app_cache_dir() {
  if (auto xdg = absolute_env("XDG_CACHE_HOME"); !xdg.empty()) return xdg / APP_IDENTIFIER;
  if (auto home = absolute_env("HOME"); !home.empty()) return home / ".cache" / APP_IDENTIFIER;
  return util::fail("Failed to resolve the application cache folder: neither XDG_CACHE_HOME nor HOME is set");
}

util::Result<std::filesystem::path> get_config_file_path(std::string_view file_name) {
  auto dir = app_data_dir();
  if (!dir) return util::fail("Failed to get app data directory: " + dir.error());
  return *dir / std::filesystem::path(std::string(file_name));
}

util::Result<std::filesystem::path> ensure_app_data_dir() {
  auto dir = app_data_dir();
  if (!dir) return dir;
  std::error_code ec;
  // Permissions are set only on a folder created here; an existing one keeps its mode.
  if (!std::filesystem::is_directory(*dir, ec)) {
    std::filesystem::create_directories(*dir, ec);
    if (ec) return util::fail("Failed to create the application data folder: " + ec.message());
    ::chmod(dir->c_str(), 0700);
  }
  return dir;
}

}  // namespace corvane::config
