// Test support: the toast module's entry points as a recorder. Every call is kept (with its arguments in the
// bridge's form) for the test to read; a test may make the entry points answer false, and fires the module's
// callbacks on request, as the real module would from its main thread. Linking this library supplies the entry
// points; a test binary links it instead of the program's module. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "notifications/toast_bridge.h"

namespace corvane::notifications::testing {

struct ToastCalls {
  std::vector<ToastArguments> shown;
  std::vector<std::string> ready_marks;
  std::vector<std::string> dismissals;
};

// What the entry points received since the last reset.
ToastCalls toast_calls();
// Forgets the calls, answers true again and releases held shows.
void reset_toast_module();
// Whether the entry points answer true.
void set_toast_module_answer(bool answer);
// While held, a show is recorded at once but answers only once released, as a slow desktop answers late.
void hold_shows();
void release_shows();

// The module's callbacks, as a click or a countdown sends them; null pointers pass through as null.
void fire_confirm(const char* toast_id, const char* deep_link);
void fire_dismiss(const char* toast_id);

}  // namespace corvane::notifications::testing
