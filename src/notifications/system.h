// The manager's companion that hands a notification that passed the gate to the toast bridge, choosing the deep
// link, button and application name its kind calls for: a meeting-detected offer gets "start_recording" and
// "Start Recording", a meeting-ended offer "stop_recording" and "Stop Recording", both with the whole application
// text; every other kind none. It also answers the permission request (always granted: the application draws its
// own toasts) and the desktop's do-not-disturb state (not read: always off).
// Log lines go to target corvane::notifications::system. Any task may call it.
#pragma once

#include <optional>
#include <string>

#include "notifications/types.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::notifications {

struct ToastExtras {
  std::optional<std::string> deep_link;
  std::optional<std::string> button_title;
  std::optional<std::string> app_name;
};
ToastExtras toast_extras(const Notification& notification);

class SystemNotificationHandler {
 public:
  explicit SystemNotificationHandler(shell::Shell& shell) : shell_(&shell) {}
  // The bridge's answer, unchanged ("Failed to show custom notification" on a refusal).
  shell::Task<util::Status> show_notification(const Notification& notification) const;
  bool request_permission() const;
  bool is_system_dnd_active() const { return false; }
  void clear_notifications() const;

 private:
  shell::Shell* shell_;
};

}  // namespace corvane::notifications
