/*
 * Starts the desktop program by handing the application layer a set of callbacks that wrap GTK.
 * The entry point sets process-wide limits, installs the crash hook and publishes the resource
 * paths, then passes the arguments and callbacks to the application's run function. The toolkit is
 * first touched inside those callbacks, so the application layer decides when a display is needed.
 * The same resource paths go to the global setting and to the window builder.
 */
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/build_identity.h"
#include "app/crash_evidence_hook.h"
#include "app/entry.h"
#include "config/resource_paths.h"
#include "shell/gtk/glib_log.h"
#include "shell/gtk/fatal_dialog.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/portal_global_shortcuts.h"
#include "shell/gtk/x11_global_shortcuts.h"
#include "shell/launch_arguments.h"
#include "shell/state.h"
#include "util/allocator_policy.h"
#include "util/descriptor_limit.h"
#include "util/log.h"

namespace {

namespace gtk = corvane::shell::gtk;

// What the program carries: beside the installed program, else the build tree's files fixed at build time.
corvane::config::ResourcePaths program_resources() {
  corvane::config::ResourcePaths build_tree{CORVANE_UI_DIR, CORVANE_VAD_MODEL, CORVANE_ICON_FILE,
                                               CORVANE_RESOURCE_FOLDER};
  auto executable = corvane::config::executable_path();
  // An unknown executable path is passed on as an empty one instead of ending the start-up.
  return corvane::config::resolve_resource_paths(executable.value_or(std::filesystem::path()), build_tree);
}

corvane::app::DesktopShell gtk_desktop(const corvane::config::ResourcePaths& resources) {
  corvane::app::DesktopShell desktop;
  desktop.available = [] {
    // With neither variable set, the result is false and GTK is not initialised at all.
    bool display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
    // The toolkit's own warnings, from its first start on, go to the application's log.
    if (display) gtk::install_glib_log_writer();
    return display && gtk_init_check(nullptr, nullptr);
  };
  // The paths are captured by copy, so the callback does not depend on the caller's object.
  desktop.build = [resources](corvane::shell::ShellHooks hooks, const std::vector<std::string>& args)
      -> corvane::util::Result<std::unique_ptr<corvane::shell::Shell>> {
    gtk::GtkShellOptions options;
    options.page_folder = resources.page_folder;
    options.icon_file = resources.icon;
    options.arguments = args;
    options.automation = corvane::shell::automation_requested(args);
    options.application_version = std::string(corvane::app::APP_VERSION);
    // The global-shortcut facility exists before the set-up sequence can register anything with it: the desktop
    // portal's where the session bus offers it, else a key grab on X11.
    hooks.setup = [setup = std::move(hooks.setup)](corvane::shell::Shell& shell) -> corvane::util::Status {
      constexpr std::string_view kLogTarget = "corvane::shortcut";
      // The portal is tried first and X11 only when it gives nothing. If both fail, set-up goes on
      // with a warning and no shortcut facility is registered, so code that looks it up must
      // expect it to be absent.
      if (auto portal = gtk::create_portal_global_shortcuts()) {
        CZ_INFO("Global shortcuts through the desktop portal");
        shell.state().manage<corvane::shell::GlobalShortcuts>(*portal);
      } else if (auto keys = gtk::create_x11_global_shortcuts(shell)) {
        shell.state().manage<corvane::shell::GlobalShortcuts>(*keys);
      } else {
        CZ_WARN("No global shortcuts: {}", keys.error());
      }
      // The caller's own set-up was moved into this wrapper and may be empty; its status decides
      // the result.
      return setup ? setup(shell) : corvane::util::ok();
    };
    auto built = gtk::GtkShell::build(std::move(hooks), std::move(options));
    if (!built) return std::unexpected(built.error());
    return std::unique_ptr<corvane::shell::Shell>(std::move(*built));
  };
  desktop.run = [](corvane::shell::Shell& shell, corvane::shell::RunEventHandler on_run_event) {
    // The unchecked cast holds only for a shell made by the build callback above.
    return static_cast<gtk::GtkShell&>(shell).run(std::move(on_run_event));
  };
  desktop.second_launch = [](corvane::shell::Shell& shell, const std::vector<std::string>& args) {
    // Any other kind of shell is passed over silently.
    if (auto* desktop_shell = dynamic_cast<gtk::GtkShell*>(&shell)) desktop_shell->second_launch(args);
  };
  desktop.main_window = gtk::main_window_config();
  desktop.fatal_error = [](const std::string& message) {
    gtk::show_fatal_error_dialog("Corvane Zyle could not start", message);
  };
  return desktop;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::util::bound_process_allocator();  // before any thread
  corvane::util::raise_descriptor_limit();   // sockets and recordings share one descriptor table
  corvane::app::crash_evidence::install();
  auto resources = program_resources();
  // Published before the application runs, so code started from there can read the paths.
  corvane::config::set_resource_paths(resources);
  return corvane::app::run(std::vector<std::string>(argv, argv + argc), nullptr, gtk_desktop(resources));
}
