// The C contract between the application and the native toast module, the whole of what the two share.
//
// The module exports the three entry points; the application exports the two callbacks (toast_bridge.cpp). Every
// text crosses as a `ToastText`: a pointer to UTF-8 bytes and their length, never a null pointer (a missing value
// is an empty text); the module copies what it keeps before the call returns. Numbers are seconds as doubles.
//
// Entry points may be called from any thread and always answer true; `show_notification` posts its work to the
// main loop and pauses its calling thread for 0.1 s, so the application calls it on the blocking pool. The
// callbacks arrive on the main thread with NUL-terminated strings valid only during the call; confirm comes
// before dismiss when one action sends both. The toast id is an upper-case 8-4-4-4-12 UUID.
#pragma once

#include <stddef.h>

extern "C" {

struct ToastText {
  const char* data;
  size_t length;
};

// Shows one toast. A deep link of exactly "start_recording" or "stop_recording" makes a meeting-detection toast;
// `timeout_seconds` 0 keeps the toast until it is answered.
bool show_notification(ToastText title, ToastText message, ToastText deep_link, ToastText button_title,
                       double timeout_seconds, ToastText app_name, double auto_fire_after_seconds,
                       ToastText not_ready_reason);
// Marks every live toast with this deep link ready (a disabled Start Recording becomes enabled).
bool set_notification_ready(ToastText deep_link);
// Closes every live toast with this deep link, without callbacks.
bool dismiss_notifications_with_deep_link(ToastText deep_link);

// The user's answer: the toast id and the deep link of the action.
void core_on_notification_confirm(const char* toast_id, const char* deep_link) noexcept;
// The toast was taken away by the user or a visible countdown.
void core_on_notification_dismiss(const char* toast_id) noexcept;

}  // extern "C"
