// The desktop's colour-scheme preference: the settings portal's "org.freedesktop.appearance" "color-scheme"
// (1 = prefer dark, 2 = prefer light) when a portal answers on the session bus within a short time; otherwise, and
// when the portal states no preference, a GTK theme name ending "-dark".
//
// `read_prefers_dark` asks anew at every call. `ColorSchemeWatch` keeps the answer for readers on any thread and
// asks again whenever the portal reports a change of the setting or GTK's theme name changes, and tells its owner
// after every reading, so the windows can follow.
// Concurrency: `read_prefers_dark` and the watch's construction and destruction on GTK's main thread only;
// `ColorSchemeWatch::dark` from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace corvane::shell::gtk {

bool read_prefers_dark();

// The portal's stated preference: dark (true) or light (false); none without a portal or with no preference.
std::optional<bool> read_portal_prefers_dark();

// Whether a theme name asks for the dark look ("Adwaita-dark").
bool theme_name_is_dark(const char* theme_name);

class ColorSchemeWatch {
 public:
  // `changed` runs on the main thread after every reading, the first one (inside the constructor) included.
  explicit ColorSchemeWatch(std::function<void()> changed = {});
  ~ColorSchemeWatch();
  ColorSchemeWatch(const ColorSchemeWatch&) = delete;
  ColorSchemeWatch& operator=(const ColorSchemeWatch&) = delete;

  bool dark() const { return dark_.load(); }
  // The portal's stated preference at the last reading (see read_portal_prefers_dark).
  std::optional<bool> stated() const;
  // Reads the preference again (main thread).
  void refresh();

 private:
  struct Subscriptions;
  std::atomic<bool> dark_{false};
  std::atomic<int> stated_{-1};  // -1 none, 0 light, 1 dark
  std::function<void()> changed_;
  std::unique_ptr<Subscriptions> subscriptions_;
};

}  // namespace corvane::shell::gtk
