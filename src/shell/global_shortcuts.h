// The desktop's global-shortcut facility: system-wide key combinations named in GTK accelerator form ("<Alt>m",
// "<Control><Shift>F5"). The program registers the facility its desktop offers as managed state at start-up
// (`shell.state().manage<GlobalShortcuts>(...)`); a shell without one has no global shortcuts at all.
//
// The handler runs on the main thread, true for a key-down and false for a key-up (a facility that only sees
// presses never calls it with false). Errors: the facility's own text. Concurrency: callable from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "util/result.h"

namespace corvane::shell {

inline constexpr std::string_view NO_SHORTCUT_SERVICE = "no global-shortcut service on this desktop";

class GlobalShortcuts {
 public:
  using Handler = std::function<void(bool key_down)>;
  virtual ~GlobalShortcuts() = default;
  virtual bool is_registered(std::string_view accelerator) = 0;
  virtual util::Status register_shortcut(std::string_view accelerator, Handler handler) = 0;
  virtual util::Status unregister_shortcut(std::string_view accelerator) = 0;
};

}  // namespace corvane::shell
