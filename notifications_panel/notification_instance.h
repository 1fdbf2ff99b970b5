// One live toast: its window, its deep link and what changes while it is on screen: the timeout, the countdown
// with its status line and drain bar, the passive state after a declined or unseen countdown, and the fade-out
// that ends it. The manager (toast_manager.h) creates and owns instances; timers hold them only weakly, so a
// timer that fires after its toast has gone does nothing.
//
// The answers go out through `ToastCallbacks`: confirm (toast id, deep link) and dismiss (toast id); when one action
// sends both, confirm comes first, then dismiss, in the same turn, before the fade starts.
//
// Concurrency: the toasts' thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "notifications_panel/toast_clock.h"
#include "notifications_panel/toast_layout.h"
#include "notifications_panel/toast_renderer.h"

namespace corvane::notifications_panel {

class ToastManager;

struct ToastCallbacks {
  std::function<void(const std::string& toast_id, const std::string& deep_link)> confirm;
  std::function<void(const std::string& toast_id)> dismiss;
};

inline constexpr double SLIDE_IN_SECONDS = 0.3;
inline constexpr double FADE_OUT_SECONDS = 0.2;
inline constexpr double REPACK_SECONDS = 0.2;
inline constexpr double COUNTDOWN_TICK_SECONDS = 0.25;

// A fresh toast id: a random UUID, upper-case 8-4-4-4-12 hexadecimal.
std::string new_toast_id();

class NotificationInstance final : public ToastViewListener, public std::enable_shared_from_this<NotificationInstance> {
 public:
  NotificationInstance(ToastManager& manager, ToastContent content, std::optional<std::string> deep_link,
                       std::uint64_t sequence);
  // Cancels the pending timeout and the countdown.
  ~NotificationInstance() override;
  NotificationInstance(const NotificationInstance&) = delete;
  NotificationInstance& operator=(const NotificationInstance&) = delete;

  void attach_view(std::unique_ptr<ToastView> view) { view_ = std::move(view); }

  const std::string& id() const { return id_; }
  const std::optional<std::string>& deep_link() const { return deep_link_; }
  ToastKind kind() const { return content_.kind; }
  const ToastContent& content() const { return content_; }
  std::uint64_t sequence() const { return sequence_; }
  bool has_status_line() const { return content_.status_line.has_value(); }
  double height() const { return effective_height(kind(), has_status_line()); }
  // Where the window stands or is heading to.
  const Rect& frame() const { return frame_; }
  std::optional<std::string> status_line() const { return status_; }
  bool closing() const { return closing_; }

  void move_to(const Rect& frame, double alpha, double seconds, Easing easing);

  // Arms the timeout (nothing when `seconds` <= 0): the toast then fades out by itself, without callback.
  void start_dismiss_timer(double seconds);
  // Starts the countdown: cancels the timeout, shows the remaining time at once and every 0.25 s, runs the drain
  // bar, and calls `on_expire` once at the first tick at or after the deadline.
  void start_countdown(double seconds, std::function<void()> on_expire);
  void update_countdown_label();
  void freeze_and_fade_drain();
  // Ends the countdown without acting: the bar freezes and fades, the status line reads "Waiting for you" and
  // "Don't start yet" goes; the toast stays until answered or dismissed.
  void fall_back_to_passive_toast();
  // Fades out (0.2 s), then closes, unregisters and re-packs the stack. No callback.
  void dismiss();
  // The dismiss callback, then `dismiss`.
  void dismiss_with_user_action();
  // A disabled Start Recording becomes enabled and the status line (if any) reads "Waiting for you".
  void mark_ready();
  // The application the chooser or label names now (start toasts only).
  std::optional<std::string> selected_app() const;
  // Mapped, not iconified, not fully covered.
  bool is_visible() const { return view_ && view_->is_visible(); }
  void reveal_close(bool shown);
  // Called by the manager when the fade has run out: the window goes.
  void close_view() { view_.reset(); }

  void body_clicked() override;
  void button_pressed(std::size_t index) override;
  void close_pressed() override;
  void hover_changed(bool inside) override;

 private:
  void set_status(const std::string& text);
  void confirm(const std::string& link);

  ToastManager& manager_;
  std::string id_;
  ToastContent content_;
  std::optional<std::string> deep_link_;
  std::uint64_t sequence_;
  std::unique_ptr<ToastView> view_;
  Rect frame_;
  std::optional<std::string> status_;
  std::optional<ToastClock::TimerId> dismiss_timer_;
  std::optional<ToastClock::TimerId> countdown_timer_;
  double countdown_deadline_ = 0;
  bool drain_running_ = false;
  bool closing_ = false;
};

}  // namespace corvane::notifications_panel
