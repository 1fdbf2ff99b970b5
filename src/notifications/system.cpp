/*
 * Maps a notification's kind to the extras of its toast and passes both to the toast bridge, whose
 * status goes back to the caller. It makes no decision about whether a notification may be shown;
 * that has to happen before the call.
 */
#include "notifications/system.h"

#include "notifications/toast_bridge.h"
#include "util/debug_format.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::notifications {
namespace {
constexpr std::string_view kLogTarget = "corvane::notifications::system";
}

// Values are in the member order of ToastExtras: deep link, button title, application name. The
// default branch leaves all three empty, so a new kind gets a toast without a button until it has
// a case here.
ToastExtras toast_extras(const Notification& notification) {
  const auto& type = notification.notification_type;
  switch (type.kind) {
    case NotificationKind::MeetingDetected:
      return {"start_recording", "Start Recording", type.text};
    case NotificationKind::MeetingEnded:
      return {"stop_recording", "Stop Recording", type.text};
    default:
      return {};
  }
}

shell::Task<util::Status> SystemNotificationHandler::show_notification(const Notification& notification) const {
  CZ_DEBUG("Attempting to show notification: {}", util::title_token(notification.title));
  auto extras = toast_extras(notification);
  CZ_DEBUG("Showing toast notification: {} (button: {}, deep_link: {}, app_name: {})",
           util::title_token(notification.title), util::debug_form(extras.button_title),
           util::debug_form(extras.deep_link), util::debug_form(extras.app_name));
  // The extras are moved out here, so the debug line that prints them has to come first.
  auto pending = show_custom_notification(shell_->runtime(), notification, std::move(extras.deep_link),
                                          std::move(extras.button_title), std::move(extras.app_name));
  co_return co_await std::move(pending);
}

bool SystemNotificationHandler::request_permission() const {
  CZ_INFO("Requesting notification permission");
  CZ_INFO("Notification permission granted automatically: the application shows its own toasts");
  return true;
}

void SystemNotificationHandler::clear_notifications() const { CZ_DEBUG("Clearing all notifications"); }

}  // namespace corvane::notifications
