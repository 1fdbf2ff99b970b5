/*
 * Picks a path for each shipped resource by testing the installed layout first and falling back to
 * the build tree's path, with environment variables having the last word. Resolving looks at the
 * disk and the environment and returns its result without storing it. The record shared by the
 * process changes when set_resource_paths stores one, and resource_paths copies it out under the
 * same mutex.
 */
#include "config/resource_paths.h"

#include <cstdlib>
#include <mutex>

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

std::mutex registered_mutex;
std::optional<ResourcePaths> registered;

// The installed file when it is there, else the build tree's.
fs::path installed_or(const fs::path& installed, const fs::path& build_tree) {
  // The error_code overload makes a failed lookup count as an absent file instead of throwing.
  std::error_code ec;
  return fs::exists(installed, ec) ? installed : build_tree;
}

void override_from(const char* variable, fs::path& path) {
  if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') path = value;
}

}  // namespace

ResourcePaths resolve_resource_paths(const fs::path& executable, const ResourcePaths& build_tree) {
  // <prefix>/bin/CorvaneZyle: the prefix is two levels up.
  const fs::path prefix = executable.parent_path().parent_path();
  const fs::path data = prefix / INSTALLED_DATA_FOLDER;
  ResourcePaths paths;
  std::error_code ec;
  // Tested by the page itself, so an installed ui folder without index.html falls back to the
  // build tree.
  paths.page_folder = fs::exists(data / "ui" / "index.html", ec) ? data / "ui" : build_tree.page_folder;
  paths.vad_model = installed_or(data / "models" / VAD_MODEL_FILE, build_tree.vad_model);
  paths.icon = installed_or(prefix / INSTALLED_ICON_FOLDER / ICON_FILE, build_tree.icon);
  paths.resource_folder = fs::is_directory(data, ec) ? data : build_tree.resource_folder;
  // Overrides come last and are taken unchecked, even where nothing exists at the path; the icon
  // has none.
  override_from("CORVANE_UI_DIR", paths.page_folder);
  override_from("CORVANE_VAD_MODEL", paths.vad_model);
  override_from("CORVANE_RESOURCE_DIR", paths.resource_folder);
  return paths;
}

std::optional<fs::path> executable_path() {
  std::error_code ec;
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

void set_resource_paths(ResourcePaths paths) {
  std::lock_guard lock(registered_mutex);
  registered = std::move(paths);
}

std::optional<ResourcePaths> resource_paths() {
  std::lock_guard lock(registered_mutex);
  return registered;
}

}  // namespace corvane::config
