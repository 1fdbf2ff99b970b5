/*
 * Turns shell events into application actions, keyed by event kind, window label or menu item id.
 * Quitting takes several passes through here: the menu item only requests an exit, the exit
 * request goes to the neighbours, and a later Exit event runs the exit sequence. The flag set
 * after that sequence decides whether the clean end may be recorded. Window events split by label
 * between the pill and the main window; other windows are ignored.
 */
#include "app/run_events.h"

#include <algorithm>

#include "desktop/pill_hover.h"
#include "util/log.h"

namespace corvane::app {
namespace {
constexpr std::string_view kLogTarget = "corvane::app";
}

// A null set is replaced by a default one, so the handlers dereference `neighbours_` without a
// check.
RunEvents::RunEvents(std::shared_ptr<Neighbours> neighbours, ExitOptions exit_options)
    : neighbours_(neighbours ? std::move(neighbours) : std::make_shared<Neighbours>()),
      exit_options_(std::move(exit_options)) {}

void RunEvents::on_run_event(shell::Shell& shell, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEventKind::Reopen:
      CZ_INFO("App reactivated, showing main window");
      surface_main_window(shell);
      break;
    case shell::RunEventKind::ExitRequested:
      neighbours_->handle_exit_requested(shell, event);
      break;
    case shell::RunEventKind::Exit:
      // A repeated Exit event does nothing. The flag is set after the sequence returns, so a
      // sequence that never finishes leaves the run unmarked.
      std::call_once(exit_once_, [&] {
        run_exit_sequence(shell, *neighbours_, exit_options_);
        exit_ran_.store(true);
      });
      break;
    default:
      break;
  }
}

void RunEvents::mark_clean_exit() {
  // The `app::` qualifier picks the free function; unqualified, the name would find this member.
  if (exit_ran_.load()) app::mark_clean_exit(exit_options_);
}

void RunEvents::on_window_event(shell::Shell& shell, shell::WindowEvent& event) {
  if (event.label == desktop::pill::PILL_LABEL) {
    desktop::pill::on_pill_window_event(event);
    return;
  }
  if (event.label != MAIN_WINDOW) return;
  if (event.kind == shell::WindowEventKind::CloseRequested) {
    CZ_INFO("Main window close requested - hiding instead of closing");
    event.prevent_close();
    auto window = shell.window(MAIN_WINDOW);
    util::Status hidden = window ? window->hide() : util::fail("window main not found");
    if (hidden) {
      CZ_INFO("Main window hidden - can be reopened from tray");
    } else {
      CZ_ERROR("Failed to hide main window: {}", hidden.error());
    }
    if (main_close_handler_installed()) {
      CZ_INFO("Main window close handler: close requested, hiding window instead");
      event.prevent_close();
      if (window) (void)window->hide();
    }
    return;
  }
  if (event.kind == shell::WindowEventKind::ScaleFactorChanged) on_scale_factor_changed(shell, event);
}

void RunEvents::on_scale_factor_changed(shell::Shell& shell, shell::WindowEvent& event) {
  auto window = shell.window(MAIN_WINDOW);
  if (!window) return;
  // A zero or negative factor would break the divisions below, so it counts as 1.
  const double s = event.scale_factor > 0 ? event.scale_factor : 1.0;
  // The event carries the new inner size in physical pixels; without one the window's logical size is used.
  double w = 0, h = 0;
  if (event.size.width > 0 && event.size.height > 0) {
    w = event.size.width / s;
    h = event.size.height / s;
  } else if (auto size = window->inner_size()) {
    w = size->width;
    h = size->height;
  } else {
    return;
  }
  // Example: 1500x900 physical at factor 1.5 is 1000x600 logical; the width is short, so the
  // target becomes 1100x600. Each side is raised separately and never shrunk.
  if (w >= MIN_LOGICAL_WIDTH && h >= MIN_LOGICAL_HEIGHT) return;
  // The shell seam has no maximised or full-screen query; a query that cannot be made counts as "no".
  const double tw = std::max(w, MIN_LOGICAL_WIDTH);
  const double th = std::max(h, MIN_LOGICAL_HEIGHT);
  CZ_INFO("Scale factor changed to {}: window is {:.0f}x{:.0f} logical (below min) - resizing to {:.0f}x{:.0f}", s, w,
          h, tw, th);
  // Captured by value, since the task can outlive this call's locals.
  shell.runtime().spawn([window, tw, th] {
    if (auto r = window->set_size({tw, th}); !r) {
      CZ_ERROR("Failed to re-apply minimum window size {:.0f}x{:.0f}: {}", tw, th, r.error());
    }
  });
}

void RunEvents::on_menu_event(shell::Shell& shell, std::string_view item_id) {
  if (item_id != APP_MENU_QUIT) return;
  {
    constexpr std::string_view kLogTarget = "corvane::app::quit_guard";
    CZ_INFO("App menu Quit / Ctrl+Q triggered; delegating to app.exit(0) so ExitRequested fires");
  }
  shell.request_exit(0);
}

}  // namespace corvane::app
