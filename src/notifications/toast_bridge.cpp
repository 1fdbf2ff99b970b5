/*
 * Carries notifications from the application to the native toast module and the user's answers
 * back. On the way out, a notification is logged, flattened into plain strings and doubles, and
 * sent from a blocking worker as borrowed text views; a false answer becomes an error status. On
 * the way back, the two C callbacks look up a handler in a process-wide slot, copy the module's
 * strings and call it. Each slot has its own mutex, held both while a handler is replaced and
 * while it runs, so the two cannot overlap.
 */
#include "notifications/toast_bridge.h"

#include <exception>
#include <mutex>

#include "notifications/toast_module.h"
#include "util/debug_format.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::notifications {
namespace {

constexpr std::string_view kLogTarget = "corvane::notifications::toast_bridge";

// The view borrows the string's buffer, so the string must outlive the module call that receives
// it. An empty string still gives a non-null pointer, because c_str() never returns null.
ToastText text_of(const std::string& value) { return ToastText{value.c_str(), value.size()}; }

struct ConfirmSlot {
  std::mutex mutex;
  ConfirmHandler handler;
};
struct DismissSlot {
  std::mutex mutex;
  DismissHandler handler;
};
// Built on first use, which the language makes thread-safe, so a callback that arrives before any
// registration finds an empty handler and simply returns.
ConfirmSlot& confirm_slot() {
  static ConfirmSlot slot;
  return slot;
}
DismissSlot& dismiss_slot() {
  static DismissSlot slot;
  return slot;
}

double timeout_seconds(const NotificationTimeout& timeout) {
  switch (timeout.kind) {
    case NotificationTimeout::Kind::Never:
      return 0;
    case NotificationTimeout::Kind::Seconds:
      // Seconds(0) gives the same 0 as Never, so such a toast also stays until it is answered.
      return static_cast<double>(timeout.seconds);
    case NotificationTimeout::Kind::Default:
      break;
  }
  return DEFAULT_TOAST_SECONDS;
}

// Runs a handler so that nothing it throws reaches the module.
template <class F>
void contained(std::string_view which, F&& call) noexcept {
  // The callbacks that use this are noexcept, so an exception that got past it would end the
  // process. A failure is logged under `which` and then dropped; the module is not told.
  try {
    call();
  } catch (const std::exception& e) {
    CZ_ERROR("Notification {} handler failed: {}", which, e.what());
  } catch (...) {
    CZ_ERROR("Notification {} handler failed with an unknown exception", which);
  }
}

}  // namespace

ToastArguments toast_arguments(const Notification& n, const std::optional<std::string>& deep_link,
                               const std::optional<std::string>& button_title,
                               const std::optional<std::string>& app_name) {
  ToastArguments a;
  a.title = n.title;
  a.message = n.body;
  a.deep_link = deep_link.value_or("");
  a.button_title = button_title.value_or("");
  a.timeout_seconds = timeout_seconds(n.timeout);
  a.app_name = app_name.value_or("");
  // An absent delay and a delay of 0 both cross as 0.0, so the module cannot tell them apart.
  a.auto_fire_after_seconds = n.auto_fire_after_seconds ? static_cast<double>(*n.auto_fire_after_seconds) : 0.0;
  a.not_ready_reason = n.not_ready_reason.value_or("");
  return a;
}

shell::Task<util::Status> show_custom_notification(shell::Runtime& runtime, const Notification& notification,
                                                   std::optional<std::string> deep_link,
                                                   std::optional<std::string> button_title,
                                                   std::optional<std::string> app_name) {
  CZ_INFO("Showing toast notification: {} - {} (button: {}, deep_link: {}, app_name: {}, auto_fire_after_seconds: {}, "
          "not_ready_reason: {})",
          util::title_token(notification.title), util::title_token(notification.body), util::debug_form(button_title),
          util::debug_form(deep_link), util::debug_form(app_name),
          util::debug_form(notification.auto_fire_after_seconds), util::debug_form(notification.not_ready_reason));
  // The lambda owns the argument strings, so the views made inside it stay valid on the worker
  // thread for the whole module call. The copy is taken before the suspension below, after which
  // `notification` is not read again.
  auto work = [args = toast_arguments(notification, deep_link, button_title, app_name)] {
    return ::show_notification(text_of(args.title), text_of(args.message), text_of(args.deep_link),
                               text_of(args.button_title), args.timeout_seconds, text_of(args.app_name),
                               args.auto_fire_after_seconds, text_of(args.not_ready_reason));
  };
  const bool shown = co_await runtime.spawn_blocking(std::move(work));
  if (!shown) co_return util::fail("Failed to show custom notification");
  co_return util::ok();
}

util::Status set_custom_notification_ready(std::string_view deep_link) {
  const std::string link(deep_link);
  if (!::set_notification_ready(text_of(link))) {
    return util::fail("Failed to mark notifications ready for deep link " + link);
  }
  return util::ok();
}

util::Status dismiss_custom_notifications_with_deep_link(std::string_view deep_link) {
  const std::string link(deep_link);
  if (!::dismiss_notifications_with_deep_link(text_of(link))) {
    return util::fail("Failed to dismiss notifications for deep link " + link);
  }
  return util::ok();
}

std::string fallback_notification_line(std::string_view title, std::string_view body) {
  return "Showing a desktop notification directly as fallback: " + util::title_token(title) + " - " +
         util::title_token(body);
}

void setup_notification_confirm_handler(ConfirmHandler handler) {
  auto& slot = confirm_slot();
  // Declared outside the locked block so that the replaced handler is destroyed after the mutex is
  // released; a captured object whose destructor came back to this slot would otherwise deadlock.
  // Taking the lock also waits for a confirm call in progress, so the old handler is not running
  // when it is destroyed.
  ConfirmHandler old;
  {
    std::lock_guard lock(slot.mutex);
    old = std::exchange(slot.handler, std::move(handler));
  }
}

void setup_notification_dismiss_handler(DismissHandler handler) {
  auto& slot = dismiss_slot();
  DismissHandler old;
  {
    std::lock_guard lock(slot.mutex);
    old = std::exchange(slot.handler, std::move(handler));
  }
}

}  // namespace corvane::notifications

extern "C" void core_on_notification_confirm(const char* toast_id, const char* deep_link) noexcept {
  // This function sits at global scope, where the constant of the same name inside the namespace
  // is not found by plain lookup, so the name is declared again.
  constexpr std::string_view kLogTarget = "corvane::notifications::toast_bridge";
  if (toast_id == nullptr || deep_link == nullptr) {
    CZ_ERROR("Null pointer received in notification confirm callback");
    return;
  }
  corvane::notifications::contained("confirm", [&] {
    auto& slot = corvane::notifications::confirm_slot();
    // Held through the handler call. std::mutex is not recursive, so a confirm handler that
    // registered a new confirm handler would block on itself.
    std::lock_guard lock(slot.mutex);
    if (!slot.handler) return;
    // The module's pointers are good only during this call, so the handler gets owned strings that
    // it can keep or move into a task.
    std::string id = corvane::util::utf8_lossy(toast_id);
    std::string link = corvane::util::utf8_lossy(deep_link);
    CZ_INFO("Notification button clicked: {} (deep_link: {})", id, link);
    slot.handler(std::move(id), std::move(link));
  });
}

extern "C" void core_on_notification_dismiss(const char* toast_id) noexcept {
  constexpr std::string_view kLogTarget = "corvane::notifications::toast_bridge";
  if (toast_id == nullptr) {
    CZ_ERROR("Null pointer received in notification dismiss callback");
    return;
  }
  corvane::notifications::contained("dismiss", [&] {
    auto& slot = corvane::notifications::dismiss_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.handler) return;
    std::string id = corvane::util::utf8_lossy(toast_id);
    // Logged before the call because `id` is moved into the handler.
    CZ_INFO("Notification dismissed: {}", id);
    slot.handler(std::move(id));
  });
}
