// The toast module's entry points as the program carries them until its native toasts exist: each call is logged
// (texts only as their lengths) and answered true; no toast appears and no callback is ever sent.
#include <string_view>

#include "notifications/toast_module.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace {
constexpr std::string_view kLogTarget = "corvane::notifications::toast_module";
std::string_view view(ToastText text) { return {text.data, text.length}; }
}  // namespace

extern "C" bool show_notification(ToastText title, ToastText message, ToastText deep_link, ToastText, double timeout_seconds,
                                  ToastText, double auto_fire_after_seconds, ToastText) {
  CZ_INFO("Toast not drawn (no toast module in this build): {} - {} (deep_link: {}, timeout: {} s, auto fire: {} s)",
          corvane::util::title_token(view(title)), corvane::util::title_token(view(message)), view(deep_link),
          timeout_seconds, auto_fire_after_seconds);
  return true;
}

extern "C" bool set_notification_ready(ToastText deep_link) {
  CZ_DEBUG("Toast module: ready mark for deep link {} (no toasts in this build)", view(deep_link));
  return true;
}

extern "C" bool dismiss_notifications_with_deep_link(ToastText deep_link) {
  CZ_DEBUG("Toast module: dismiss for deep link {} (no toasts in this build)", view(deep_link));
  return true;
}
