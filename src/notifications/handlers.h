// Where the user's answers on toasts go. `setup_notification_handlers` registers the application's confirm and
// dismiss handlers with the toast bridge once at start-up: a confirm goes to the installed `NotificationActions`
// (meeting detection fills it: start, stop, countdown answers); until one is installed the answer is only logged.
// A dismiss never changes recording, tracking or settings: it is logged.
//
// Concurrency: the handlers run on the main thread inside the toast module's callback; an action implementation
// decides quickly and spawns everything that waits onto the runtime. The installed actions are swapped and
// copied under a mutex; they are called without it.
#pragma once

#include <memory>
#include <string>

#include "shell/shell.h"

namespace corvane::notifications {

class NotificationActions {
 public:
  virtual ~NotificationActions() = default;
  // One confirm: the toast id and its deep-link word ("start_recording:A", "stop_recording", ...).
  virtual void handle_notification_action(shell::Shell& shell, const std::string& toast_id,
                                          const std::string& deep_link) = 0;
};

// Installs (or, with null, removes) the action implementation.
void install_notification_actions(std::shared_ptr<NotificationActions> actions);
std::shared_ptr<NotificationActions> notification_actions();

// Registers both handlers for `shell` and logs "Toast confirm + dismiss handlers registered".
void setup_notification_handlers(shell::Shell& shell);
// Clears both handlers (the shell they reach is going away).
void clear_notification_handlers();

}  // namespace corvane::notifications
