// The seam between the toast core (toast_manager.h) and what draws toasts: one window per toast (`ToastView`) and
// the screen facts the core asks for (`ToastRenderer`). The program draws with GTK (gtk/gtk_toast_renderer.h);
// tests use a recording fake (testing/fake_toast_renderer.h).
//
// A view animates what it is told to and reports what the user does through its `ToastViewListener`; the core
// owns every timing (an animation's end is the core's own timer), so a view never calls back for an animation.
//
// Concurrency: one thread only, the one that runs the toasts. A listener is called from that thread's event
// handlers, never from inside a view method; it outlives its view.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "notifications_panel/toast_layout.h"

namespace corvane::notifications_panel {

enum class Easing { EaseOut, EaseIn };

class ToastViewListener {
 public:
  virtual ~ToastViewListener() = default;
  virtual void body_clicked() = 0;
  // A press of `content.buttons[index]`; the view sends none for a disabled button.
  virtual void button_pressed(std::size_t index) = 0;
  virtual void close_pressed() = 0;
  // The pointer entered or left the toast.
  virtual void hover_changed(bool inside) = 0;
};

class ToastView {
 public:
  // Destroying a view closes its window.
  virtual ~ToastView() = default;
  // Moves the window to `frame` and its opacity to `alpha` over `seconds` (0: at once).
  virtual void animate(const Rect& frame, double alpha, double seconds, Easing easing) = 0;
  // Mapped, not iconified and not fully covered.
  virtual bool is_visible() const = 0;
  virtual void set_status_line(const std::string& text) = 0;
  // Enables a button that was built disabled, at full opacity.
  virtual void enable_button(std::size_t index) = 0;
  virtual void hide_button(std::size_t index) = 0;
  // The drain bar runs from full to empty over `seconds` from now; freezing stops it where it is and fades the
  // bar out in 0.4 s. Both do nothing on a toast without a drain bar.
  virtual void start_drain(double seconds) = 0;
  virtual void freeze_drain() = 0;
  // Fades the close button in or out (0.15 s) and hides it once faded out.
  virtual void reveal_close(bool shown) = 0;
  // The chooser's selected entry (an index into `content.app_choices`), none when nothing is selected or the
  // toast has no chooser.
  virtual std::optional<std::size_t> selected_choice() const = 0;
};

class ToastRenderer {
 public:
  virtual ~ToastRenderer() = default;
  // The work area of the monitor under the pointer (else the primary, else the first); none without a screen.
  virtual std::optional<Rect> target_work_area() = 0;
  virtual std::optional<Point> pointer() = 0;
  // The system's look and its wish for reduced motion, read anew at each call.
  virtual bool dark_mode() = 0;
  virtual bool reduced_motion() = 0;
  // Builds a toast's window at `frame`, fully transparent, and shows it without taking focus.
  virtual std::unique_ptr<ToastView> create_view(const ToastContent& content, const Rect& frame,
                                                 ToastViewListener& listener) = 0;
  // Calls `fn` whenever monitors are added, removed or change their geometry.
  virtual void on_displays_changed(std::function<void()> fn) = 0;
};

}  // namespace corvane::notifications_panel
