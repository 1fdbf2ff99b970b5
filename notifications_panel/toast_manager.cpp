/*
 * Shows toasts as a vertical stack and keeps it in order as toasts come, go and expire. A request
 * first makes room under the limit, then computes a start and a rest frame, slides a new instance
 * in and starts its timers once the slide is over. fade_out holds a departing instance until its
 * timer closes the view, unregisters the toast and re-packs the others. Registered toasts and
 * their hover flags sit in two maps keyed by toast id, filled and emptied together.
 */
#include "notifications_panel/toast_manager.h"

#include <algorithm>

namespace corvane::notifications_panel {

ToastManager::ToastManager(ToastClock& clock, ToastRenderer& renderer, ToastCallbacks callbacks)
    : clock_(clock), renderer_(renderer), callbacks_(std::move(callbacks)) {}

ToastManager::~ToastManager() {
  for (auto& [timer, instance] : fading_) clock_.cancel(timer);
  fading_.clear();
  active_notifications_.clear();
}

// The map is ordered by id, so the copy is sorted by sequence number. Callers loop over this copy
// of shared pointers, which lets them dismiss or unregister toasts without disturbing the loop.
std::vector<std::shared_ptr<NotificationInstance>> ToastManager::live() const {
  std::vector<std::shared_ptr<NotificationInstance>> out;
  for (const auto& [id, instance] : active_notifications_) out.push_back(instance);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->sequence() < b->sequence(); });
  return out;
}

std::shared_ptr<NotificationInstance> ToastManager::find(const std::string& toast_id) const {
  auto it = active_notifications_.find(toast_id);
  return it == active_notifications_.end() ? nullptr : it->second;
}

// Includes a spacing below each toast, so the sum is the offset at which the next one starts: with
// a spacing of 10, heights 80 and 100 give 200.
double ToastManager::stacked_height() const {
  double sum = 0;
  for (const auto& [id, instance] : active_notifications_) sum += instance->height() + NOTIFICATION_SPACING;
  return sum;
}

void ToastManager::manage_notification_limit() {
  while (active_notifications_.size() >= MAX_NOTIFICATIONS) {
    // The topmost toast on screen goes first; among equals the oldest.
    auto live_toasts = live();
    auto top = std::min_element(live_toasts.begin(), live_toasts.end(),
                                [](const auto& a, const auto& b) { return a->frame().bottom() < b->frame().bottom(); });
    auto instance = *top;
    // Unregistered before the fade, so the size shrinks on each pass and the loop ends, and
    // stacked_height no longer counts this toast. The local pointer keeps it alive meanwhile.
    unregister(instance->id());
    instance->dismiss();
  }
}

void ToastManager::create_and_show_notification(const ToastRequest& request) {
  const auto area = renderer_.target_work_area();
  if (!area) return;
  if (!displays_observed_) {
    displays_observed_ = true;
    renderer_.on_displays_changed([this] { reposition_notifications(false); });
  }
  manage_notification_limit();

  const ToastKind kind = toast_kind(request.deep_link);
  const bool has_countdown = is_detection(kind) && request.auto_fire_after_seconds > 0;
  auto content = toast_content(request, renderer_.dark_mode(), renderer_.reduced_motion());
  const double height = effective_height(kind, content.status_line.has_value());
  const double above = stacked_height();
  const Rect start = start_frame(kind, *area, height, above);
  const Rect rest = final_frame(kind, *area, height, above);

  auto instance =
      std::make_shared<NotificationInstance>(*this, std::move(content), request.deep_link, next_sequence_++);
  auto view = renderer_.create_view(instance->content(), start, *instance);
  if (!view) return;  // the display went away meanwhile
  instance->attach_view(std::move(view));
  instance->move_to(start, 0, 0, Easing::EaseOut);
  active_notifications_[instance->id()] = instance;
  hover_states_[instance->id()] = false;

  instance->move_to(rest, 1, SLIDE_IN_SECONDS, Easing::EaseOut);
  const double timeout = request.timeout_seconds;
  const double countdown = has_countdown ? request.auto_fire_after_seconds : 0;
  // The timer holds the toast weakly, so one that is gone or closing by the end of the slide gets
  // neither dismiss timer nor countdown.
  clock_.after(SLIDE_IN_SECONDS, [this, weak = std::weak_ptr(instance), timeout, countdown] {
    auto self = weak.lock();
    if (!self || self->closing()) return;
    if (auto p = renderer_.pointer()) update_hover_for_all(*p);
    self->start_dismiss_timer(timeout);
    if (countdown > 0) {
      self->start_countdown(countdown, [this, weak] {
        if (auto expired = weak.lock()) countdown_expired(*expired);
      });
    }
  });
}

void ToastManager::countdown_expired(NotificationInstance& instance) {
  // Keeps the instance alive to the end of this method, even if the callback or the dismissal
  // drops the other owners.
  auto self = instance.shared_from_this();
  if (instance.is_visible()) {
    if (callbacks_.confirm)
      callbacks_.confirm(instance.id(), auto_deep_link(instance.deep_link(), instance.selected_app()));
    instance.dismiss_with_user_action();
  } else {
    // A toast that is not visible confirms with a different link and falls back to a passive toast
    // instead of being dismissed.
    if (callbacks_.confirm) callbacks_.confirm(instance.id(), unseen_deep_link(instance.deep_link()));
    instance.fall_back_to_passive_toast();
  }
}

void ToastManager::mark_ready(const std::string& deep_link) {
  for (auto& instance : live()) {
    if (instance->deep_link() == deep_link) instance->mark_ready();
  }
}

void ToastManager::dismiss_all(const std::string& deep_link) {
  for (auto& instance : live()) {
    if (instance->deep_link() == deep_link) instance->dismiss();
  }
}

void ToastManager::fade_out(std::shared_ptr<NotificationInstance> instance) {
  // A second dismiss while fading starts a second fade; its end repeats the removal harmlessly.
  const auto timer = std::make_shared<ToastClock::TimerId>();
  *timer = clock_.after(FADE_OUT_SECONDS, [this, timer] {
    // The id is known only once after() has returned, so the callback reads it through the shared
    // cell. Taking the entry out of the map leaves this callback holding the instance until its
    // view is closed.
    auto it = fading_.find(*timer);
    if (it == fading_.end()) return;
    auto done = std::move(it->second);
    fading_.erase(it);
    done->close_view();
    unregister(done->id());
    reposition_notifications(true);
  });
  fading_[*timer] = std::move(instance);
}

void ToastManager::unregister(const std::string& toast_id) {
  active_notifications_.erase(toast_id);
  hover_states_.erase(toast_id);
}

void ToastManager::reposition_notifications(bool animate) {
  const auto area = renderer_.target_work_area();
  if (!area) return;
  auto order = live();
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a->frame().bottom() < b->frame().bottom(); });
  double top = area->y + TOP_MARGIN;
  for (auto& instance : order) {
    const Rect frame = packed_frame(instance->kind(), *area, instance->height(), top);
    // A toast already in place is left alone. One that is closing moves with opacity 0 as its
    // target, so re-packing does not bring it back into view.
    if (frame != instance->frame())
      instance->move_to(frame, instance->closing() ? 0 : 1, animate ? REPACK_SECONDS : 0, Easing::EaseOut);
    top = frame.bottom() + NOTIFICATION_SPACING;
  }
  if (!animate) {
    if (auto p = renderer_.pointer()) update_hover_for_all(*p);
  }
}

void ToastManager::update_hover_for_all(Point pointer) {
  for (auto& instance : live()) set_hover(instance->id(), instance->frame().contains(pointer));
}

void ToastManager::set_hover(const std::string& toast_id, bool inside) {
  auto it = hover_states_.find(toast_id);
  // Unknown ids and repeats of the current state stop here, so the close button is told only about
  // changes.
  if (it == hover_states_.end() || it->second == inside) return;
  it->second = inside;
  // Ordinary toasts reveal their close button while hovered; detection toasts always show theirs.
  if (auto instance = find(toast_id); instance && instance->kind() == ToastKind::Ordinary) {
    instance->reveal_close(inside);
  }
}

}  // namespace corvane::notifications_panel
