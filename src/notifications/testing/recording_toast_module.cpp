/*
 * Stands in for the toast module: the C entry points at the end store their arguments in one
 * process-wide recorder, and the test-side functions read and steer it. One mutex guards the
 * recorded calls, the answer and the hold flag. The recorder outlives a single test, so a test
 * needs reset_toast_module to start from an empty record.
 */
#include "notifications/testing/recording_toast_module.h"

#include <condition_variable>
#include <mutex>

#include "notifications/toast_module.h"

namespace corvane::notifications::testing {
namespace {

struct Recorder {
  std::mutex mutex;
  ToastCalls calls;
  bool answer = true;
  bool held = false;
  std::condition_variable released;
};
Recorder& recorder() {
  static Recorder r;
  return r;
}
// Copies by length, so the recorded string stays valid after the caller's buffer is gone.
std::string text(ToastText t) { return std::string(t.data, t.length); }

}  // namespace

ToastCalls toast_calls() {
  std::lock_guard lock(recorder().mutex);
  return recorder().calls;
}

void reset_toast_module() {
  {
    std::lock_guard lock(recorder().mutex);
    recorder().calls = {};
    recorder().answer = true;
    recorder().held = false;
  }
  // Notified after the mutex is released, so a woken show can take it at once.
  recorder().released.notify_all();
}

void set_toast_module_answer(bool answer) {
  std::lock_guard lock(recorder().mutex);
  recorder().answer = answer;
}

void hold_shows() {
  std::lock_guard lock(recorder().mutex);
  recorder().held = true;
}

void release_shows() {
  {
    std::lock_guard lock(recorder().mutex);
    recorder().held = false;
  }
  recorder().released.notify_all();
}

// The callbacks run on the calling thread without the recorder's mutex, so code they reach may
// call the entry points again.
void fire_confirm(const char* toast_id, const char* deep_link) { core_on_notification_confirm(toast_id, deep_link); }
void fire_dismiss(const char* toast_id) { core_on_notification_dismiss(toast_id); }

}  // namespace corvane::notifications::testing

using corvane::notifications::testing::recorder;
using corvane::notifications::testing::text;

extern "C" bool show_notification(ToastText title, ToastText message, ToastText deep_link, ToastText button_title,
                                  double timeout_seconds, ToastText app_name, double auto_fire_after_seconds,
                                  ToastText not_ready_reason) {
  std::unique_lock lock(recorder().mutex);
  recorder().calls.shown.push_back({text(title), text(message), text(deep_link), text(button_title), timeout_seconds,
                                    text(app_name), auto_fire_after_seconds, text(not_ready_reason)});
  // The wait gives up the mutex, which lets the test read the call and release it meanwhile. The
  // predicate passes at once when nothing is held and covers spurious wake-ups. The answer is read
  // afterwards, so one set during the hold still counts.
  recorder().released.wait(lock, [] { return !recorder().held; });
  return recorder().answer;
}

extern "C" bool set_notification_ready(ToastText deep_link) {
  std::lock_guard lock(recorder().mutex);
  recorder().calls.ready_marks.push_back(text(deep_link));
  return recorder().answer;
}

extern "C" bool dismiss_notifications_with_deep_link(ToastText deep_link) {
  std::lock_guard lock(recorder().mutex);
  recorder().calls.dismissals.push_back(text(deep_link));
  return recorder().answer;
}
