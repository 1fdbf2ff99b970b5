// Opening the desktop's sound settings, where the user picks devices and allows the application to record: the
// first known settings program found on PATH is started with the arguments that open its sound page, from an
// argument vector, without waiting for it. Used by the settings command of the interface and by the
// system-audio permission request.
//
// The programs, in the order tried: GNOME's settings ("gnome-control-center sound"), KDE's
// ("systemsettings kcm_pulseaudio", "kcmshell6 kcm_pulseaudio", "kcmshell5 kcm_pulseaudio"), then the sound
// server's own mixers ("pavucontrol", "pavucontrol-qt"). On a KDE desktop (XDG_CURRENT_DESKTOP names KDE) KDE's
// programs come before GNOME's.
//
// Errors: "no sound settings program found (looked for gnome-control-center, ...)" when none is installed, or
// "failed to start {program}: {why}". Never success without a started program. Any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvane::shell {

struct SoundSettingsProgram {
  std::string name;                    // looked up on PATH
  std::vector<std::string> arguments;  // after the program
};

// The candidates in the order tried for the given XDG_CURRENT_DESKTOP value (a colon-separated list).
std::vector<SoundSettingsProgram> sound_settings_programs(std::string_view current_desktop);

// Starts the first candidate found on PATH; answers which one was started ("gnome-control-center sound").
util::Result<std::string> open_sound_settings();

}  // namespace corvane::shell
