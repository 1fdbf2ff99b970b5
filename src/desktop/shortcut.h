// The one system-wide hot key ("Option+M" unless the user chose another): a press starts a recording when none is
// being captured (origin Hotkey, then the pill when the shortcut configuration asks for it) and stops the one that
// is being captured (completion "recording-stop-complete" true, the main window brought forward). A start the
// session refuses is shown as a "Corvane Error" toast, except "Recording already in progress".
//
// Hot-key texts are "+"-joined tokens, blanks ignored, any case: modifier words first (Option/Alt, Control/Ctrl,
// Command/Cmd/Super, Shift, CmdOrCtrl and its spellings), then exactly one key: a letter, a digit, one punctuation
// mark, a W3C key code name (KeyM, Digit1, F5, ArrowUp, Space, Enter, ...) or a short name (Up, Esc, ...). On
// this desktop Option is Alt, Command is Super and CmdOrCtrl is Ctrl; the shell's facility gets the GTK
// accelerator of the combination.
//
// Errors: "Invalid shortcut string: {}", "Shortcut {} is already in use", "Failed to register shortcut: {}",
// "Failed to unregister shortcut: {}". Concurrency: the registered hot key sits behind one mutex held only for a
// read, store or take; each key-down starts its own action task and the session decides between overlapping ones.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/session/origin.h"
#include "audio/session/start/start_call.h"
#include "audio/session/stop/stop_facade.h"
#include "config/global_shortcut_config.h"
#include "shell/dispatcher.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::desktop::shortcut {

inline constexpr std::string_view DEFAULT_SHORTCUT = "Option+M";
inline constexpr std::string_view ALREADY_RECORDING = "Recording already in progress";
inline constexpr std::string_view REFUSAL_TITLE = "Corvane Error";

enum Modifier : std::uint8_t { Control = 1, Alt = 2, Shift = 4, Super = 8 };

struct HotKey {
  std::uint8_t modifiers = 0;
  std::string keysym;  // the X keysym name of the key ("m", "F5", "Up", "bracketleft")
  // "Ctrl+Alt+Shift+Super+M": the modifiers in that order, then the key.
  std::string display() const;
  // "<Control><Alt><Shift><Super>m".
  std::string accelerator() const;
  bool operator==(const HotKey&) const = default;
};

// Errors: the reason only ("empty key in \"Alt+\"", ...); callers add the "Invalid shortcut string: " prefix.
util::Result<HotKey> parse_shortcut(std::string_view text);

struct ShortcutServices {
  // The session owner's phase word (its capture-live bit decides start or stop); default: the process-wide owner.
  std::function<std::uint64_t()> phase_word;
  // Default: the process-wide start road.
  std::function<shell::Task<util::Status>(shell::Shell&, audio::session::StartCall)> start;
  // Default: the process-wide stop facade.
  std::function<shell::Task<util::Result<audio::session::StopOutcome>>(shell::Shell&, audio::session::Origin,
                                                                          audio::session::StopRecordingOptions)>
      stop;
  // Default: config::global_shortcut::get_global_shortcut_config.
  std::function<util::Result<config::global_shortcut::GlobalShortcutConfig>()> read_config;
  // Default: pill::show_recording_overlay.
  std::function<shell::Task<util::Status>(shell::Shell&)> show_pill;
  // The refusal toast; default: show_start_refusal.
  std::function<shell::Task<void>(shell::Shell&, std::string reason)> show_refusal;
  // Default: tray::update_tray_menu.
  std::function<void(shell::Shell&)> update_tray;
};
// Replaces the services (unset members: the process's own); an empty set restores the defaults.
void install_services(ShortcutServices services);

// Registers `text` (DEFAULT_SHORTCUT when none), first removing the hot key this process registered before.
util::Status register_global_shortcut(shell::Shell& shell, std::optional<std::string> text);
// Nothing registered: success (logged). A facility refusal keeps the hot key recorded.
util::Status unregister_global_shortcut(shell::Shell& shell);
// This process's own record, not the facility's.
bool is_shortcut_registered();

// One key press: start or stop; the error text is the action's failure (the press handler logs it).
shell::Task<util::Status> handle_shortcut_action(shell::Shell& shell);
// The action's error for a refused start; starts the toast unless the reason is ALREADY_RECORDING.
std::string refuse_start(const std::string& reason, shell::Shell& shell);

// The "Corvane Error" toast of a refused start (Critical, never timing out) through the notification manager,
// when it exists and system errors are switched on; otherwise logged as unreported.
shell::Task<void> show_start_refusal(shell::Shell& shell, std::string reason);

// get_default_shortcut, is_shortcut_registered, register_global_shortcut (optional "shortcutString"),
// unregister_global_shortcut.
std::vector<shell::CommandEntry> shortcut_commands();

}  // namespace corvane::desktop::shortcut
