// The process-level handlers: run events of the event loop (reopen shows the main window, an exit request goes
// to the quit guard, the exit event runs the exit sequence once, and the clean end is marked after the shell
// ended), window events (closing the main window hides
// it; a scale change that leaves it below 1100 x 600 logical resizes it) and the application menu's Quit item.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>

#include "app/exit_sequence.h"
#include "app/neighbours.h"
#include "shell/shell.h"

namespace corvane::app {

inline constexpr double MIN_LOGICAL_WIDTH = 1100;
inline constexpr double MIN_LOGICAL_HEIGHT = 600;
inline constexpr std::string_view APP_MENU_QUIT = "app_menu_quit";

class RunEvents {
 public:
  explicit RunEvents(std::shared_ptr<Neighbours> neighbours, ExitOptions exit_options = {});

  void on_run_event(shell::Shell& shell, shell::RunEvent& event);
  void on_window_event(shell::Shell& shell, shell::WindowEvent& event);
  void on_menu_event(shell::Shell& shell, std::string_view item_id);

  // The main window's own close handler (installed by the setup sequence when the main window exists).
  void install_main_close_handler() { main_close_handler_.store(true); }
  bool main_close_handler_installed() const { return main_close_handler_.load(); }

  bool exit_sequence_ran() const { return exit_ran_.load(); }

  // Records the clean end when the exit sequence ran (else nothing: the run did not end by the exit). Called by
  // the program's entry once the shell is destroyed, so that a crash while it ends is not recorded as clean.
  void mark_clean_exit();

 private:
  void on_scale_factor_changed(shell::Shell& shell, shell::WindowEvent& event);

  std::shared_ptr<Neighbours> neighbours_;
  ExitOptions exit_options_;
  std::atomic<bool> main_close_handler_{false};
  std::once_flag exit_once_;
  std::atomic<bool> exit_ran_{false};
};

}  // namespace corvane::app
