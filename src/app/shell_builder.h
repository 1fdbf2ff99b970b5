// Assembles what the shell is built from: the plug-ins in their fixed order, the shared state that must exist
// before any window or command, and the application's handlers (menu events, window events, the setup
// sequence, the command dispatcher, run events). The result is handed to a shell implementation (GTK for the
// program, HeadlessShell for tests), which sets the plug-ins up in order and then runs the setup sequence.
//
//   auto hooks = app::ShellBuilder().on_menu_event(on_menu_event).setup(run_setup).build();
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/dispatcher.h"
#include "shell/shell.h"
#include "shell/state.h"
#include "util/result.h"

namespace corvane::app {

// Plug-in names in the order they are set up. A slot that no area fills is the shell's own facility (the store,
// dialogs, opener, deep links and process control are built into every shell) and sets up nothing; the "log"
// slot defaults to the application's logging set-up.
inline constexpr std::array<std::string_view, 12> PLUGIN_ORDER = {
    "nspanel", "notification", "store", "log", "dialog", "global-shortcut", "single-instance", "deep-link",
    "updater", "process", "opener", "os"};

// The shared state registered before any window, in this order.
inline constexpr std::array<std::string_view, 5> EARLY_STATE_ORDER = {
    "ParallelProcessorState", "NotificationManagerState", "SystemAudioDetectorSlot", "ModelManagerState",
    "DetectionState"};

using StateRegistrar = std::function<void(shell::StateRegistry&)>;

class ShellBuilder {
 public:
  // The defaults: the logging plug-in, the early state the built areas provide, the full command table and
  // config::app_data_dir as the path resolver.
  ShellBuilder();

  // Fills the slot named by plugin->name(); a name outside PLUGIN_ORDER fails build().
  ShellBuilder& plugin(std::shared_ptr<shell::Plugin> plugin);
  // Sets how one early state object is made; a name outside EARLY_STATE_ORDER fails build().
  ShellBuilder& early_state(std::string_view name, StateRegistrar registrar);
  ShellBuilder& app_data_dir(shell::AppDataResolver resolver);
  ShellBuilder& on_menu_event(shell::MenuEventHandler handler);
  ShellBuilder& on_window_event(shell::WindowEventHandler handler);
  ShellBuilder& setup(std::function<util::Status(shell::Shell&)> setup);
  // The commands; the full table of app/command_table.h when not set.
  ShellBuilder& commands(std::shared_ptr<const shell::CommandTable> table);
  ShellBuilder& on_tray_click(shell::TrayClickHandler handler);
  ShellBuilder& on_tray_menu_event(shell::MenuEventHandler handler);
  ShellBuilder& on_deep_link(std::function<void(shell::Shell&, std::vector<std::string>)> handler);

  // The hooks, with the early state already registered in order. Errors: an unknown plug-in or state name, a
  // command table that does not build.
  util::Result<shell::ShellHooks> build();

 private:
  std::map<std::string, std::shared_ptr<shell::Plugin>, std::less<>> plugins_;
  std::map<std::string, StateRegistrar, std::less<>> early_state_;
  std::string error_;
  shell::ShellHooks hooks_;
  std::shared_ptr<const shell::CommandTable> table_;
};

// The name under which our own pages find the audio file server's token (`window.corvane.values`).
inline constexpr std::string_view AUDIO_SERVER_TOKEN_VALUE = "audio_server_token";

// What the application hands its own pages as they load (ShellHooks::page_values): the audio file server's token,
// with which the page's media URLs (`window.corvane.audioFileUrl`) are let through.
util::OrderedJson own_page_values();

// A plug-in that only names its slot (a facility the shell provides itself).
std::shared_ptr<shell::Plugin> builtin_plugin(std::string name);

}  // namespace corvane::app
