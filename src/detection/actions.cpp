/*
 * Turns the answer word of a toast into a recording start or stop without blocking the calling
 * thread. A pressed button goes straight to the start or stop handler; a countdown answer first
 * passes a check against re-read settings, a new microphone probe and the session's phase. A start
 * runs as two tasks, one waiting for a recording to appear, the other arming tracking and asking
 * the page to start. A stop is one task that logs the answer, ends tracking and calls the stop
 * service. The tasks share the shell's `DetectionState`, and each handler's flag is released by
 * its task.
 */
#include "detection/actions.h"

#include <utility>

#include "audio/session/facade.h"
#include "audio/session/origin.h"
#include "audio/session/recording_neighbours.h"
#include "audio/session/session_state.h"
#include "audio/session/stop/stop_facade.h"
#include "notifications/manager.h"
#include "notifications/types.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::detection {
namespace {

constexpr std::string_view kLogTarget = "corvane::detection::actions";
constexpr std::string_view NEVER_VISIBLE = "the countdown was never visible on screen";
constexpr std::string_view NO_LONGER_HOLDS = "the situation the panel described no longer holds";
constexpr std::string_view SWITCH_OFF = "the automatic switch was turned off during the countdown";
constexpr std::string_view NOT_PERMITTED = "recording state no longer permits it";
constexpr std::string_view OTHER_RECORDING = "the live recording is not the one this countdown was raised for";

// The rest of `word` behind `prefix`: "start_recording:Notes" gives "Notes". A word that ends at
// the colon gives an empty string, not nullopt, and so still counts as a selected app.
std::optional<std::string> after_prefix(std::string_view word, std::string_view prefix) {
  if (!word.starts_with(prefix)) return std::nullopt;
  return std::string(word.substr(prefix.size()));
}

// `payload` is the tracking generation when tracking was armed for this start, and plain `true`
// when it was not. A failed emit is only logged here; the watchdog is what notices that no
// recording followed.
void emit_start(shell::Shell& shell, const util::OrderedJson& payload, std::string_view context) {
  if (auto sent = shell.emit("tray-start-recording", payload); !sent) {
    CZ_ERROR("Failed to emit tray-start-recording ({}): {}", context, sent.error());
  }
}

}  // namespace

// `control_` is declared before `offers_` and therefore initialised first, which is why the offers
// are read through the member: the parameter has been moved from by then. `control` must not be
// null.
MeetingActions::MeetingActions(std::shared_ptr<DetectionControl> control, ActionServices services)
    : control_(std::move(control)), offers_(control_->offers()), services_(std::move(services)) {
  // Unset services are filled in once here, so later code calls them without a test. The tray
  // hooks get no default and are tested at each use.
  if (!services_.stop) {
    services_.stop = [](shell::Shell& shell) -> shell::Task<util::Status> {
      auto stopped = co_await audio::session::stop_facade()->stop(shell, audio::session::Origin::Detection,
                                                                  audio::session::completion_options(false));
      if (!stopped) co_return util::fail(stopped.error());
      CZ_INFO("Recording stopped successfully from notification ({})", util::to_compact(to_json(*stopped)));
      co_return util::ok();
    };
  }
  if (!services_.detection_origin) {
    services_.detection_origin = [] { return audio::session::owner().cells().detection_origin(); };
  }
  if (!services_.track_event) {
    services_.track_event = [](std::string_view name, const std::map<std::string, std::string>& properties) {
      auto neighbours = audio::session::recording_neighbours();
      if (neighbours.track_event) neighbours.track_event(name, properties);
    };
  }
}

void MeetingActions::handle_notification_action(shell::Shell& shell, const std::string& toast_id,
                                                 const std::string& deep_link) {
  CZ_INFO("Notification action received: deep_link={}", deep_link);
  // Needs the object to be owned by a shared_ptr already; otherwise shared_from_this throws.
  auto self = shared_from_this();
  auto& runtime = shell.runtime();
  if (deep_link == "start_recording") {
    handle_start_recording(shell, std::nullopt, false);
  } else if (deep_link == "stop_recording") {
    offers_->ended_toast_outstanding().store(false);
    handle_stop_recording(shell, toast_id, "stopped");
  } else if (deep_link == "continue_recording") {
    offers_->ended_toast_outstanding().store(false);
    // The lambda only calls the member coroutine, which takes its strings by value, so the
    // coroutine's frame holds its own copies. `shell` is passed by reference and has to outlive
    // the task.
    runtime.spawn_task([self, &shell, toast_id] {
      return self->log_ended_toast_answer(shell, toast_id, "kept-recording", std::nullopt);
    });
    CZ_INFO("continue_recording received - no state change; recording and tracking are unaffected");
  } else if (deep_link == "auto_start_recording") {
    runtime.spawn_task([self, &shell] { return self->auto_start(shell, std::nullopt); });
  } else if (deep_link == "auto_stop_recording") {
    offers_->ended_toast_outstanding().store(false);
    runtime.spawn_task([self, &shell, toast_id] { return self->auto_stop(shell, toast_id); });
  } else if (deep_link == "auto_start_unseen") {
    CZ_INFO("Automatic action not taken: {}", NEVER_VISIBLE);
  } else if (deep_link == "auto_stop_unseen") {
    CZ_INFO("Automatic action not taken: {}", NEVER_VISIBLE);
    runtime.spawn_task([self, &shell, toast_id] {
      return self->log_ended_toast_answer(shell, toast_id, "auto-declined", std::string(NEVER_VISIBLE));
    });
  } else if (auto app = after_prefix(deep_link, "start_recording:")) {
    CZ_INFO("User selected app from dropdown: {}", *app);
    handle_start_recording(shell, app, false);
  } else if (auto selected = after_prefix(deep_link, "auto_start_recording:")) {
    // The test before this one is anchored at the start of the word, so
    // "auto_start_recording:Notes" does not match "start_recording:" and arrives here with
    // "Notes".
    runtime.spawn_task([self, &shell, selected] { return self->auto_start(shell, selected); });
  } else {
    CZ_WARN("Unknown deep_link '{}' — ignoring", deep_link);
  }
}

void MeetingActions::handle_start_recording(shell::Shell& shell, std::optional<std::string> app_name,
                                            bool automatic) {
  bool expected = false;
  // Only the caller that flips the flag from false to true goes on. `start_watchdog` clears it
  // again, so further requests are refused until a start is claimed, a capture is live or the
  // watchdog has given up.
  if (!start_in_progress_.compare_exchange_strong(expected, true)) {
    CZ_WARN("Recording start already in progress, ignoring duplicate start request");
    return;
  }
  CZ_INFO("Notification button clicked - starting recording (using tray flow)");
  if (auto main = shell.window("main")) {
    auto visible = main->is_visible();
    // A failed visibility query counts as hidden. A countdown start shows the window but leaves
    // the focus where the user has it.
    if (!visible || !*visible) (void)main->show();
    if (!automatic) (void)main->set_focus();
  }
  if (services_.tray.set_state) services_.tray.set_state(shell, "Starting");
  offers_->suppress_detected_offers();
  auto self = shared_from_this();
  // The watchdog runs apart from `emit_and_track`, so the flag is released however early or late
  // that task ends.
  shell.runtime().spawn_task([self, &shell, app_name, automatic] {
    return self->start_watchdog(shell, app_name, automatic);
  });
  shell.runtime().spawn_task([self, &shell, app_name] { return self->emit_and_track(shell, app_name); });
}

shell::Task<void> MeetingActions::start_watchdog(shell::Shell& shell, std::optional<std::string> app_name,
                                                 bool automatic) {
  const auto& clock = offers_->services();
  const auto deadline = clock.now() + START_WATCHDOG_LIMIT;
  while (true) {
    const std::uint64_t word = clock.phase_word();
    // A start that is merely claimed already ends the watch, so the limit covers the time until
    // the claim, not until audio is captured. The phase word does not tell whose start it was; any
    // start counts.
    if (audio::session::capture_live(word) || audio::session::start_claimed(word)) break;
    // The phase is read before the clock is tested, so a recording that appears during the last
    // 250 ms sleep is still seen, even if the limit has passed meanwhile.
    if (clock.now() < deadline) {
      co_await clock.sleep(START_POLL);
      continue;
    }
    CZ_WARN("Start request produced no recording within {}s", START_WATCHDOG_LIMIT.count());
    if (services_.tray.update_menu) services_.tray.update_menu(shell);
    if (automatic) co_await show_auto_start_failed(shell, app_name.value_or(std::string(YOUR_MEETING)), "no_recording");
    break;
  }
  // Both exits of the loop lead here, after the failure notice when one was due; until then a new
  // start is refused.
  start_in_progress_.store(false);
}

// Chooses the app, arms tracking, sends the start request, then stays to take the arming back if
// no capture follows. The early returns before the arming still send the request, so a recording
// is asked for even when its end cannot be detected.
shell::Task<void> MeetingActions::emit_and_track(shell::Shell& shell, std::optional<std::string> app_name) {
  auto state = shell.state().try_get<DetectionState>();
  if (!state) {
    CZ_WARN(
        "[notify-sweep] DetectionState not yet managed when notification-start spawn ran; skipping app tracking");
    emit_start(shell, true, "state not managed");
    co_return;
  }
  const auto& clock = offers_->services();
  std::optional<DetectedApp> chosen;
  if (app_name) {
    {
      auto apps = state->current_apps;
      // The inner block ends the read lock before the fallback below, which may sleep. The app is
      // copied out under the lock, and of several with the same name the first wins.
      auto guard = co_await apps->lock.read();
      for (const auto& app : apps->value) {
        if (app.name == *app_name) {
          chosen = app;
          break;
        }
      }
    }
    if (chosen) {
      CZ_INFO("Resolved selected app '{}' from current_apps list", *app_name);
    } else {
      CZ_WARN("Selected app '{}' not found in current_apps, falling back to current_app", *app_name);
    }
  }
  // Skipped when the selected app was found. Otherwise it makes up to three reads with 100 ms
  // between them, about 200 ms in total, and the lock is dropped before each sleep.
  for (int attempt = 1; !chosen && attempt <= 3; ++attempt) {
    {
      auto current = state->current_app;
      auto guard = co_await current->lock.read();
      chosen = current->value;
    }
    if (chosen || attempt == 3) break;
    CZ_INFO("⏳ current_app not set yet, waiting... (attempt {})", attempt);
    co_await clock.sleep(std::chrono::milliseconds(100));
  }
  if (!chosen) {
    CZ_WARN("No current_app available when starting recording - meeting end detection won't work");
    CZ_WARN("   This means the meeting app stopped using mic before user clicked Start Recording");
    emit_start(shell, true, "no current_app");
    co_return;
  }
  CZ_INFO("Starting to track app: {} ({})", chosen->name, chosen->bundle_id);
  // Arming comes before the request because its generation travels in the event's payload. The
  // same number later tells this arming from a newer one.
  const std::uint64_t generation = co_await state->start_tracking(*chosen);
  emit_start(shell, generation, fmt::format("arm generation {}", generation));
  CZ_INFO("Tracking state set - is_tracking: {}", state->is_tracking->load());

  // Revocation: tracking armed for a start that never became a recording is taken back.
  const auto deadline = clock.now() + TRACKING_REVOKE_AFTER;
  // Unlike in the watchdog, a claimed start does not end this wait; only a live capture does.
  while (!audio::session::capture_live(clock.phase_word())) {
    if (clock.now() >= deadline) {
      // A start still claimed at the deadline keeps its tracking, and nobody here looks at it
      // again.
      if (audio::session::start_claimed(clock.phase_word())) co_return;
      auto tracked = state->tracked_app;
      auto guard = co_await tracked->lock.write();
      // Compared under the write lock, so the check and the reset are one step for other holders
      // of that lock. Armed as 7 and still 7, the tracking is taken back; if the counter now reads
      // 8, a later arming owns the slot and must not be wiped.
      if (state->tracking_generation->load() == generation) {
        tracked->value.reset();
        state->is_tracking->store(false);
        state->rearm_on_stop->store(false);
        CZ_WARN(
            "Recording never became active within {}s of notification Start click - revoked meeting-end tracking "
            "for {}",
            TRACKING_REVOKE_AFTER.count(), chosen->name);
      } else {
        CZ_INFO("Recording never became active for {}, but tracking was re-armed since - leaving it alone",
                chosen->name);
      }
      co_return;
    }
    co_await clock.sleep(START_POLL);
  }
}

void MeetingActions::handle_stop_recording(shell::Shell& shell, std::string toast_id, std::string answer) {
  bool expected = false;
  // `stop_task` clears this flag after the stop service has answered. A refused click returns
  // before that task exists, so its answer is not logged either.
  if (!stop_in_progress_.compare_exchange_strong(expected, true)) {
    CZ_WARN("Notification stop already in progress, ignoring duplicate click");
    return;
  }
  CZ_INFO("Notification button clicked - stopping recording");
  shell.runtime().spawn_task([self = shared_from_this(), &shell, toast_id, answer] {
    return self->stop_task(shell, toast_id, answer);
  });
}

shell::Task<void> MeetingActions::stop_task(shell::Shell& shell, std::string toast_id, std::string answer) {
  // Logged first because the line names the tracked app, and tracking ends in the next step.
  co_await log_ended_toast_answer(shell, toast_id, answer, std::nullopt);
  if (auto state = shell.state().try_get<DetectionState>()) {
    co_await state->stop_tracking();
  } else {
    CZ_WARN(
        "[notify-sweep] DetectionState not yet managed when notification-stop spawn ran; continuing without "
        "tracking-state clear");
  }
  // Runs with or without a managed state: missing tracking must not keep the recording from being
  // stopped.
  auto stopped = co_await services_.stop(shell);
  if (!stopped) {
    CZ_ERROR("Failed to stop recording from notification: {}", util::redact_paths_in_text(stopped.error()));
    // Only a countdown stop reports its failure as a usage event; a failed stop by button is just
    // logged.
    if (answer == "auto-stopped") services_.track_event("auto_record_action_failed", {{"kind", "stop"}, {"reason", "stop_failed"}});
  }
  stop_in_progress_.store(false);
}

// The order of the tests decides which reason is reported: if the app is gone and the switch is
// off, the answer is `NO_LONGER_HOLDS`. The two read failures carry `true`, which makes
// `auto_start` notify the user.
shell::Task<std::optional<MeetingActions::Decline>> MeetingActions::auto_start_decline_reason(
    shell::Shell& shell, std::optional<std::string> selected) {
  auto config = control_->read_config();
  if (!config) {
    CZ_WARN("Declining auto-start: could not read detection config: {}", config.error());
    co_return Decline{"could not read detection config", true};
  }
  auto apps = co_await control_->probe_mic_usage_now(shell);
  if (!apps) {
    CZ_WARN("Declining auto-start: mic probe failed: {}", apps.error());
    co_return Decline{"mic probe failed", true};
  }
  // Without a selection any app on the microphone is enough. With one, its name must be in the
  // probe: for apps A and B and selection C, `holds` ends false and the start is declined.
  bool holds = !apps->empty();
  if (selected) {
    holds = false;
    for (const auto& app : *apps) holds = holds || app.name == *selected;
  }
  if (!holds) co_return Decline{std::string(NO_LONGER_HOLDS)};
  if (!config->enabled || !config->auto_record_start_enabled) co_return Decline{std::string(SWITCH_OFF)};
  if (!offers_->services().ready_for_new_recording()) co_return Decline{std::string(NOT_PERMITTED)};
  co_return std::nullopt;
}

shell::Task<std::optional<MeetingActions::Decline>> MeetingActions::auto_stop_decline_reason(shell::Shell& shell) {
  auto config = control_->read_config();
  if (!config) {
    CZ_WARN("Declining auto-stop: could not read detection config: {}", config.error());
    co_return Decline{"could not read detection config", true};
  }
  auto apps = co_await control_->probe_mic_usage_now(shell);
  if (!apps) {
    CZ_WARN("Declining auto-stop: mic probe failed: {}", apps.error());
    co_return Decline{"mic probe failed", true};
  }
  std::optional<DetectedApp> tracked;
  if (auto state = shell.state().try_get<DetectionState>()) {
    auto slot = state->tracked_app;
    auto guard = co_await slot->lock.read();
    tracked = slot->value;
  }
  // The situation holds when an app is tracked and the probe no longer lists it. `holds &&` also
  // guards the dereference: with nothing tracked it is false from the start and `tracked` is never
  // read. Past the next return `tracked` has a value.
  bool holds = tracked.has_value();
  for (const auto& app : *apps) holds = holds && app.bundle_id != tracked->bundle_id;
  if (!holds) co_return Decline{std::string(NO_LONGER_HOLDS)};
  if (!config->enabled || !config->auto_record_end_enabled) co_return Decline{std::string(SWITCH_OFF)};
  if (!audio::session::capture_live(offers_->services().phase_word())) co_return Decline{std::string(NOT_PERMITTED)};
  // Keeps a countdown from stopping a recording begun for something else. An empty origin is
  // unequal to a bundle id, so a recording without a detection origin is declined too.
  if (services_.detection_origin() != tracked->bundle_id) co_return Decline{std::string(OTHER_RECORDING)};
  co_return std::nullopt;
}

shell::Task<void> MeetingActions::auto_start(shell::Shell& shell, std::optional<std::string> selected) {
  auto decline = co_await auto_start_decline_reason(shell, selected);
  if (!decline) {
    handle_start_recording(shell, selected, true);
    co_return;
  }
  CZ_INFO("[detected-toast] answer=auto-declined reason={}", decline->reason);
  // A decline for a changed situation is only logged; the user is told when the check itself could
  // not be made.
  if (decline->revalidation_failure) {
    co_await show_auto_start_failed(shell, selected.value_or(std::string(YOUR_MEETING)), "revalidation_error");
  }
}

shell::Task<void> MeetingActions::auto_stop(shell::Shell& shell, std::string toast_id) {
  auto decline = co_await auto_stop_decline_reason(shell);
  if (!decline) {
    // The word "auto-stopped" is more than log text: `stop_task` compares against it to decide on
    // the usage event.
    handle_stop_recording(shell, toast_id, "auto-stopped");
    co_return;
  }
  CZ_INFO("Auto-stop declined at fire time: {}", decline->reason);
  co_await log_ended_toast_answer(shell, toast_id, "auto-declined", decline->reason);
}

bool MeetingActions::first_terminal_answer_for(const std::string& toast_id) {
  std::lock_guard lock(answered_mutex_);
  // insert reports whether the id was new. Ids stay in the set, so a late second answer is still
  // recognised, and the mutex covers answers arriving from different tasks.
  return answered_.insert(toast_id).second;
}

shell::Task<void> MeetingActions::log_ended_toast_answer(shell::Shell& shell, std::string toast_id,
                                                         std::string answer, std::optional<std::string> reason) {
  // The id is claimed before the first wait, so two tasks for one toast cannot both log. After
  // "auto_stop_unseen" a later "stop_recording" still stops the recording but adds no line.
  if (!first_terminal_answer_for(toast_id)) co_return;
  std::string name = "unknown";
  if (auto state = shell.state().try_get<DetectionState>()) {
    auto slot = state->tracked_app;
    auto guard = co_await slot->lock.read();
    if (slot->value) name = slot->value->name;
  }
  if (reason) {
    CZ_INFO("[ended-toast] answer={} app={} reason={}", answer, name, *reason);
  } else {
    CZ_INFO("[ended-toast] answer={} app={}", answer, name);
  }
}

shell::Task<void> MeetingActions::show_auto_start_failed(shell::Shell& shell, std::string app_label,
                                                         std::string reason_code) {
  // Sent before the manager is looked up, so the failure is counted even when no notice can be
  // shown.
  services_.track_event("auto_record_action_failed", {{"kind", "start"}, {"reason", reason_code}});
  auto notification = notifications::Notification::auto_start_failed(app_label);
  auto slot = shell.state().try_get<notifications::NotificationManagerState>();
  if (!slot) {
    CZ_WARN("NotificationManagerState not managed; automatic-start failure went unreported");
    co_return;
  }
  // The guard lives until the coroutine ends, so a writer of the slot waits until the notification
  // call has returned.
  auto guard = co_await slot->lock.read();
  if (!slot->manager) {
    CZ_WARN("Notification manager not initialized; automatic-start failure went unreported");
    co_return;
  }
  if (auto shown = co_await slot->manager->show_notification(std::move(notification)); !shown) {
    CZ_ERROR("Failed to show automatic-start failure notification: {}", shown.error());
  }
}

}  // namespace corvane::detection
