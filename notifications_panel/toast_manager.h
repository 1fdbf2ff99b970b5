// The toast module's manager: it creates toasts, keeps the live ones (at most five), decides where each stands,
// packs the stack again when one goes or the monitors change, follows which toast the pointer is over, and
// carries out the application's two deep-link requests (`mark_ready`, `dismiss_all`).
//
// The stack: the first toast 15 below the top of the work area of the monitor under the pointer, each next one
// 10 below the one above; ordinary toasts slide in from 20 beyond the right edge to 15 inside it, detection toasts
// slide down from above the top edge into the top-centre slot. A sixth toast first fades out the topmost live one
// (no callback) and opens level with the last one; each fade-out's end re-packs the stack from the top in its
// on-screen order (equal bottom edges oldest first), animated over 0.2 s; a monitor change re-packs at once.
//
// No entry reports failure: without a screen nothing is shown.
//
// Concurrency: the toasts' thread only (the entry points post there). Timers and the renderer's events reach
// the manager on that thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "notifications_panel/notification_instance.h"
#include "notifications_panel/toast_clock.h"
#include "notifications_panel/toast_layout.h"
#include "notifications_panel/toast_renderer.h"

namespace corvane::notifications_panel {

class ToastManager {
 public:
  ToastManager(ToastClock& clock, ToastRenderer& renderer, ToastCallbacks callbacks);
  ~ToastManager();
  ToastManager(const ToastManager&) = delete;
  ToastManager& operator=(const ToastManager&) = delete;

  void create_and_show_notification(const ToastRequest& request);
  // Every live toast whose deep link equals `deep_link` exactly; an empty text matches none.
  void mark_ready(const std::string& deep_link);
  void dismiss_all(const std::string& deep_link);
  void reposition_notifications(bool animate);
  // The hover state of every live toast from the pointer's position.
  void update_hover_for_all(Point pointer);

  // The live toasts, oldest first.
  std::vector<std::shared_ptr<NotificationInstance>> live() const;
  std::shared_ptr<NotificationInstance> find(const std::string& toast_id) const;

  // For the instances.
  ToastClock& clock() { return clock_; }
  const ToastCallbacks& callbacks() const { return callbacks_; }
  // Holds a fading instance until its fade has run out, then closes its window and unregisters it.
  void fade_out(std::shared_ptr<NotificationInstance> instance);
  void set_hover(const std::string& toast_id, bool inside);

 private:
  double stacked_height() const;
  void manage_notification_limit();
  void slide_in_done(const std::shared_ptr<NotificationInstance>& instance, double timeout_seconds);
  void countdown_expired(NotificationInstance& instance);
  void unregister(const std::string& toast_id);

  ToastClock& clock_;
  ToastRenderer& renderer_;
  ToastCallbacks callbacks_;
  std::map<std::string, std::shared_ptr<NotificationInstance>> active_notifications_;
  std::map<std::string, bool> hover_states_;
  std::map<ToastClock::TimerId, std::shared_ptr<NotificationInstance>> fading_;
  std::uint64_t next_sequence_ = 0;
  bool displays_observed_ = false;
};

}  // namespace corvane::notifications_panel
