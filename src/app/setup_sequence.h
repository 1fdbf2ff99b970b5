// The setup sequence: run once after the shell has set its plug-ins up and before the event loop starts. It
// brings the application up in a fixed order (crash evidence, devices and power, deep links, diarization models,
// the job manager, the Quit item, the spill sweep, the tray, notifications, the speech engines and summary
// models, the database, the gateway, settings files, templates, the global shortcut, meeting detection and the
// main window's close handler). Blocking steps finish before the next one; the others start as tasks on the
// shell's runtime and are not waited for. Each step contains its own failure; only a failed database
// initialisation ends start-up, through `fatal`.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/neighbours.h"
#include "app/run_events.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::app {

inline constexpr std::string_view QUIT_ITEM_TEXT = "Quit";
inline constexpr std::string_view QUIT_ITEM_ACCELERATOR = "CmdOrCtrl+Q";
inline constexpr std::string_view TRAY_ID = "main-tray";
inline constexpr std::string_view TRAY_TOOLTIP = "Corvane";
inline constexpr std::string_view TEMPLATES_FOLDER = "templates";

struct SetupOptions {
  // Ends start-up with the message; crash_evidence::panic when empty.
  std::function<void(const std::string&)> fatal;
  // The application menu as the shell holds it (none: no menu installed).
  std::function<std::optional<shell::Menu>()> current_app_menu;
};

// The sequence. Answers success (a fatal database failure does not come back unless `fatal` returns, in which
// case the remaining steps are skipped).
util::Status run_setup(shell::Shell& shell, Neighbours& neighbours, RunEvents& run_events, SetupOptions options = {});

// Undoes what the sequence installed process-wide that holds on to its run: the recording's neighbours, the
// speech engines in their slots (they run on the shell's runtime) with their folders, the audio server's link to
// the recordings root, and the settling period of a recording that stopped. `run` calls it once its shell is
// gone; a test that runs the sequence itself calls it at its end. Harmless when nothing is installed.
void reset_setup_bindings();

// The Quit-item replacement on its own: the last item of the application menu's first submenu becomes
// "app_menu_quit". Every problem is logged; the menu is left as it was.
void replace_app_menu_quit(shell::Shell& shell, std::optional<shell::Menu> current);


}  // namespace corvane::app
