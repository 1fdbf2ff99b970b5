/*
 * Turns microphone events into interface events, stored state and native toasts with optional
 * countdowns. handle_detection_event runs inside the detector's poll, so it reads the settings,
 * emits, and hands work that has to wait to spawned tasks holding their own copies. Those tasks
 * check the recording state again before showing a toast, since it may have changed by the time
 * they run. Ended offers and their withdrawals share one counter, through which a show that
 * finishes late learns whether it still counts.
 */
#include "detection/offers.h"

#include <utility>

#include "audio/session/facade.h"
#include "audio/session/session_state.h"
#include "notifications/manager.h"
#include "notifications/toast_bridge.h"
#include "notifications/types.h"
#include "util/log.h"

namespace corvane::detection {
namespace {

constexpr std::string_view kLogTarget = "corvane::detection::offers";

using Clock = std::chrono::steady_clock;

// Reduces a time point to its raw count, so that the end of the suppression window fits in an
// atomic integer.
std::int64_t ticks(Clock::time_point at) { return at.time_since_epoch().count(); }

// Shows `notification` through the manager in the shell's slot; false (logged) when there is none.
shell::Task<std::optional<util::Status>> show_through_manager(shell::Shell& shell,
                                                              notifications::Notification notification) {
  // Three results are possible: no value when the slot is missing or empty (already logged here),
  // an error from the manager, or success. Callers check them in that order.
  auto slot = shell.state().try_get<notifications::NotificationManagerState>();
  if (!slot) {
    CZ_ERROR("Notification manager not initialized");
    co_return std::nullopt;
  }
  // Held until the show has finished, so a task that needs the write lock cannot replace the
  // manager in the meantime.
  auto guard = co_await slot->lock.read();
  if (!slot->manager) {
    CZ_ERROR("Notification manager not initialized");
    co_return std::nullopt;
  }
  co_return co_await slot->manager->show_notification(std::move(notification));
}

void emit_detection(shell::Shell& shell, const util::OrderedJson& payload) {
  if (auto sent = shell.emit("mic-detection", payload); !sent) {
    CZ_ERROR("Failed to emit mic-detection event: {}", sent.error());
  }
}

}  // namespace

// With first A and all_apps [A, B, C] the text is "A|B|C". The comparison is with the first app's
// bundle id alone, so two other entries that share an id are both added.
std::string offer_app_text(const DetectedApp& first, const std::vector<DetectedApp>& all_apps) {
  std::string text = first.name;
  for (const auto& app : all_apps) {
    if (app.bundle_id != first.bundle_id) text += "|" + app.name;
  }
  return text;
}

void dismiss_detection_panel(std::string_view deep_link) {
  if (auto dismissed = notifications::dismiss_custom_notifications_with_deep_link(deep_link); !dismissed) {
    CZ_WARN("Failed to dismiss {} panel: {}", deep_link, dismissed.error());
  }
}

// Fills the unset members once, so the other methods can call them without testing for an empty
// function.
MeetingOffers::MeetingOffers(OfferServices services) : services_(std::move(services)) {
  if (!services_.phase_word) services_.phase_word = [] { return audio::session::owner().phase_word(); };
  if (!services_.ready_for_new_recording) {
    services_.ready_for_new_recording = [] { return audio::session::is_ready_for_new_recording(); };
  }
  if (!services_.now) services_.now = [] { return Clock::now(); };
  if (!services_.sleep) services_.sleep = [](Clock::duration d) { return shell::sleep_for(d); };
}

// A later call moves the end of the window forward. Called at second 100 it suppresses up to, but
// not including, second 110; the initial minimum value means nothing is suppressed before the
// first call.
void MeetingOffers::suppress_detected_offers() { suppress_until_.store(ticks(services_.now() + SUPPRESS_AFTER_START)); }

bool MeetingOffers::is_detection_notification_suppressed() const {
  return ticks(services_.now()) < suppress_until_.load();
}

DetectionCallback MeetingOffers::callback(shell::Shell& shell) {
  // Looked up once, so DetectionState must be in the shell before this call; otherwise the
  // returned callback does nothing. The shell is captured by reference and must outlive the
  // callback.
  auto state = shell.state().try_get<DetectionState>();
  return [self = shared_from_this(), &shell, state](const DetectionEvent& event) {
    if (state) self->handle_detection_event(shell, state, event);
  };
}

void MeetingOffers::handle_detection_event(shell::Shell& shell, const std::shared_ptr<DetectionState>& state,
                                           const DetectionEvent& event) {
  // Read once at the top and passed on by value, so a settings change during the event does not
  // alter the delay its tasks use. A delay of 0 means the automatic action is off.
  const std::uint64_t start_delay = state->auto_start_delay->load();
  const std::uint64_t end_delay = state->auto_end_delay->load();
  const bool offers = state->offers_enabled->load();
  auto& runtime = shell.runtime();
  auto self = shared_from_this();

  if (const auto* started = std::get_if<MicStarted>(&event)) {
    // The front() below needs at least one element.
    if (started->new_apps.empty()) return;
    // Copied because the tasks below run on their own and may do so after the event has been
    // destroyed.
    const DetectedApp first = started->new_apps.front();
    CZ_INFO("Detected microphone usage by: {} (total apps: {})", first.name, started->all_apps.size());
    if (end_delay > 0 && state->is_tracking->load()) {
      runtime.spawn_task([self, state, all = started->all_apps] { return self->cancel_end_countdown(state, all); });
    }
    runtime.spawn_task([state, first]() -> shell::Task<void> {
      auto current = state->current_app;
      auto guard = co_await current->lock.write();
      current->value = first;
    });
    runtime.spawn_task([state, all = started->all_apps]() -> shell::Task<void> {
      auto current = state->current_apps;
      auto guard = co_await current->lock.write();
      current->value = all;
    });
    util::OrderedJson payload = util::OrderedJson::object();
    payload["all_apps"] = to_json(started->all_apps);
    payload["app"] = to_json(first);
    payload["type"] = "mic_started";
    emit_detection(shell, payload);
    // A toast is also raised with offers off when automatic start is on, because the toast carries
    // the countdown. Offers on with a delay of 0 gives a toast without a countdown.
    if (offers || start_delay > 0) {
      std::optional<std::uint64_t> delay;
      if (start_delay > 0) delay = start_delay;
      runtime.spawn_task([self, &shell, text = offer_app_text(first, started->all_apps), icon = first.icon_path,
                          delay] { return self->show_meeting_detected_offer(shell, text, icon, delay); });
    }
    return;
  }

  const auto& stopped = std::get<MicStopped>(event);
  CZ_INFO("App '{}' stopped using microphone ({} apps remaining)", stopped.app.name, stopped.remaining.size());
  // Same rule as for the start: with offers off, a non-zero end delay still raises the toast.
  // Whether the stopped application is the tracked one is decided later, in the task, because that
  // needs a lock.
  if (state->is_tracking->load() && (offers || end_delay > 0)) {
    std::optional<std::uint64_t> delay;
    if (end_delay > 0) delay = end_delay;
    runtime.spawn_task([self, &shell, state, id = stopped.app.bundle_id, delay] {
      return self->show_meeting_ended_offer(shell, state, id, delay);
    });
  }
  // The inner scope releases current_apps before current_app is awaited, so the two locks are not
  // held together and need no order between them.
  runtime.spawn_task([state, stopped]() -> shell::Task<void> {
    {
      auto apps = state->current_apps;
      auto guard = co_await apps->lock.write();
      apps->value = stopped.remaining;
    }
    auto current = state->current_app;
    auto guard = co_await current->lock.write();
    // Moves on just when the current application has stopped or nobody is left. With A current and
    // [B, C] remaining, a stop of A selects B; with [A, C] remaining, a stop of B leaves A in
    // place.
    if (stopped.remaining.empty() || (current->value && current->value->bundle_id == stopped.app.bundle_id)) {
      current->value = stopped.remaining.empty() ? std::nullopt : std::optional(stopped.remaining.front());
    }
  });
  // The start countdown lives in the toast, so taking the toast away also ends the countdown.
  if (start_delay > 0 && stopped.remaining.empty()) {
    CZ_INFO("[start-countdown] cancelled — nothing is using the microphone any more");
    dismiss_detection_panel(START_RECORDING_LINK);
  }
  // The interface hears of a stop when the last application has let go; while others remain, no
  // event is sent.
  if (stopped.remaining.empty()) {
    util::OrderedJson payload = util::OrderedJson::object();
    payload["type"] = "mic_stopped";
    emit_detection(shell, payload);
  }
}

shell::Task<void> MeetingOffers::show_meeting_detected_offer(shell::Shell& shell, std::string app_text,
                                                             std::optional<std::string> icon,
                                                             std::optional<std::uint64_t> delay) {
  if (is_detection_notification_suppressed()) {
    CZ_INFO("Skipping meeting detected notification - Start Recording recently clicked");
    co_return;
  }
  // One reading serves both tests, so a recording that passes from starting to live between them
  // cannot slip through.
  const std::uint64_t word = services_.phase_word();
  if (audio::session::capture_live(word) || audio::session::start_claimed(word)) {
    CZ_INFO("Skipping meeting detected notification - recording already active or starting");
    co_return;
  }
  (void)notifications::dismiss_custom_notifications_with_deep_link(START_RECORDING_LINK);
  CZ_INFO("Showing meeting detected notification for: {}", app_text);
  // Sampled once, so the look of the toast and the decision to start the watch below agree even if
  // readiness changes during the show.
  const bool ready = services_.ready_for_new_recording();
  auto notification = notifications::Notification::meeting_detected(app_text);
  if (icon) notification.icon = icon;
  // Not being ready takes precedence over the delay: with a delay of 5 and the last recording
  // still settling, no countdown is set, since it would fire on a disabled Start.
  if (!ready) {
    notification = notifications::with_not_ready_reason(std::move(notification), "Finishing the last recording");
    CZ_INFO("[detected-toast] app not ready for a new recording; showing the offer with Start disabled");
  } else if (delay) {
    notification.auto_fire_after_seconds = delay;
  }
  auto shown = co_await show_through_manager(shell, std::move(notification));
  if (!shown) co_return;
  if (!*shown) {
    CZ_ERROR("Failed to show meeting detected notification: {}", shown->error());
    co_return;
  }
  CZ_INFO("Meeting detected notification shown successfully");
  // Reached after a successful show, so the watch is not started for a toast that failed to
  // appear.
  if (!ready) spawn_start_toast_readiness_watch(shell);
}

shell::Task<void> MeetingOffers::show_meeting_ended_offer(shell::Shell& shell, std::shared_ptr<DetectionState> state,
                                                          std::string stopped_bundle_id,
                                                          std::optional<std::uint64_t> delay) {
  const std::uint64_t word = services_.phase_word();
  if (!state->is_tracking->load()) co_return;
  if (!audio::session::capture_live(word)) {
    CZ_INFO("Skipping meeting ended notification - no active recording to stop");
    co_return;
  }
  // Copied out so that the lock is released before the toast is shown, which can take a while.
  std::optional<DetectedApp> target;
  {
    auto tracked = state->tracked_app;
    auto guard = co_await tracked->lock.read();
    if (!tracked->value) co_return;
    if (tracked->value->bundle_id != stopped_bundle_id) {
      CZ_INFO("Non-tracked app stopped using mic, tracked app still active");
      co_return;
    }
    target = tracked->value;
  }
  // Gives this offer its number before the first wait that follows, so a withdrawal or a newer
  // offer during the show changes the count and can be noticed.
  const std::uint64_t mine = ++ended_changes_;
  if (ended_outstanding_.load()) (void)notifications::dismiss_custom_notifications_with_deep_link(STOP_RECORDING_LINK);
  CZ_INFO("Showing meeting ended notification for: {}", target->name);
  auto notification = notifications::Notification::meeting_ended(target->name);
  if (target->icon_path) notification.icon = target->icon_path;
  if (delay) notification.auto_fire_after_seconds = delay;
  auto shown = co_await show_through_manager(shell, std::move(notification));
  if (!shown) co_return;
  if (!*shown) {
    CZ_ERROR("Failed to show meeting ended notification: {}", shown->error());
    co_return;
  }
  CZ_INFO("Meeting ended notification shown successfully");
  CZ_INFO("[ended-toast] answer=shown app={}", target->name);
  // Suppose this offer took number 1. A withdrawal during the show makes both the count and
  // ended_withdrawn_at_ 2, so the toast is dismissed. If a newer offer then takes 3, the count is
  // 3 against a withdrawal at 2, and the toast on screen is left alone.
  const std::uint64_t now = ended_changes_.load();
  if (now == mine) {
    ended_outstanding_.store(true);
    co_return;
  }
  // The show answered after the offer was withdrawn or replaced: it is not the outstanding one. Withdrawn last,
  // its toast may have been drawn after the withdrawal took the panel away, and would stop the recording when
  // its countdown ends; it is taken away again. A newer offer's toast is that offer's to keep.
  if (ended_withdrawn_at_.load() == now) {
    CZ_INFO("[ended-toast] app={} shown after the offer was withdrawn; taken away again", target->name);
    dismiss_detection_panel(STOP_RECORDING_LINK);
  }
}

shell::Task<void> MeetingOffers::cancel_end_countdown(std::shared_ptr<DetectionState> state,
                                                      std::vector<DetectedApp> all_apps) {
  if (!state->is_tracking->load()) co_return;
  std::string name;
  {
    auto tracked = state->tracked_app;
    auto guard = co_await tracked->lock.read();
    if (!tracked->value) co_return;
    // The microphone event may concern some other application; the offer is withdrawn when the
    // tracked one is among the current users.
    bool back = false;
    for (const auto& app : all_apps) back = back || app.bundle_id == tracked->value->bundle_id;
    if (!back) co_return;
    name = tracked->value->name;
  }
  // Recorded before the dismissal, so a show that finishes after the dismissal finds the
  // withdrawal and removes its own toast.
  ended_withdrawn_at_.store(++ended_changes_);
  ended_outstanding_.store(false);
  CZ_INFO(
      "[ended-toast] answer=cancelled-reacquired app={} — tracked app is using the microphone again; end countdown "
      "cancelled, recording continues",
      name);
  // Done whatever ended_outstanding_ said, because a toast may already be on screen while its show
  // has not yet set that flag.
  dismiss_detection_panel(STOP_RECORDING_LINK);
}

void MeetingOffers::spawn_start_toast_readiness_watch(shell::Shell& shell) {
  // Holding `self` keeps the object, and with it the `services` reference, alive for as long as
  // the watch runs.
  shell.runtime().spawn_task([self = shared_from_this()]() -> shell::Task<void> {
    const auto& services = self->services_;
    const auto deadline = services.now() + READINESS_WATCH_LIMIT;
    while (true) {
      // Readiness is tested after each sleep and the deadline at the top of the next round, so
      // readiness found on the last wake still enables Start. The first test comes about 1 s after
      // the toast was shown.
      if (services.now() >= deadline) {
        CZ_INFO("[detected-toast] readiness watch expired after {}s; dismissing the stale not-ready panel",
                READINESS_WATCH_LIMIT.count());
        dismiss_detection_panel(START_RECORDING_LINK);
        co_return;
      }
      co_await services.sleep(READINESS_POLL);
      if (services.ready_for_new_recording()) break;
    }
    CZ_INFO("[detected-toast] app became ready; enabling Start on the live panel");
    // Finds the panel by its link, not by a handle. A failure is logged and the watch ends without
    // another try.
    if (auto marked = notifications::set_custom_notification_ready(START_RECORDING_LINK); !marked) {
      CZ_WARN("[detected-toast] failed to enable Start on the panel: {}", marked.error());
    }
  });
}

}  // namespace corvane::detection
