// The desktop's own notification service, used only when no toast manager can be built: one
// org.freedesktop.Notifications.Notify call on the session bus (DBUS_SESSION_BUS_ADDRESS, else the user's bus)
// with the application's name, a title and a body. The call blocks until the service answers (5 s at most), so
// callers run it on the blocking pool.
//
// Errors: the bus's error text ("Connection refused (os error 111)", "The name org.freedesktop.Notifications was
// not provided by any .service files"). Tests install a recording stand-in with `install_desktop_notifier`.
#pragma once

#include <memory>
#include <string_view>

#include "util/result.h"

namespace corvane::notifications {

inline constexpr std::string_view DESKTOP_APP_NAME = "Corvane Zyle";

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  virtual util::Status notify(std::string_view title, std::string_view body) = 0;
};

// The session-bus implementation.
std::shared_ptr<DesktopNotifier> session_bus_notifier();

// The notifier the fallback uses: the installed one, else the session-bus one. Null restores the default.
void install_desktop_notifier(std::shared_ptr<DesktopNotifier> notifier);
std::shared_ptr<DesktopNotifier> desktop_notifier();

}  // namespace corvane::notifications
