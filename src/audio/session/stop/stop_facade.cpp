#include "audio/session/stop/stop_facade.h"

#include <mutex>

#include "audio/common/metrics_clock.h"
#include "audio/session/facade.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/time_format.h"

namespace corvane::audio::session {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::session::stop";

bool silent_origin(Origin origin) {
  return origin == Origin::MainWindow || origin == Origin::Sidebar || origin == Origin::DeepLink;
}

// Calling an empty std::function throws std::bad_function_call, so the test lets a facade without
// analytics refuse stops as usual.
void noop_analytics(const std::function<void(std::string_view)>& track, std::string_view reason) {
  if (track) track(reason);
}

// Guards the g_facade pointer only, not the facade: callers copy the shared_ptr under the lock and
// use it after unlocking.
std::mutex g_services_mutex;
std::shared_ptr<StopFacade> g_facade;

}  // namespace

std::string_view no_op_reason_text(NoOpReason reason) {
  switch (reason) {
    case NoOpReason::AlreadyStopping: return "already_stopping";
    case NoOpReason::NotRecording: return "not_recording";
    case NoOpReason::StartInProgress: return "start_in_progress";
  }
  // Reached only for a value outside the three enumerators.
  return "not_recording";
}

util::OrderedJson to_json(const StopOutcome& outcome) {
  util::OrderedJson out = util::OrderedJson::object();
  if (outcome.kind == StopOutcome::Kind::Stopped) {
    out["outcome"] = "stopped";
  } else {
    out["outcome"] = "no_op";
    out["reason"] = std::string(no_op_reason_text(outcome.reason));
  }
  return out;
}

StopRecordingOptions completion_options(bool focus_main_window) {
  return StopRecordingOptions{std::string("recording-stop-complete"), util::OrderedJson(true), focus_main_window};
}

void StopRelease::release() {
  // The pointer is cleared before submitting, so a later call, or the destructor after an explicit
  // release, finds null and submits nothing. A moved-from guard is null in the same way.
  if (auto* owner = std::exchange(owner_, nullptr)) owner->submit(command::StopFinished{}, std::chrono::steady_clock::now());
}

StopFacade::StopFacade(SessionOwner& owner, StopServices services, stop_phase::StopPhases& phases)
    : owner_(owner), services_(std::move(services)), phases_(phases) {}

Instant StopFacade::steady_now() const {
  return services_.steady_now ? services_.steady_now() : std::chrono::steady_clock::now();
}

std::filesystem::path StopFacade::save_path(shell::Shell& shell) const {
  auto dir = shell.app_data_dir();
  if (!dir) {
    // Nothing writes to this path; a stop must never fail for want of it.
    CZ_WARN("Failed to get app data dir: {}; stopping without a save path", dir.error());
    return {};
  }
  auto wall = services_.wall_now ? services_.wall_now() : std::chrono::system_clock::now();
  // system_clock's tick differs between platforms, so the time is brought to nanoseconds first. A
  // local time of 14:07:09 ends the name in T14-07-09.wav; colons are not allowed in Windows file
  // names.
  auto when = std::chrono::time_point_cast<std::chrono::nanoseconds>(wall);
  auto path = *dir / fmt::format("recording-{}.wav", util::format_time(when, "%Y-%m-%dT%H-%M-%S", util::TimeZone::Local));
  CZ_INFO("Generated save path: {}", util::redact_path(path));
  return path;
}

shell::Task<util::Result<StopOutcome>> StopFacade::stop_body(shell::Shell& shell, Origin origin,
                                                             const StopRecordingOptions& options) {
  std::filesystem::path path = save_path(shell);
  // This runs before the verdict, so a stop that is then refused brings the window forward too. A
  // missing window or a failed focus does not hold up the stop.
  if (options.focus_main_window) {
    if (auto window = shell.window("main")) {
      if (auto focused = window->set_focus(); focused) {
        CZ_INFO("Main window focused");
      } else {
        CZ_WARN("Failed to focus main window: {}", focused.error());
      }
    }
  }

  StopOutcome outcome;
  // A start call still waiting to submit Start leaves the owner at rest; its stop is a stop during the start.
  Verdict verdict = Verdict::StartPending;
  // With a start call pending no Stop is submitted, and the preset verdict leads to the same
  // refusal as a StartPending from the owner.
  if (!owner_.start_call_pending()) verdict = owner_.submit(command::Stop{origin}, steady_now()).verdict;
  if (verdict == Verdict::StopInFlight) {
    CZ_INFO("A stop is already in flight; ignoring this duplicate stop request ({})", origin_name(origin));
    noop_analytics(services_.track_noop_stop, "already_stopping");
    outcome = StopOutcome::no_op(NoOpReason::AlreadyStopping);
  } else if (verdict == Verdict::StartPending) {
    CZ_INFO("A Start is still in progress; refusing this Stop ({})", origin_name(origin));
    noop_analytics(services_.track_noop_stop, "start_in_progress");
    outcome = StopOutcome::no_op(NoOpReason::StartInProgress);
  } else {
    CZ_INFO("Calling stop_recording command...");
    util::Result<StopOutcome> sequence = util::fail("The stop sequence is not available");
    if (services_.stop_sequence) {
      auto pending = services_.stop_sequence(shell, std::move(path));
      sequence = co_await std::move(pending);
    } else {
      StopRelease release(owner_);
      auto pending = stop_when_not_recording(owner_, std::move(release), services_.track_noop_stop);
      sequence = co_await std::move(pending);
    }
    // Returning here skips the completion event and the StopComplete mark; stop() turns the error
    // into the recording-stop-failed event.
    if (!sequence) co_return util::fail(fmt::format("Failed to stop recording: {}", sequence.error()));
    outcome = *sequence;
  }

  // Handles a no-op from either source: a refusal by the verdict above, or a sequence that ran and
  // found nothing to stop.
  if (outcome.kind == StopOutcome::Kind::NoOp) {
    if (outcome.reason == NoOpReason::AlreadyStopping) {
      CZ_INFO("Stop was a no-op ({}); a real stop owns the latch, emitting nothing", no_op_reason_text(outcome.reason));
    } else {
      CZ_INFO("Stop was a no-op ({}); emitting recording-stop-noop (no save)", no_op_reason_text(outcome.reason));
      if (auto sent = shell.emit("recording-stop-noop", util::OrderedJson(true)); !sent) {
        CZ_ERROR("Failed to emit recording-stop-noop event: {}", sent.error());
      }
    }
  } else {
    // Without an event name there is neither a wait nor an event, but StopComplete is still
    // marked.
    if (options.event_name) {
      if (services_.wait) {
        auto pending = services_.wait(COMPLETION_EVENT_DELAY);
        co_await std::move(pending);
      } else {
        co_await shell::sleep_for(COMPLETION_EVENT_DELAY);
      }
      const util::OrderedJson payload = options.event_payload.value_or(util::OrderedJson(true));
      if (auto sent = shell.emit(*options.event_name, payload); sent) {
        CZ_INFO("Emitted {} event", *options.event_name);
      } else {
        CZ_ERROR("Failed to emit {} event: {}", *options.event_name, sent.error());
      }
    }
    phases_.mark(stop_phase::StopComplete, common::metrics_now_ms());
  }
  CZ_INFO("Recording stop handler finished");
  co_return outcome;
}

shell::Task<util::Result<StopOutcome>> StopFacade::stop(shell::Shell& shell, Origin origin,
                                                        StopRecordingOptions options) {
  CZ_INFO("Stopping recording through the session owner ({})", origin_name(origin));
  // Sent before the owner is asked, so a request that ends as a no-op or a failure has been
  // announced too.
  if (!silent_origin(origin)) {
    if (auto sent = shell.emit("recording-stop-initiated", util::OrderedJson(true)); !sent) {
      CZ_ERROR("Failed to emit recording-stop-initiated event: {}", sent.error());
    }
  }
  // stop_body() keeps a reference to options. They are this coroutine's own parameter, so they
  // stay alive in its frame until the awaited body ends.
  auto pending = stop_body(shell, origin, options);
  auto body = co_await std::move(pending);
  if (!body) {
    // Read after the failure, because a sequence may already have released the capture before it
    // failed.
    const bool still_recording = capture_live(owner_.phase_word());
    util::OrderedJson failed = util::OrderedJson::object();
    failed["message"] = body.error();
    failed["still_recording"] = still_recording;
    if (auto sent = shell.emit("recording-stop-failed", failed); sent) {
      CZ_INFO("Emitted recording-stop-failed event (still_recording={})", still_recording);
    } else {
      CZ_ERROR("Failed to emit recording-stop-failed event: {}", sent.error());
    }
    if (!still_recording) co_await ended(shell);
    co_return util::fail(std::move(body.error()));
  }
  // AlreadyStopping is left out because the running stop makes this call itself, and
  // StartInProgress because a recording is still coming up. The reason counts only for a NoOp;
  // Stopped has already satisfied the first test.
  const bool gone = body->kind == StopOutcome::Kind::Stopped || body->reason == NoOpReason::NotRecording;
  if (gone) co_await ended(shell);
  co_return *body;
}

shell::Task<void> StopFacade::ended(shell::Shell& shell) {
  if (!services_.recording_ended) co_return;
  auto pending = services_.recording_ended(shell);
  co_await std::move(pending);
}

shell::Task<void> StopFacade::reissue_auto_stop(shell::Shell& shell) {
  CZ_INFO("[SESSION_OWNER] re-issuing the auto-stop refused while the recording was starting");
  StopRecordingOptions options = completion_options(true);
  auto pending = stop(shell, Origin::Detection, std::move(options));
  auto result = co_await std::move(pending);
  // There is no caller to answer, so the error is only logged; stop() has by then tried to emit
  // recording-stop-failed.
  if (!result) CZ_ERROR("[SESSION_OWNER] the re-issued auto-stop failed: {}", result.error());
}

shell::Task<util::Result<util::OrderedJson>> StopFacade::stop_recording_command(shell::Shell& shell) {
  CZ_INFO("Attempting to stop recording...");
  // This preset is the reply when nothing is running: stop() is then not called, so no stop event
  // is emitted and recording_ended does not run.
  util::Result<StopOutcome> result = StopOutcome::no_op(NoOpReason::NotRecording);
  // The pending start call is tested as well because the owner still looks at rest then. stop()
  // answers StartInProgress, where the preset would claim that nothing was recording.
  if (phase_is_busy(owner_.phase_at(steady_now())) || owner_.start_call_pending()) {
    StopRecordingOptions options;
    auto pending = stop(shell, Origin::MainWindow, std::move(options));
    result = co_await std::move(pending);
  } else {
    CZ_INFO("Recording is already stopped");
  }
  if (services_.update_tray_menu) {
    // The function is copied so that the spawned refresh does not depend on this facade; the shell
    // is captured by reference and must outlive it. Placed before the result check, the refresh
    // also follows failures and no-ops.
    auto refresh = services_.update_tray_menu;
    shell.runtime().spawn([refresh, &shell] { refresh(shell); });
  }
  if (!result) {
    CZ_ERROR("Failed to stop audio recording: {}", result.error());
    co_return util::fail(std::move(result.error()));
  }
  if (result->kind == StopOutcome::Kind::Stopped) {
    if (services_.show_recording_stopped_notification) {
      auto showing = services_.show_recording_stopped_notification(shell);
      // A failed notification is only logged, since the recording has stopped and the reply must
      // still say so.
      if (auto shown = co_await std::move(showing); shown) {
        CZ_INFO("Successfully showed recording stopped notification");
      } else {
        CZ_ERROR("Failed to show recording stopped notification: {}", shown.error());
      }
    }
  } else {
    CZ_INFO("Stop was a no-op ({}); skipping the stopped-side effects", no_op_reason_text(result->reason));
  }
  co_return to_json(*result);
}

shell::Task<util::Result<StopOutcome>> stop_when_not_recording(SessionOwner& owner, StopRelease release,
                                                               const std::function<void(std::string_view)>& track_noop_stop) {
  // Without a real sequence, live capture cannot be ended here, so this reports an error instead
  // of a no-op that would claim nothing was recording.
  if (capture_live(owner.phase_word())) {
    co_return util::fail("The stop sequence is not available");
  }
  CZ_INFO("Recording was not active");
  owner.cells().bind_detection_origin(std::nullopt);
  noop_analytics(track_noop_stop, "not_recording");
  // Releasing here submits StopFinished before the caller resumes, instead of whenever the frame
  // holding the guard is destroyed.
  release.release();
  co_return StopOutcome::no_op(NoOpReason::NotRecording);
}

void install_stop_services(StopServices services) {
  // Built before the lock is taken, so the mutex covers only the pointer swap. A stop that already
  // holds the previous facade finishes with the previous services.
  auto facade = std::make_shared<StopFacade>(owner(), std::move(services));
  std::lock_guard lock(g_services_mutex);
  g_facade = std::move(facade);
}

std::shared_ptr<StopFacade> stop_facade() {
  std::lock_guard lock(g_services_mutex);
  if (!g_facade) g_facade = std::make_shared<StopFacade>(owner(), StopServices{});
  return g_facade;
}

shell::CommandEntry stop_recording_command() {
  return shell::command(
      "stop_recording", shell::CommandMode::Task, 6,
      [](std::reference_wrapper<shell::Shell> shell, util::OrderedJson) -> shell::Task<util::Result<util::OrderedJson>> {
        // The local shared_ptr keeps this facade alive across the co_await, even if
        // install_stop_services replaces the global one meanwhile.
        auto facade = stop_facade();
        auto pending = facade->stop_recording_command(shell.get());
        auto reply = co_await std::move(pending);
        co_return reply;
      },
      shell::AppParam{}, shell::Arg<util::OrderedJson>{"args"});
}

}  // namespace corvane::audio::session
