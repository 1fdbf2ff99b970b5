/*
 * Runs the life of one toast: its timers, status line, drain bar, buttons and the answers it
 * sends. Input reaches it through body_clicked, button_pressed, close_pressed and hover_changed;
 * answers go out through the manager's callbacks, and dismiss hands the fading toast back to the
 * manager. State is kept here and mirrored to view_ when there is one, so the logic also runs
 * without a window. Instances must be owned by a shared_ptr, since timers hold weak references and
 * dismissal calls shared_from_this.
 */
#include "notifications_panel/notification_instance.h"

#include <cctype>

#include "notifications_panel/toast_manager.h"
#include "util/uuid.h"

namespace corvane::notifications_panel {

std::string new_toast_id() {
  std::string id = util::random_uuid_v4();
  // The cast to unsigned char matters because toupper is undefined for negative char values.
  for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return id;
}

// status_ is read from content_, not from the moved-from parameter, so content_ must be declared
// before status_ in the class.
NotificationInstance::NotificationInstance(ToastManager& manager, ToastContent content,
                                           std::optional<std::string> deep_link, std::uint64_t sequence)
    : manager_(manager),
      id_(new_toast_id()),
      content_(std::move(content)),
      deep_link_(std::move(deep_link)),
      sequence_(sequence),
      status_(content_.status_line) {}

NotificationInstance::~NotificationInstance() {
  if (dismiss_timer_) manager_.clock().cancel(*dismiss_timer_);
  if (countdown_timer_) manager_.clock().cancel(*countdown_timer_);
}

// The frame is remembered even without a view, because dismiss fades the toast out at frame_.
void NotificationInstance::move_to(const Rect& frame, double alpha, double seconds, Easing easing) {
  frame_ = frame;
  if (view_) view_->animate(frame, alpha, seconds, easing);
}

// Zero or a negative time returns before the cancel, so a timer already running stays; a positive
// time replaces it.
void NotificationInstance::start_dismiss_timer(double seconds) {
  if (seconds <= 0) return;
  auto& clock = manager_.clock();
  if (dismiss_timer_) clock.cancel(*dismiss_timer_);
  dismiss_timer_ = clock.after(seconds, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      // The timer has fired, so its handle is dropped before dismiss would try to cancel it.
      self->dismiss_timer_.reset();
      self->dismiss();
    }
  });
}

// A countdown takes over from the dismiss timer, so the toast cannot vanish before on_expire has
// run.
void NotificationInstance::start_countdown(double seconds, std::function<void()> on_expire) {
  if (seconds <= 0) return;
  auto& clock = manager_.clock();
  if (dismiss_timer_) clock.cancel(*dismiss_timer_);
  dismiss_timer_.reset();
  if (countdown_timer_) clock.cancel(*countdown_timer_);
  // Time left is measured against this deadline rather than by counting ticks, so late ticks add
  // no drift: started at 100 for 8 seconds, the deadline is 108 and a tick at 103 shows 5 left.
  countdown_deadline_ = clock.now() + seconds;
  if (view_ && content_.drain_bar) {
    view_->start_drain(seconds);
    drain_running_ = true;
  }
  update_countdown_label();
  countdown_timer_ = clock.every(COUNTDOWN_TICK_SECONDS, [weak = weak_from_this(), on_expire = std::move(on_expire)] {
    auto self = weak.lock();
    if (!self) return;  // the instance cancels its timer when it goes
    self->update_countdown_label();
    if (self->manager_.clock().now() >= self->countdown_deadline_) {
      if (self->countdown_timer_) self->manager_.clock().cancel(*self->countdown_timer_);
      self->countdown_timer_.reset();
      on_expire();
    }
  });
}

void NotificationInstance::update_countdown_label() {
  if (!status_) return;
  set_status(countdown_text(content_.countdown_prefix, countdown_deadline_ - manager_.clock().now()));
}

// A toast built without a status line never gains one, and unchanged text is not sent to the view
// again.
void NotificationInstance::set_status(const std::string& text) {
  if (!status_ || *status_ == text) return;
  status_ = text;
  if (view_) view_->set_status_line(text);
}

void NotificationInstance::freeze_and_fade_drain() {
  if (!drain_running_) return;
  drain_running_ = false;
  if (view_) view_->freeze_drain();
}

// Ends the countdown but leaves the toast up, without starting a dismiss timer. Declined buttons
// are flagged hidden rather than erased, so the indexes shared with the view stay valid.
void NotificationInstance::fall_back_to_passive_toast() {
  if (countdown_timer_) manager_.clock().cancel(*countdown_timer_);
  countdown_timer_.reset();
  freeze_and_fade_drain();
  set_status(WAITING_FOR_YOU);
  for (std::size_t i = 0; i < content_.buttons.size(); ++i) {
    auto& b = content_.buttons[i];
    if (b.action != ButtonAction::Decline || b.hidden) continue;
    b.hidden = true;
    if (view_) view_->hide_button(i);
  }
}

void NotificationInstance::dismiss() {
  auto& clock = manager_.clock();
  if (dismiss_timer_) clock.cancel(*dismiss_timer_);
  dismiss_timer_.reset();
  if (countdown_timer_) clock.cancel(*countdown_timer_);
  countdown_timer_.reset();
  // From here on clicks and button presses are ignored during the fade.
  closing_ = true;
  if (view_) view_->animate(frame_, 0, FADE_OUT_SECONDS, Easing::EaseIn);
  manager_.fade_out(shared_from_this());
}

// Timer expiry calls dismiss directly, so the dismiss callback is told only of closings that come
// through here.
void NotificationInstance::dismiss_with_user_action() {
  if (manager_.callbacks().dismiss) manager_.callbacks().dismiss(id_);
  dismiss();
}

void NotificationInstance::confirm(const std::string& link) {
  if (manager_.callbacks().confirm) manager_.callbacks().confirm(id_, link);
}

void NotificationInstance::mark_ready() {
  // Only a start toast without countdown has a primary button; the others are left alone.
  if (kind() != ToastKind::MeetingStart || content_.buttons.size() != 1) return;
  auto& primary = content_.buttons.front();
  if (primary.enabled) return;
  primary.enabled = true;
  if (view_) view_->enable_button(0);
  set_status(WAITING_FOR_YOU);
}

std::optional<std::string> NotificationInstance::selected_app() const {
  return notifications_panel::selected_app(content_, view_ ? view_->selected_choice() : std::nullopt);
}

void NotificationInstance::reveal_close(bool shown) {
  if (view_) view_->reveal_close(shown);
}

// A toast that is fading out answers no more: its answer has gone already.
void NotificationInstance::body_clicked() {
  if (closing_) return;
  if (kind() != ToastKind::Ordinary || !deep_link_ || deep_link_->empty()) return;
  auto self = shared_from_this();  // the callbacks may reach the manager
  confirm(*deep_link_);
  dismiss_with_user_action();
}

void NotificationInstance::button_pressed(std::size_t index) {
  if (closing_ || index >= content_.buttons.size()) return;
  // Copied, so the checks and the switch do not depend on content_ staying unchanged during the
  // callbacks.
  const auto button = content_.buttons[index];
  if (!button.enabled || button.hidden) return;
  auto self = shared_from_this();
  switch (button.action) {
    case ButtonAction::Ordinary:
      // Unlike a body click, which needs a link, the button confirms with an empty string when
      // there is none.
      confirm(deep_link_.value_or(""));
      dismiss_with_user_action();
      break;
    case ButtonAction::MeetingDetection:
      confirm(meeting_action_link(deep_link_, selected_app()));
      dismiss_with_user_action();
      break;
    case ButtonAction::ContinueRecording:
      confirm("continue_recording");
      dismiss_with_user_action();
      break;
    case ButtonAction::Decline:
      fall_back_to_passive_toast();
      break;
  }
}

void NotificationInstance::close_pressed() {
  if (closing_) return;
  auto self = shared_from_this();
  dismiss_with_user_action();
}

void NotificationInstance::hover_changed(bool inside) { manager_.set_hover(id_, inside); }

}  // namespace corvane::notifications_panel
