// The application's half of the toast module's C contract (toast_module.h): wrappers that turn a `Notification`
// and its extras into the entry points' arguments and a refused call into an error, and the two exported
// callbacks that hand the user's answer to the handlers registered here.
//
// Errors: "Failed to show custom notification", "Failed to mark notifications ready for deep link {link}",
// "Failed to dismiss notifications for deep link {link}" when the module answers false; the wrappers log nothing
// else on failure.
//
// Concurrency: the wrappers may be called from any task; the show runs on the blocking pool (the module pauses its
// caller). The callbacks run the registered handler on the calling (main) thread while holding that handler's
// slot, so a handler is short, never registers handlers itself, and moves every wait onto the runtime. A handler
// that throws is caught and logged: nothing unwinds into the module.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "notifications/types.h"
#include "shell/runtime.h"
#include "util/result.h"

namespace corvane::notifications {

// What the module receives for one notification, in the entry point's order.
struct ToastArguments {
  std::string title;
  std::string message;
  std::string deep_link;
  std::string button_title;
  double timeout_seconds = 0;
  std::string app_name;
  double auto_fire_after_seconds = 0;
  std::string not_ready_reason;
};

inline constexpr double DEFAULT_TOAST_SECONDS = 30;

// Never → 0, Seconds(n) → n, Default → 30; absent extras, delay and reason → empty texts and 0.
ToastArguments toast_arguments(const Notification& notification, const std::optional<std::string>& deep_link,
                               const std::optional<std::string>& button_title,
                               const std::optional<std::string>& app_name);

// Logs the Info line (title and body as their lengths) and shows one toast.
shell::Task<util::Status> show_custom_notification(shell::Runtime& runtime, const Notification& notification,
                                                   std::optional<std::string> deep_link,
                                                   std::optional<std::string> button_title,
                                                   std::optional<std::string> app_name);
util::Status set_custom_notification_ready(std::string_view deep_link);
util::Status dismiss_custom_notifications_with_deep_link(std::string_view deep_link);

// The line logged when a desktop notification stands in for a toast: the prefix, then
// "<title:{n} chars> - <title:{m} chars>" (lengths in Unicode scalar values).
std::string fallback_notification_line(std::string_view title, std::string_view body);

using ConfirmHandler = std::function<void(std::string toast_id, std::string deep_link)>;
using DismissHandler = std::function<void(std::string toast_id)>;

// Store the handler the callbacks call (replacing any earlier one); an empty function clears the slot.
void setup_notification_confirm_handler(ConfirmHandler handler);
void setup_notification_dismiss_handler(DismissHandler handler);

}  // namespace corvane::notifications
