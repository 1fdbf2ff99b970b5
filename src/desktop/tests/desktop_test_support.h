// Test support of the desktop tests: a headless shell with a main window, the desktop commands, the tray made
// as start-up makes it, the quit guard on its exit requests and the tray handler on its menu; a bounded wait on
// a condition; and the tray menu as one line of text per item.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/commands.h"
#include "desktop/pill_hover.h"
#include "desktop/quit_guard.h"
#include "desktop/tray.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/temp_dir.h"

namespace corvane::desktop::testing {

// Polls `done` until it holds or 30 s passed.
inline bool wait_until(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// "—" for a separator, "(x)" after a disabled item's text.
inline std::vector<std::string> menu_lines(const shell::Menu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu.items) {
    if (item.kind == shell::MenuItemKind::Separator) {
      out.push_back("—");
    } else {
      out.push_back(item.text + (item.enabled ? "" : " (x)"));
    }
  }
  return out;
}

struct DesktopShell {
  util::testing::TempDir tmp{"cz-desktop"};
  std::unique_ptr<shell::HeadlessShell> shell;
  std::vector<shell::RunEventKind> run_events;
  std::function<void(shell::Shell&, shell::RunEvent&)> on_exit;  // called on the Exit event

  DesktopShell() {
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : desktop_commands([log = tmp / "Corvane Zyle.log"] { return util::Result<std::filesystem::path>(log); })) {
      EXPECT_TRUE(table->add(std::move(entry)));
    }
    shell::ShellHooks hooks;
    hooks.app_data_dir = [data = tmp / "data"] { return util::Result<std::filesystem::path>(data); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    hooks.on_tray_menu_event = [](shell::Shell& s, std::string_view id) { tray::on_menu_event(s, id); };
    hooks.on_window_event = [](shell::Shell&, shell::WindowEvent& event) {
      if (event.label == pill::PILL_LABEL) pill::on_pill_window_event(event);
    };
    shell::HeadlessOptions options;
    shell::WindowConfig main;
    main.label = "main";
    options.windows.push_back(main);
    auto built = shell::HeadlessShell::build(std::move(hooks), std::move(options));
    EXPECT_TRUE(built) << (built ? "" : built.error());
    shell = std::move(*built);
    shell->start([this](shell::Shell& s, shell::RunEvent& event) {
      run_events.push_back(event.kind);
      if (event.kind == shell::RunEventKind::ExitRequested) quit_guard::handle_exit_requested(s, event);
      if (event.kind == shell::RunEventKind::Exit && on_exit) on_exit(s, event);
    });
    shell::TrayConfig config;
    config.id = std::string(tray::TRAY_ID);
    config.tooltip = std::string(tray::TRAY_TITLE);
    config.menu = tray::build_menu(tray::RecordingState::Stopped, tray::TrayMode::OnboardingMode);
    EXPECT_TRUE(shell->create_tray(config));
  }
  ~DesktopShell() {
    // The runtime's tasks end with the shell, before the process-wide settings they read are put back.
    shell.reset();
    tray::install_services({});
    quit_guard::set_phase_source({});
    quit_guard::FORCE_QUIT_REQUESTED.store(false);
    quit_guard::reset_quit_signal();
  }

  std::vector<std::string> tray_lines() const { return menu_lines(shell->tray()->menu); }
};

}  // namespace corvane::desktop::testing
