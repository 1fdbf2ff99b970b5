#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/crash_evidence_hook.h"
#include "app/entry.h"
#include "shell/gtk/fatal_dialog.h"
#include "shell/gtk/gtk_shell.h"

namespace {

namespace gtk = corvane::shell::gtk;

// The page folder: CORVANE_UI_DIR from the environment, else the source tree's ui/ fixed at build time.
std::filesystem::path page_folder() {
  if (const char* dir = std::getenv("CORVANE_UI_DIR"); dir != nullptr && *dir != '\0') return dir;
  return CORVANE_UI_DIR;
}

corvane::app::DesktopShell gtk_desktop() {
  corvane::app::DesktopShell desktop;
  desktop.available = [] {
    bool display = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
    return display && gtk_init_check(nullptr, nullptr);
  };
  desktop.build = [](corvane::shell::ShellHooks hooks,
                     const std::vector<std::string>& args) -> corvane::util::Result<std::unique_ptr<corvane::shell::Shell>> {
    gtk::GtkShellOptions options;
    options.page_folder = page_folder();
    options.arguments = args;
    auto built = gtk::GtkShell::build(std::move(hooks), std::move(options));
    if (!built) return std::unexpected(built.error());
    return std::unique_ptr<corvane::shell::Shell>(std::move(*built));
  };
  desktop.run = [](corvane::shell::Shell& shell, corvane::shell::RunEventHandler on_run_event) {
    return static_cast<gtk::GtkShell&>(shell).run(std::move(on_run_event));
  };
  desktop.second_launch = [](corvane::shell::Shell& shell, const std::vector<std::string>& args) {
    auto* desktop_shell = dynamic_cast<gtk::GtkShell*>(&shell);
    if (desktop_shell == nullptr) return;
    // A deep link goes to its router, which decides whether to raise; a plain launch reactivates the app.
    if (auto links = gtk::deep_links_in_arguments(args); !links.empty()) {
      desktop_shell->deliver_deep_links(std::move(links));
    } else {
      desktop_shell->reopen();
    }
  };
  desktop.main_window = gtk::main_window_config();
  desktop.fatal_error = [](const std::string& message) {
    gtk::show_fatal_error_dialog("Corvane Zyle could not start", message);
  };
  return desktop;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::app::crash_evidence::install();
  return corvane::app::run(std::vector<std::string>(argv, argv + argc), nullptr, gtk_desktop());
}
