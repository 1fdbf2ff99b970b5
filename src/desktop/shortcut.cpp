/*
 * Turns hot-key text into a key combination, registers it with the shell's shortcut facility, and
 * starts or stops a recording on each key-down. Parsing yields a HotKey, whose accelerator names
 * the combination to the facility and whose display text goes to the log. A press spawns a task
 * that collects the services, reads the phase word and takes the start or the stop branch. The
 * installed services and the registered hot key are shared state, each behind its own mutex. A
 * GlobalShortcuts facility must be in the shell's state before a registration, which otherwise
 * fails.
 */
#include "desktop/shortcut.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <utility>

#include "audio/session/facade.h"
#include "audio/session/session_state.h"
#include "audio/session/start/start_road.h"
#include "desktop/pill_window.h"
#include "desktop/tray.h"
#include "notifications/commands.h"
#include "notifications/manager.h"
#include "shell/global_shortcuts.h"
#include "shell/state.h"
#include "util/log.h"

namespace corvane::desktop::shortcut {
namespace {
constexpr std::string_view kLogTarget = "corvane::desktop::shortcut";

using audio::session::Origin;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char holding a non-ASCII byte can have.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's text, valid only as long as that text. Input of blanks alone
// gives an empty view, which parse_shortcut reports as an empty key.
std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Expects the word in upper case. No value means "not a modifier", and parse_shortcut then tries
// the same token as a key.
std::optional<std::uint8_t> modifier_of(const std::string& word) {
  if (word == "OPTION" || word == "ALT") return Alt;
  if (word == "CONTROL" || word == "CTRL") return Control;
  if (word == "COMMAND" || word == "CMD" || word == "SUPER") return Super;
  if (word == "SHIFT") return Shift;
  // The Command key of the other desktop is the Control key here.
  if (word == "COMMANDORCONTROL" || word == "COMMANDORCTRL" || word == "CMDORCTRL" || word == "CMDORCONTROL") {
    return Control;
  }
  return std::nullopt;
}

// The name is compared with an upper-cased token, so an entry with a lower-case letter would never
// match. The keysym goes into the accelerator unchanged, so its case matters.
struct Named {
  std::string_view name;  // upper case
  std::string_view keysym;
};
// Punctuation keys by their character, their W3C code name and their keysym.
constexpr std::array<std::array<std::string_view, 3>, 11> kPunctuation{{
    {"`", "BACKQUOTE", "grave"},
    {"-", "MINUS", "minus"},
    {"=", "EQUAL", "equal"},
    {"[", "BRACKETLEFT", "bracketleft"},
    {"]", "BRACKETRIGHT", "bracketright"},
    {"\\", "BACKSLASH", "backslash"},
    {";", "SEMICOLON", "semicolon"},
    {"'", "QUOTE", "apostrophe"},
    {",", "COMMA", "comma"},
    {".", "PERIOD", "period"},
    {"/", "SLASH", "slash"},
}};
// The size is written out: a row added without raising it does not compile.
constexpr std::array<Named, 38> kNamed{{
    {"ARROWUP", "Up"},          {"UP", "Up"},
    {"ARROWDOWN", "Down"},      {"DOWN", "Down"},
    {"ARROWLEFT", "Left"},      {"LEFT", "Left"},
    {"ARROWRIGHT", "Right"},    {"RIGHT", "Right"},
    {"SPACE", "space"},         {"ENTER", "Return"},
    {"RETURN", "Return"},       {"TAB", "Tab"},
    {"ESCAPE", "Escape"},       {"ESC", "Escape"},
    {"BACKSPACE", "BackSpace"}, {"DELETE", "Delete"},
    {"INSERT", "Insert"},       {"HOME", "Home"},
    {"END", "End"},             {"PAGEUP", "Page_Up"},
    {"PAGEDOWN", "Page_Down"},  {"CAPSLOCK", "Caps_Lock"},
    {"PRINTSCREEN", "Print"},   {"SCROLLLOCK", "Scroll_Lock"},
    {"PAUSE", "Pause"},         {"CONTEXTMENU", "Menu"},
    {"NUMLOCK", "Num_Lock"},    {"NUMPADADD", "KP_Add"},
    {"NUMPADSUBTRACT", "KP_Subtract"}, {"NUMPADMULTIPLY", "KP_Multiply"},
    {"NUMPADDIVIDE", "KP_Divide"},     {"NUMPADDECIMAL", "KP_Decimal"},
    {"NUMPADENTER", "KP_Enter"},       {"NUMPADEQUAL", "KP_Equal"},
    {"AUDIOVOLUMEUP", "XF86AudioRaiseVolume"}, {"AUDIOVOLUMEDOWN", "XF86AudioLowerVolume"},
    {"AUDIOVOLUMEMUTE", "XF86AudioMute"},      {"MEDIAPLAYPAUSE", "XF86AudioPlay"},
}};

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Tries single characters first, then the W3C code names, the function keys and the table. The
// token is upper-cased once, so every comparison below is against upper case: "KeyM" becomes
// "KEYM" and gives "m", "Digit1" gives "1", and "Numpad7" gives "KP_7".
std::optional<std::string> keysym_of(std::string_view token) {
  std::string word = upper(token);
  // A letter comes out in lower case whichever way it was typed, so "M" does not imply Shift;
  // Shift needs its own token.
  if (word.size() == 1 && std::isalpha(static_cast<unsigned char>(word[0]))) return std::string(1, static_cast<char>(std::tolower(word[0])));
  if (word.size() == 1 && std::isdigit(static_cast<unsigned char>(word[0]))) return word;
  for (const auto& [ch, code, sym] : kPunctuation) {
    if (word == ch || word == code) return std::string(sym);
  }
  if (word.size() == 4 && word.starts_with("KEY") && std::isalpha(static_cast<unsigned char>(word[3]))) {
    return std::string(1, static_cast<char>(std::tolower(word[3])));
  }
  if (word.size() == 6 && word.starts_with("DIGIT") && std::isdigit(static_cast<unsigned char>(word[5]))) {
    return word.substr(5);
  }
  if (word.size() == 7 && word.starts_with("NUMPAD") && std::isdigit(static_cast<unsigned char>(word[6]))) {
    return "KP_" + word.substr(6);
  }
  if (word.size() >= 2 && word[0] == 'F' && all_digits(std::string_view(word).substr(1))) {
    int n = std::stoi(word.substr(1));
    // The number is formatted anew, so "F05" gives "F5". "F0" and "F25" fall through to the table,
    // match nothing there and end as unknown keys.
    if (n >= 1 && n <= 24) return fmt::format("F{}", n);
  }
  for (const auto& named : kNamed) {
    if (word == named.name) return std::string(named.keysym);
  }
  return std::nullopt;
}

// Only one-character keysyms are raised, so "m" shows as "M" while "bracketleft" and "Page_Up"
// keep their spelling.
std::string key_display(const std::string& keysym) {
  if (keysym.size() == 1) return upper(keysym);
  return keysym;
}

// ---- Services --------------------------------------------------------------------------------------------

std::mutex services_mutex;
// Guarded by services_mutex. Unset members stay unset here; the defaults are filled into the copy
// that services() hands out.
ShortcutServices installed;

// The call is taken by value so that it lives in the coroutine's frame. The shell is only
// referenced and must outlive the task.
shell::Task<util::Status> start_through_road(shell::Shell& shell, audio::session::StartCall call) {
  auto road = audio::session::start_road();
  co_return co_await road->start(shell, std::move(call));
}

// Copies the set under the lock and fills the gaps outside it, so an action keeps the services it
// began with even if install_services replaces them meanwhile. show_refusal is the one member left
// unfilled; refuse_start supplies its default.
ShortcutServices services() {
  ShortcutServices s;
  {
    std::lock_guard lock(services_mutex);
    s = installed;
  }
  if (!s.phase_word) s.phase_word = [] { return audio::session::owner().phase_word(); };
  if (!s.start) s.start = start_through_road;
  if (!s.stop) s.stop = tray::stop_through_facade;
  if (!s.read_config) s.read_config = [] { return config::global_shortcut::get_global_shortcut_config(); };
  if (!s.update_tray) s.update_tray = tray::update_tray_menu;
  if (!s.show_pill) s.show_pill = pill::show_recording_overlay;
  return s;
}

// ---- The registered hot key --------------------------------------------------------------------------------

std::mutex registered_mutex;
// Guarded by registered_mutex. It is set once the facility has accepted a hot key and emptied when
// an unregistration takes it.
std::optional<HotKey> REGISTERED_SHORTCUT;

// Reading and emptying happen under one lock, so of two overlapping unregistrations only one gets
// the key and goes to the facility.
std::optional<HotKey> take_registered() {
  std::lock_guard lock(registered_mutex);
  return std::exchange(REGISTERED_SHORTCUT, std::nullopt);
}

void store_registered(HotKey key) {
  std::lock_guard lock(registered_mutex);
  REGISTERED_SHORTCUT = std::move(key);
}

// The facility's callback reports a key's release as well as its press; dropping the release makes
// one press one action.
void on_press(shell::Shell& shell, const std::string& display, bool key_down) {
  if (!key_down) return;
  CZ_INFO("Global shortcut triggered: {}", display);
  shell.runtime().spawn_task([&shell]() -> shell::Task<void> {
    auto done = co_await handle_shortcut_action(shell);
    // The callback returns nothing, so the action's error has no caller to go to and ends in the
    // log.
    if (!done) CZ_ERROR("Failed to handle shortcut action: {}", done.error());
  });
}

// The services are held by value so that the functions outlive the waits. The tray is refreshed
// only after a successful stop.
shell::Task<util::Status> stop_action(shell::Shell& shell, ShortcutServices s) {
  CZ_INFO("Stopping recording via global shortcut");
  auto stopped = co_await s.stop(shell, Origin::Hotkey, audio::session::completion_options(true));
  if (!stopped) co_return util::fail(fmt::format("Failed to stop recording: {}", stopped.error()));
  CZ_INFO("Recording stopped via shortcut");
  s.update_tray(shell);
  co_return util::ok();
}

// The pill and the tray come after the start has succeeded, so a refused start touches neither.
shell::Task<util::Status> start_action(shell::Shell& shell, ShortcutServices s) {
  CZ_INFO("Starting recording via global shortcut");
  audio::session::StartCall call;
  call.origin = Origin::Hotkey;
  auto started = co_await s.start(shell, std::move(call));
  if (!started) co_return util::fail(refuse_start(started.error(), shell));
  CZ_INFO("Recording started successfully via shortcut");
  auto cfg = s.read_config();
  // An unreadable configuration is no reason to report failure: the recording is already running,
  // so only the pill is left out.
  if (!cfg) {
    CZ_WARN("Could not read pill setting ({}), leaving the pill hidden", cfg.error());
  } else if (config::global_shortcut::effective_pill_enabled(*cfg)) {
    if (auto shown = co_await s.show_pill(shell); !shown) {
      co_return util::fail(fmt::format("Failed to show overlay: {}", shown.error()));
    }
  }
  s.update_tray(shell);
  co_return util::ok();
}

}  // namespace

// The order is fixed by the code and not by the text typed: "shift+ctrl+m" sets the bits 4 and 1
// and shows as "Ctrl+Shift+M".
std::string HotKey::display() const {
  std::string out;
  if (modifiers & Control) out += "Ctrl+";
  if (modifiers & Alt) out += "Alt+";
  if (modifiers & Shift) out += "Shift+";
  if (modifiers & Super) out += "Super+";
  return out + key_display(keysym);
}

// Unregistering rebuilds this text from the stored HotKey instead of keeping the string, so equal
// keys must give equal text. Alt with "m" gives "<Alt>m".
std::string HotKey::accelerator() const {
  std::string out;
  if (modifiers & Control) out += "<Control>";
  if (modifiers & Alt) out += "<Alt>";
  if (modifiers & Shift) out += "<Shift>";
  if (modifiers & Super) out += "<Super>";
  return out + keysym;
}

// Walks the text from one "+" to the next. For "Option+M" the first separator is at 6, so "Option"
// sets Alt and the search resumes at 7; no further "+" is found, "M" becomes the keysym "m", and
// the loop ends.
util::Result<HotKey> parse_shortcut(std::string_view text) {
  HotKey key;
  bool have_key = false;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    // A lone "+" token would be the plus key; it is not one of the accepted keys, so "+" always separates.
    std::string_view token = trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    // Empty text and a trailing "+" both end here. In "Alt+" the next start is 4, equal to the
    // length, where substr still validly returns an empty view.
    if (token.empty()) return util::fail(fmt::format("empty key in \"{}\"", text));
    // Tested before the token is looked at, so a modifier after the key, as in "M+Ctrl", is
    // refused with this message too.
    if (have_key) return util::fail(fmt::format("more than one key in \"{}\"", text));
    if (auto modifier = modifier_of(upper(token))) {
      // Combining with OR means a repeated modifier changes nothing: "Ctrl+Ctrl+M" equals
      // "Ctrl+M".
      key.modifiers |= *modifier;
    } else if (auto keysym = keysym_of(token)) {
      key.keysym = std::move(*keysym);
      have_key = true;
    } else {
      return util::fail(fmt::format("unknown key \"{}\"", token));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Reached by text made of modifiers alone, such as "Ctrl+Alt".
  if (!have_key) return util::fail(fmt::format("no key in \"{}\"", text));
  return key;
}

void install_services(ShortcutServices s) {
  std::lock_guard lock(services_mutex);
  installed = std::move(s);
}

bool is_shortcut_registered() {
  std::lock_guard lock(registered_mutex);
  return REGISTERED_SHORTCUT.has_value();
}

util::Status register_global_shortcut(shell::Shell& shell, std::optional<std::string> text) {
  if (is_shortcut_registered()) {
    CZ_INFO("Global shortcut already registered, unregistering first");
    (void)unregister_global_shortcut(shell);
  }
  std::string wanted = text.value_or(std::string(DEFAULT_SHORTCUT));
  CZ_INFO("Registering global shortcut: {}", wanted);
  auto key = parse_shortcut(wanted);
  if (!key) return util::fail(fmt::format("Invalid shortcut string: {}", key.error()));
  auto facility = shell.state().try_get<shell::GlobalShortcuts>();
  if (!facility) return util::fail(fmt::format("Failed to register shortcut: {}", shell::NO_SHORTCUT_SERVICE));
  std::string accelerator = key->accelerator();
  // Asked first so that a combination the facility already holds gets its own error text instead
  // of the general one below.
  if (facility->is_registered(accelerator)) {
    CZ_WARN("Shortcut {} is already registered", wanted);
    return util::fail(fmt::format("Shortcut {} is already in use", wanted));
  }
  // The callback owns a copy of the display text, since the key is moved away below, but refers to
  // the shell, which must outlive the registration.
  auto registered = facility->register_shortcut(
      accelerator, [&shell, display = key->display()](bool key_down) { on_press(shell, display, key_down); });
  if (!registered) return util::fail(fmt::format("Failed to register shortcut: {}", registered.error()));
  // Stored only after the facility has accepted the key, so a refused one is never recorded.
  store_registered(std::move(*key));
  CZ_INFO("Global shortcut registered successfully");
  return util::ok();
}

// Takes the record before asking the facility and puts it back on failure, so that a later call
// can try again. In between, is_shortcut_registered answers false.
util::Status unregister_global_shortcut(shell::Shell& shell) {
  auto key = take_registered();
  if (!key) {
    CZ_INFO("Global shortcut is not registered");
    return util::ok();
  }
  CZ_INFO("Unregistering global shortcut: {}", key->display());
  auto facility = shell.state().try_get<shell::GlobalShortcuts>();
  auto done = facility ? facility->unregister_shortcut(key->accelerator())
                       : util::Status(util::fail(std::string(shell::NO_SHORTCUT_SERVICE)));
  if (!done) {
    store_registered(std::move(*key));
    return util::fail(fmt::format("Failed to unregister shortcut: {}", done.error()));
  }
  CZ_INFO("Global shortcut unregistered successfully");
  return util::ok();
}

shell::Task<util::Status> handle_shortcut_action(shell::Shell& shell) {
  ShortcutServices s = services();
  // The phase word is read once, when this task runs, and before the services are moved into the
  // chosen action.
  if (audio::session::capture_live(s.phase_word())) co_return co_await stop_action(shell, std::move(s));
  co_return co_await start_action(shell, std::move(s));
}

// The reason is compared as exact text, so ALREADY_RECORDING must match the session's wording to
// the letter, or a press during a recording's start would raise a toast. The task gets its own
// copies of the function and the reason because it can outlive this call.
std::string refuse_start(const std::string& reason, shell::Shell& shell) {
  if (reason != ALREADY_RECORDING) {
    auto show = services().show_refusal;
    if (!show) show = show_start_refusal;
    shell.runtime().spawn_task([show, &shell, reason] { return show(shell, reason); });
  }
  return fmt::format("Failed to start recording: {}", reason);
}

shell::Task<void> show_start_refusal(shell::Shell& shell, std::string reason) {
  auto slot = shell.state().try_get<notifications::NotificationManagerState>();
  if (!slot) {
    CZ_WARN("NotificationManagerState not managed; the refused hotkey Start went unreported");
    co_return;
  }
  // The guard lives until the coroutine ends, so the read lock is held across the waits for the
  // settings and the toast.
  auto guard = co_await slot->lock.read();
  auto manager = slot->manager;
  if (!manager) {
    CZ_WARN("Notification manager not initialized; the refused hotkey Start went unreported");
    co_return;
  }
  auto settings = co_await manager->get_settings();
  // With system errors switched off, the function ends here without a toast or a log line.
  if (!settings.notification_preferences.show_system_errors) co_return;
  auto toast = notifications::Notification::make(
      std::string(REFUSAL_TITLE), reason,
      notifications::NotificationType::with_text(notifications::NotificationKind::SystemError, reason));
  toast.priority = notifications::NotificationPriority::Critical;
  toast.timeout = notifications::NotificationTimeout::never();
  if (auto shown = co_await manager->show_notification(std::move(toast)); !shown) {
    CZ_ERROR("Failed to show the refused hotkey Start: {}", shown.error());
  }
}

std::vector<shell::CommandEntry> shortcut_commands() {
  using shell::CommandMode;
  using Shell = std::reference_wrapper<shell::Shell>;
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command("get_default_shortcut", CommandMode::Task, 33,
                               [] { return util::Result<std::string>(std::string(DEFAULT_SHORTCUT)); }));
  out.push_back(shell::command("is_shortcut_registered", CommandMode::Task, 33,
                               [] { return util::Result<bool>(is_shortcut_registered()); }));
  // The entries after the function supply its arguments in order: the shell, then the optional
  // "shortcutString". Without that argument the text is empty of a value and DEFAULT_SHORTCUT is
  // registered.
  out.push_back(shell::command(
      "register_global_shortcut", CommandMode::Task, 33,
      [](Shell shell, std::optional<std::string> text) { return register_global_shortcut(shell.get(), std::move(text)); },
      shell::AppParam{}, shell::OptArg<std::string>{"shortcutString"}));
  out.push_back(shell::command(
      "unregister_global_shortcut", CommandMode::Task, 33,
      [](Shell shell) { return unregister_global_shortcut(shell.get()); }, shell::AppParam{}));
  return out;
}

}  // namespace corvane::desktop::shortcut
