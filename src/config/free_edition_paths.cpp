#include "config/free_edition_paths.h"

#include "config/app_paths.h"
#include "config/config_files.h"
#include "config/recording_preferences.h"
#include "util/json.h"

namespace corvane::config {

util::Result<std::filesystem::path> free_edition_app_data_dir() {
  // Our own folder's parent is the XDG configuration folder both editions live in.
  auto ours = app_data_dir();
  if (!ours) return util::fail("Failed to get home directory");
  return ours->parent_path() / FREE_EDITION_IDENTIFIER;
}

std::filesystem::path free_edition_recordings_root() {
  auto dir = free_edition_app_data_dir();
  if (dir) {
    auto text = read_config_text(*dir / RECORDING_PREFERENCES_STORE);
    if (text && *text) {
      auto parsed = util::parse_strict(**text);
      if (parsed && parsed->is_object()) {
        auto prefs = parsed->find(std::string(PREFERENCES_KEY));
        if (prefs != parsed->end() && prefs->is_object()) {
          auto root = prefs->find("recordings_root");
          if (root != prefs->end() && root->is_string()) {
            std::filesystem::path p(root->get<std::string>());
            if (p.is_absolute()) return p;
          }
        }
      }
    }
  }
  return get_default_recordings_folder();
}

}  // namespace corvane::config
