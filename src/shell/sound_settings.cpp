/*
 * Builds an ordered list of candidates from the desktop's name, then walks it until one is found
 * on PATH. Names passed over are collected on the way for the final error. A program that is found
 * but fails to launch ends the walk with its own error, and later candidates are not tried.
 */
#include "shell/sound_settings.h"

#include <cstdlib>

#include "util/program_launch.h"

namespace corvane::shell {
namespace {

// Compares whole entries, case included: "ubuntu:KDE" matches on its second entry, "kde" does not.
bool names_kde(std::string_view desktops) {
  while (!desktops.empty()) {
    auto colon = desktops.find(':');
    std::string_view one = desktops.substr(0, colon);
    if (one == "KDE") return true;
    // The last entry must stop here: npos + 1 wraps to 0, so remove_prefix would drop nothing and
    // the loop would never end.
    if (colon == std::string_view::npos) break;
    desktops.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

std::vector<SoundSettingsProgram> sound_settings_programs(std::string_view current_desktop) {
  std::vector<SoundSettingsProgram> gnome{{"gnome-control-center", {"sound"}}};
  std::vector<SoundSettingsProgram> kde{{"systemsettings", {"kcm_pulseaudio"}},
                                        {"kcmshell6", {"kcm_pulseaudio"}},
                                        {"kcmshell5", {"kcm_pulseaudio"}}};
  std::vector<SoundSettingsProgram> out = names_kde(current_desktop) ? kde : gnome;
  const auto& second = names_kde(current_desktop) ? gnome : kde;
  out.insert(out.end(), second.begin(), second.end());
  out.push_back({"pavucontrol", {}});
  out.push_back({"pavucontrol-qt", {}});
  return out;
}

util::Result<std::string> open_sound_settings() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  std::string looked_for;
  // An unset variable becomes an empty list, which gives GNOME's order; a string_view must not be
  // built from null.
  for (const auto& candidate : sound_settings_programs(desktop ? desktop : "")) {
    auto program = util::find_program_on_path(candidate.name);
    if (!program) {
      looked_for += (looked_for.empty() ? "" : ", ") + candidate.name;
      continue;
    }
    std::vector<std::string> argv{program->string()};
    std::string started = candidate.name;
    for (const auto& argument : candidate.arguments) {
      argv.push_back(argument);
      started += " " + argument;
    }
    if (auto launched = util::launch_detached(argv); !launched) {
      return util::fail("failed to start " + candidate.name + ": " + launched.error());
    }
    return started;
  }
  return util::fail("no sound settings program found (looked for " + looked_for + ")");
}

}  // namespace corvane::shell
