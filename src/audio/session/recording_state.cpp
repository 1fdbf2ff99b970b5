/*
 * Turns commands, capture errors and power events into a single answer about whether the recording
 * goes on. Start and stop move the run flag, times, sender and devices together; pause and sleep
 * bookkeeping sits on top, with a sleep borrowing the ordinary pause. A track failure is judged
 * under the supervisors lock, then published, acted on and reported with that lock released,
 * because the callbacks and stop_recording take locks of their own. If both tracks have failed but
 * audio was still arriving, the verdict is left to a later check on another thread. The functions
 * near the end reach the state through the manager slot.
 */
#include "audio/session/recording_state.h"

#include <thread>

#include "audio/common/metrics_clock.h"
#include "audio/session/facade.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace corvane::audio::session {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::recording_state";

constexpr std::size_t POOL_BUFFERS = 16;
constexpr std::size_t POOL_BUFFER_SAMPLES = 16000;

// Members are filled one by one, so a caller may replace the sleep alone and keep real clocks.
// Afterwards no member is empty, which is why the rest of the code calls them without a check;
// calling an empty std::function would throw.
StateClock fill_clock(StateClock clock) {
  if (!clock.mono) clock.mono = [] { return std::chrono::steady_clock::now(); };
  if (!clock.wall) clock.wall = [] { return std::chrono::system_clock::now(); };
  if (!clock.metrics_ms) clock.metrics_ms = [] { return static_cast<std::uint64_t>(common::metrics_now_ms()); };
  if (!clock.sleep) clock.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!clock.spawn_recheck) {
    clock.spawn_recheck = [](std::function<void()> run) {
      return util::spawn_detached_thread("track-stall-recheck", std::move(run));
    };
  }
  return clock;
}

double to_seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

Track other(Track track) { return track == Track::Mic ? Track::System : Track::Mic; }
}  // namespace

RecordingState::RecordingState(StateClock clock)
    : clock_(fill_clock(std::move(clock))),
      buffer_pool_(capture::AudioBufferPool::create(POOL_BUFFERS, POOL_BUFFER_SAMPLES)) {}

// The constructor is private, so std::make_shared cannot be used here. self_ is a weak handle
// because a shared one would keep the state alive forever; report_track_error passes it on so that
// the re-check can take a shared handle.
std::shared_ptr<RecordingState> RecordingState::create(StateClock clock) {
  std::shared_ptr<RecordingState> state(new RecordingState(std::move(clock)));
  state->self_ = state;
  return state;
}

// Raised to at least 1 because 0 in last_delivery_ms means "never delivered": a wake at clock 0
// would otherwise erase a track's delivery history.
std::uint64_t RecordingState::metrics_now() const { return std::max<std::uint64_t>(clock_.metrics_ms(), 1); }

double RecordingState::seconds_since(std::chrono::steady_clock::time_point since) const {
  return to_seconds(clock_.mono() - since);
}

// ---- Lifecycle ------------------------------------------------------------------------------------------------

void RecordingState::reset_track_history() {
  session_error_reported_.store(false);
  pipeline_lost_.store(false);
  {
    std::lock_guard lock(supervisors_mutex_);
    supervisors_ = TrackSupervisors{};
  }
  mic_activity_.clear();
  system_activity_.clear();
}

// Also wipes what an earlier run left in this object: supervisors, once-only report flags,
// delivery times, last error and sleep marks.
void RecordingState::start_recording() {
  truth_feed_.reset();
  is_recording_.store(true);
  {
    std::lock_guard lock(start_mutex_);
    start_time_ = clock_.mono();
  }
  {
    std::lock_guard lock(started_mono_mutex_);
    started_mono_ms_ = metrics_now();
  }
  {
    // A leftover pair would make freeze_active_duration return early, and the stop would then
    // answer with the earlier recording's durations.
    std::lock_guard lock(frozen_mutex_);
    frozen_durations_.reset();
  }
  reset_track_history();
  first_audio_.reset();
  {
    std::lock_guard lock(last_error_mutex_);
    last_error_.reset();
  }
  clear_sleep();
}

// The freeze comes first because it reads is_paused_ and pause_start_time_, which the next steps
// clear. With 60 s elapsed and a pause running since second 50 it stores 50 active and 10 paused;
// after the clearing it would store 60 and 0.
void RecordingState::stop_recording() {
  freeze_active_duration();
  // From here on report_track_error ignores track errors, so a stream that breaks while it is
  // being shut down cannot start a restart or a second stop.
  is_recording_.store(false);
  is_paused_.store(false);
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_time_.reset();
  }
  // The sender is swapped into a local so that its destructor runs after sender_mutex_ is
  // released. The explicit reset below destroys it before the devices are let go, not at the end
  // of the function.
  std::optional<AudioChunkSender> dropped;
  {
    std::lock_guard lock(sender_mutex_);
    dropped.swap(audio_sender_);
  }
  dropped.reset();
  set_microphone_device(nullptr);
  set_system_device(nullptr);
  truth_feed_.close();
  first_audio_.reset();
  clear_sleep();
  CZ_INFO("Recording stopped, device references cleared");
}

void RecordingState::cleanup() {
  stop_recording();
  set_microphone_device(nullptr);
  set_system_device(nullptr);
  set_audio_sender(std::nullopt);
  {
    std::lock_guard lock(last_error_mutex_);
    last_error_.reset();
  }
  // Each setter waits for a callback that is running, so after these two calls neither old
  // callback is running or can be started again. For the same reason cleanup must not be called
  // from inside one of them: the mutexes are not recursive.
  set_error_callback(nullptr);
  set_track_status_callback(nullptr);
  {
    std::lock_guard lock(stats_mutex_);
    stats_ = RecordingStats{};
  }
  {
    std::lock_guard lock(start_mutex_);
    start_time_.reset();
  }
  {
    std::lock_guard lock(started_mono_mutex_);
    started_mono_ms_.reset();
  }
  {
    std::lock_guard lock(frozen_mutex_);
    frozen_durations_.reset();
  }
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_time_.reset();
  }
  {
    std::lock_guard lock(total_pause_mutex_);
    total_pause_duration_ = {};
  }
  {
    std::lock_guard lock(snapshot_mutex_);
    settings_snapshot_.reset();
  }
  track_restart.store(true);
  mixer_sample_clock.store(true);
  reset_track_history();
  buffer_pool_->clear();
}

util::Result<void> RecordingState::pause_recording() {
  if (!is_recording_.load()) return util::fail("Cannot pause when not recording");
  // The exchange tests and sets in one step, so of two simultaneous pauses one succeeds and the
  // other gets the error. The start time follows a moment later; until then
  // get_current_pause_duration answers none.
  if (is_paused_.exchange(true)) return util::fail("Recording is already paused");
  {
    std::lock_guard lock(pause_start_mutex_);
    pause_start_time_ = clock_.mono();
  }
  CZ_INFO("Recording paused");
  return {};
}

util::Result<void> RecordingState::resume_recording() {
  if (!is_recording_.load()) return util::fail("Cannot resume when not recording");
  if (!is_paused_.load()) return util::fail("Recording is not paused");
  {
    // Taking the start time out and adding the pause to the total happen under one hold of
    // pause_start_mutex_. freeze_active_duration takes the same two locks in the same order, so it
    // sees this pause either as running or as finished, never as both or neither.
    std::lock_guard lock(pause_start_mutex_);
    if (auto started = std::exchange(pause_start_time_, std::nullopt)) {
      const auto paused = clock_.mono() - *started;
      {
        std::lock_guard total(total_pause_mutex_);
        total_pause_duration_ += paused;
      }
      CZ_INFO("Recording resumed after pause of {:.2f}s", to_seconds(paused));
    }
  }
  is_paused_.store(false);
  // Without the wake steps asleep_ would stay set and later track errors would go on being
  // deferred. is_paused_ is already false here, so the discarded report could not say "still
  // paused".
  if (asleep_.load()) {
    CZ_INFO("[POWER] resumed by the user while asleep: running the wake steps");
    (void)leave_sleep(clock_.wall());
  }
  return {};
}

SleepEntry RecordingState::enter_sleep(std::chrono::system_clock::time_point at) {
  if (!is_recording_.load()) return SleepEntry::NotRecording;
  if (!sleep_pause.load()) return SleepEntry::Off;
  if (asleep_.exchange(true)) return SleepEntry::AlreadyAsleep;
  {
    std::lock_guard lock(sleep_mutex_);
    sleep_entered_at_ = at;
  }
  // A pause that succeeds belongs to the sleep, and paused_by_sleep_ records that for the wake. If
  // the user had already paused, pause_recording fails, the flag stays false and the wake does not
  // present the user's pause as its own.
  if (pause_recording()) {
    paused_by_sleep_.store(true);
    return SleepEntry::Paused;
  }
  return SleepEntry::KeptUserPause;
}

// Ends the sleep once: when the user's resume and the system's wake both call it, the later one
// finds asleep_ cleared and gets none. It does not lift the pause; it tells the caller through
// still_paused.
std::optional<WakeReport> RecordingState::leave_sleep(std::chrono::system_clock::time_point now) {
  std::optional<AudioError> deferred[2];
  {
    // report_track_error tests asleep_ under this same lock. An error is therefore either stored
    // before this block collects it or handled normally afterwards, and none is left behind in
    // deferred_error.
    std::lock_guard lock(supervisors_mutex_);
    if (!asleep_.load()) return std::nullopt;
    const std::uint64_t wake_ms = metrics_now();
    for (Track track : {Track::Mic, Track::System}) {
      auto& supervisor = supervisors_.of(track);
      supervisor.budget.clear();
      deferred[static_cast<int>(track)] = std::exchange(supervisor.deferred_error, std::nullopt);
      auto& activity = track_activity(track);
      activity.last_host_time.store(0);
      // Restarts the freshness window at the wake. A last delivery at 10000 ms with a wake at
      // 500000 would look 490000 ms old; set to 500000, it counts as recent through 502999. A
      // track that never delivered keeps its 0 and gains no such grace.
      if (activity.last_delivery_ms.load() != 0) activity.last_delivery_ms.store(wake_ms);
    }
    // Counted before asleep_ is cleared, so a thread that sees the sleep ended also sees the new
    // count.
    wake_count_.fetch_add(1);
    asleep_.store(false);
  }
  WakeReport report;
  // The exchange stands on the left so that the mark is cleared even when the recording is no
  // longer paused.
  report.still_paused = paused_by_sleep_.exchange(false) && is_paused_.load();
  std::optional<std::chrono::system_clock::time_point> entered;
  {
    std::lock_guard lock(sleep_mutex_);
    entered = std::exchange(sleep_entered_at_, std::nullopt);
  }
  // The wall clock can be set back during a sleep; slept then stays 0 instead of going negative.
  if (entered && now > *entered) report.slept = now - *entered;
  for (Track track : {Track::Mic, Track::System}) {
    auto error = deferred[static_cast<int>(track)];
    if (!error) continue;
    // Runs after the lock is released and asleep_ is false; otherwise the call would deadlock or
    // defer the error again. An open timeout is passed on as StreamFailed because
    // report_track_error never lets a pending restart absorb a timeout, while it does absorb a
    // StreamFailed.
    report_track_error(track, *error == AudioError::StreamOpenTimedOut ? AudioError::StreamFailed : *error);
    report.failed_tracks.push_back(track);
  }
  return report;
}

// Drops the marks without the wake steps: no wake is counted and no deferred error is reported.
// Start and cleanup discard deferred errors through reset_track_history.
void RecordingState::clear_sleep() {
  asleep_.store(false);
  paused_by_sleep_.store(false);
  std::lock_guard lock(sleep_mutex_);
  sleep_entered_at_.reset();
}

// ---- Audio and devices ----------------------------------------------------------------------------------------

void RecordingState::set_audio_sender(std::optional<AudioChunkSender> sender) {
  // Declared outside the locked block, so the old sender is destroyed after sender_mutex_ is free.
  std::optional<AudioChunkSender> old;
  {
    std::lock_guard lock(sender_mutex_);
    old = std::exchange(audio_sender_, std::move(sender));
  }
}

// Called for each chunk. The pause test comes first, so a paused recording answers success even
// without a sender. The statistics count a chunk after its send succeeded; dropped and failed
// chunks leave them alone.
util::Result<void> RecordingState::send_audio_chunk(AudioChunk chunk) {
  if (is_paused_.load()) return {};
  std::lock_guard lock(sender_mutex_);
  if (!audio_sender_) return util::fail("Audio pipeline not ready - no sender available");
  if (!audio_sender_->send(std::move(chunk))) return util::fail("Failed to send audio chunk");
  const auto now = clock_.mono();
  std::lock_guard stats(stats_mutex_);
  stats_.chunks_sent += 1;
  stats_.last_chunk_at = now;
  return {};
}

std::size_t RecordingState::chunk_queue_depth() const {
  std::lock_guard lock(sender_mutex_);
  return audio_sender_ ? audio_sender_->depth() : 0;
}

// The caller gets its own shared handle, so the device object stays valid for it even if a stop
// clears the member meanwhile.
std::shared_ptr<const devices::AudioDevice> RecordingState::get_microphone_device() const {
  std::lock_guard lock(mic_device_mutex_);
  return microphone_device_;
}
std::shared_ptr<const devices::AudioDevice> RecordingState::get_system_device() const {
  std::lock_guard lock(system_device_mutex_);
  return system_device_;
}
void RecordingState::set_microphone_device(std::shared_ptr<const devices::AudioDevice> device) {
  std::lock_guard lock(mic_device_mutex_);
  microphone_device_ = std::move(device);
}
void RecordingState::set_system_device(std::shared_ptr<const devices::AudioDevice> device) {
  std::lock_guard lock(system_device_mutex_);
  system_device_ = std::move(device);
}
std::optional<RecordingSettingsSnapshot> RecordingState::get_settings_snapshot() const {
  std::lock_guard lock(snapshot_mutex_);
  return settings_snapshot_;
}
void RecordingState::set_settings_snapshot(RecordingSettingsSnapshot snapshot) {
  std::lock_guard lock(snapshot_mutex_);
  settings_snapshot_ = std::move(snapshot);
}
RecordingStats RecordingState::get_stats() const {
  std::lock_guard lock(stats_mutex_);
  return stats_;
}

// ---- Durations ------------------------------------------------------------------------------------------------

std::optional<double> RecordingState::get_recording_duration() const {
  // Pauses are included, and the value keeps growing after a stop because start_time_ stays until
  // cleanup. The fixed figures of a stopped recording come from active_duration_at_stop.
  std::lock_guard lock(start_mutex_);
  if (!start_time_) return std::nullopt;
  return seconds_since(*start_time_);
}

double RecordingState::get_total_pause_duration() const {
  std::lock_guard lock(total_pause_mutex_);
  return to_seconds(total_pause_duration_);
}

std::optional<double> RecordingState::get_current_pause_duration() const {
  if (!is_paused_.load()) return std::nullopt;
  std::lock_guard lock(pause_start_mutex_);
  if (!pause_start_time_) return std::nullopt;
  return seconds_since(*pause_start_time_);
}

double RecordingState::running_pause_s() const { return get_current_pause_duration().value_or(0.0); }

// With 100 s since the start, 15 s of finished pauses and a pause running for 5 s, the answer is
// 80. start_mutex_ is held while the pause locks are taken in turn, so code holding a pause lock
// must not take start_mutex_.
std::optional<double> RecordingState::get_active_recording_duration() const {
  std::lock_guard lock(start_mutex_);
  if (!start_time_) return std::nullopt;
  return seconds_since(*start_time_) - get_total_pause_duration() - running_pause_s();
}

void RecordingState::freeze_active_duration() {
  std::lock_guard lock(frozen_mutex_);
  // The first stored pair wins, so the second stop inside cleanup does not stretch the durations.
  // Without a start time nothing is stored and a later call can still fill it.
  if (frozen_durations_) return;
  std::optional<double> elapsed;
  {
    std::lock_guard start(start_mutex_);
    if (start_time_) elapsed = seconds_since(*start_time_);
  }
  if (!elapsed) return;
  double paused = 0.0;
  {
    // Adds the running pause to the finished ones: 60 s elapsed, 10 s finished and 5 s running
    // give 15 paused and 45 active.
    std::lock_guard pause(pause_start_mutex_);
    if (is_paused_.load() && pause_start_time_) paused += seconds_since(*pause_start_time_);
    std::lock_guard total(total_pause_mutex_);
    paused += to_seconds(total_pause_duration_);
  }
  frozen_durations_ = std::make_pair(*elapsed - paused, paused);
}

std::optional<std::pair<double, double>> RecordingState::active_duration_at_stop() const {
  std::lock_guard lock(frozen_mutex_);
  return frozen_durations_;
}

std::optional<std::uint64_t> RecordingState::started_mono_ms() const {
  std::lock_guard lock(started_mono_mutex_);
  return started_mono_ms_;
}

// ---- Tracks and errors ----------------------------------------------------------------------------------------

std::pair<std::uint32_t, std::uint32_t> RecordingState::track_state(Track track) const {
  std::lock_guard lock(supervisors_mutex_);
  const TrackSupervisor& supervisor = track == Track::Mic ? supervisors_.mic : supervisors_.system;
  return {static_cast<std::uint32_t>(supervisor.state), supervisor.attempt};
}

bool RecordingState::track_restart_pending(Track track) const {
  std::lock_guard lock(supervisors_mutex_);
  const TrackSupervisor& supervisor = track == Track::Mic ? supervisors_.mic : supervisors_.system;
  return supervisor.state == SupervisorState::Restarting && supervisor.restart_pending;
}

// Both states are read under one lock, so they belong to the same moment. Failed supervisors do
// not prove silence, since a stream may still deliver; callers combine this with
// delivers_recently.
bool RecordingState::has_fatal_error() const {
  std::lock_guard lock(supervisors_mutex_);
  return supervisors_.mic.state == SupervisorState::Failed && supervisors_.system.state == SupervisorState::Failed;
}

bool RecordingState::delivers_recently(Track track, std::uint64_t now) const {
  const TrackActivity& activity = track == Track::Mic ? mic_activity_ : system_activity_;
  const std::uint64_t last = activity.last_delivery_ms.load();
  // A capture thread may store a delivery after the caller read now; the comparison then gives age
  // 0 instead of an unsigned wrap to a huge age. With last at 5000, 7999 still counts as recent
  // and 8000 does not.
  return last != 0 && (now > last ? now - last : 0) < DELIVERY_FRESH_MS;
}

void RecordingState::report_track_error(Track track, AudioError error) {
  const auto name = track_text(track);
  if (!is_recording_.load()) {
    CZ_DEBUG("[TRACK] {} error after Stop ignored: {}", name, debug_name(error));
    return;
  }
  std::optional<TrackStatus> status;
  bool first = false;
  bool both_failed = false;
  bool stop_now = false;
  {
    std::unique_lock lock(supervisors_mutex_);
    auto& supervisor = supervisors_.of(track);
    if (asleep_.load()) {
      CZ_INFO("[POWER] {} error while asleep, deferred to the wake: {}", name, debug_name(error));
      // One error is kept per track. A later one replaces it, except that a stored
      // PermissionDenied stays, so the wake reports the refusal and not a follow-up error.
      if (supervisor.deferred_error != AudioError::PermissionDenied) supervisor.deferred_error = error;
      return;
    }
    // With restarts switched off the supervisor keeps its state and the recording goes on. The
    // lock is released by hand before the report, because the error callback may call back into
    // methods that take it.
    if (!track_restart.load()) {
      CZ_WARN("[TRACK] {} error reason={} (track_restart off: logged only)", name, debug_name(error));
      first = !std::exchange(supervisor.error_reported, true);
      lock.unlock();
      finish_report(error, ErrorOutcome{std::nullopt, false, first, track});
      return;
    }
    // One broken stream can raise several errors. While an admitted restart has not begun its
    // reopen, further errors are absorbed and use up no attempt. A refused permission or an open
    // timeout goes to on_failure regardless.
    const bool covered = supervisor.state == SupervisorState::Restarting && supervisor.restart_pending &&
                         error != AudioError::PermissionDenied && error != AudioError::StreamOpenTimedOut;
    if (!covered) status = supervisor.on_failure(error, clock_.mono());
    const bool other_delivers = delivers_recently(other(track), metrics_now());
    first = !std::exchange(supervisor.error_reported, true);
    // Requires that this very call moved its track to Failed, so the stop is decided by the error
    // that fails the last track and not by later repeats.
    both_failed = status && status->state == TrackStatusState::Failed &&
                  supervisors_.mic.state == SupervisorState::Failed &&
                  supervisors_.system.state == SupervisorState::Failed;
    // Looks at the other track alone: the failing one may have delivered just before it broke,
    // which says nothing about the audio still to come.
    stop_now = both_failed && !other_delivers;
  }
  if (!status) {
    CZ_DEBUG("Audio error on the {} track, already failed or waiting for its reopen: {}", name, debug_name(error));
    return;
  }
  // The order seen from outside is track status, then stop, then error report. When the error
  // callback learns of a stop, the durations are already frozen and is_recording is false.
  publish_track_status(*status);
  if (stop_now) {
    CZ_ERROR("[TRACK] both tracks failed, stopping recording");
    stop_recording();
  } else if (both_failed) {
    recheck_after_stall(self_, track, error);
  }
  finish_report(error, ErrorOutcome{status, stop_now, first, track});
}

void RecordingState::recheck_after_stall(const std::weak_ptr<RecordingState>& weak, Track track, AudioError error) {
  auto state = weak.lock();
  if (!state) {
    CZ_WARN("[TRACK] both tracks failed; no re-check (state not shared)");
    return;
  }
  // The lambda holds a shared handle, so the state outlives the manager's release of it while the
  // detached thread waits.
  auto started = state->clock_.spawn_recheck([state, track, error] { run_stall_recheck(state, track, error); });
  if (!started) CZ_WARN("[TRACK] both tracks failed; re-check not started: {}", started.error());
}

// The first wait equals the freshness window, so a delivery made before the failure no longer
// counts. With the last delivery at 10000 ms and the failure at 10100, the check at 13100 sees an
// age of 3100 and stops.
void RecordingState::run_stall_recheck(const std::shared_ptr<RecordingState>& state, Track track, AudioError error) {
  const auto& sleep = state->clock_.sleep;
  sleep(RECHECK_DELAY);
  // A sleeping machine delivers nothing, so the verdict waits for the wake. leave_sleep then sets
  // the delivery times to the wake moment, and the extra 3250 ms outlasts that 3000 ms grace; a
  // shorter wait would take the reset time for live audio.
  if (state->asleep_.load() && state->is_recording_.load()) {
    sleep(RECHECK_SLEEP_POLL);
    while (state->asleep_.load() && state->is_recording_.load()) sleep(RECHECK_SLEEP_POLL);
    sleep(RECHECK_AFTER_WAKE);
  }
  // During the wait the recording may have been stopped, or a track may have recovered through
  // resume_if_failed.
  if (!state->is_recording_.load() || !state->has_fatal_error()) return;
  const std::uint64_t now = state->metrics_now();
  if (state->delivers_recently(Track::Mic, now) || state->delivers_recently(Track::System, now)) {
    CZ_INFO("[TRACK] both tracks failed, a stream still delivers: recording continues");
    return;
  }
  CZ_ERROR("[TRACK] both tracks failed and no stream delivers, stopping recording");
  state->stop_recording();
  state->finish_report(error, ErrorOutcome{std::nullopt, true, false, track});
}

void RecordingState::track_reopen_started(Track track) {
  std::lock_guard lock(supervisors_mutex_);
  // The reopen has begun, so the next error is about the new attempt and is no longer absorbed by
  // report_track_error. The state remains Restarting until audio arrives or the attempt fails.
  supervisors_.of(track).restart_pending = false;
}

// Publishes the status without going through report_track_error, so a track that could not open at
// the start neither stops the recording nor calls the error callback.
void RecordingState::track_failed_at_start(Track track) {
  std::optional<TrackStatus> status;
  {
    std::lock_guard lock(supervisors_mutex_);
    status = supervisors_.of(track).fail_unopened();
  }
  if (status) publish_track_status(*status);
}

void RecordingState::report_feed_failure(AudioError error) {
  // pipeline_lost_ is tested first because the stop below ends is_recording_; the second condition
  // would then be false and late feed errors would be reported as session errors. While a truth
  // writer is attached, a lost pipeline does not end the recording.
  if (pipeline_lost_.load() || (is_recording_.load() && !truth_feed_.is_attached())) {
    if (!pipeline_lost_.exchange(true)) {
      CZ_ERROR("[PIPELINE] the audio pipeline is gone and no truth writer runs: stopping and saving");
      stop_recording();
      finish_report(error, ErrorOutcome{std::nullopt, true, true, std::nullopt});
    } else {
      CZ_DEBUG("Pipeline feed error (the loss is already reported): {}", debug_name(error));
    }
    return;
  }
  report_session_error(error);
}

void RecordingState::report_session_error(AudioError error) {
  // Reported once until the next start or cleanup; repeats are logged and do not change
  // last_error_.
  if (!session_error_reported_.exchange(true)) {
    CZ_WARN("Session audio error, recording continues: {}", debug_name(error));
    finish_report(error, ErrorOutcome{std::nullopt, false, true, std::nullopt});
  } else {
    CZ_DEBUG("Session audio error (already reported): {}", debug_name(error));
  }
}

// The error is stored before the callback runs, so last_error() already answers it there. The
// callback runs under its own mutex and must not replace itself or cause another report on the
// same thread, which would deadlock.
void RecordingState::finish_report(AudioError error, const ErrorOutcome& outcome) {
  {
    std::lock_guard lock(last_error_mutex_);
    last_error_ = error;
  }
  std::lock_guard lock(error_callback_mutex_);
  if (error_callback_) error_callback_(error, outcome);
}

void RecordingState::publish_track_status(const TrackStatus& status) {
  std::lock_guard lock(status_callback_mutex_);
  if (track_status_callback_) track_status_callback_(status);
}

std::optional<AudioError> RecordingState::last_error() const {
  std::lock_guard lock(last_error_mutex_);
  return last_error_;
}

void RecordingState::set_error_callback(ErrorCallback callback) {
  // Declared before the lock guard, so it is destroyed after it: whatever the old callback
  // captured is released with the mutex free.
  ErrorCallback old;
  std::lock_guard lock(error_callback_mutex_);
  old = std::exchange(error_callback_, std::move(callback));
}

void RecordingState::set_track_status_callback(TrackStatusCallback callback) {
  TrackStatusCallback old;
  std::lock_guard lock(status_callback_mutex_);
  old = std::exchange(track_status_callback_, std::move(callback));
}

// ---- Access from outside a recording --------------------------------------------------------------------------

namespace {
std::mutex reader_mutex;
// A function-local static is constructed on first use, so another file's static initialiser can
// install a reader safely. Access it with reader_mutex held.
ManagerStateReader& reader() {
  static ManagerStateReader installed;
  return installed;
}
}  // namespace

void set_manager_state_reader(ManagerStateReader installed) {
  std::lock_guard lock(reader_mutex);
  reader() = std::move(installed);
}

// The reader is copied and its mutex released before the slot is locked, so the two locks are
// never held together. Reading inside the slot callback keeps the manager in place while its state
// handle is copied.
std::shared_ptr<RecordingState> recording_state_arc(SessionOwner& owner) {
  ManagerStateReader read;
  {
    std::lock_guard lock(reader_mutex);
    read = reader();
  }
  if (!read) return nullptr;
  return owner.with_manager_slot([&](const std::shared_ptr<RecordingManager>& manager) {
    return manager ? read(*manager) : nullptr;
  });
}

std::shared_ptr<RecordingState> recording_state_arc() { return recording_state_arc(owner()); }

// None means unknown: no reader, no manager, no state or no snapshot yet. It must be kept apart
// from false, which means the recording started with diarization off.
std::optional<bool> current_recording_diarization_snapshot(SessionOwner& owner) {
  ManagerStateReader read;
  {
    std::lock_guard lock(reader_mutex);
    read = reader();
  }
  if (!read) return std::nullopt;
  return owner.with_manager_slot([&](const std::shared_ptr<RecordingManager>& manager) -> std::optional<bool> {
    if (!manager) return std::nullopt;
    auto state = read(*manager);
    if (!state) return std::nullopt;
    auto snapshot = state->get_settings_snapshot();
    if (!snapshot) return std::nullopt;
    return snapshot->diarization_enabled;
  });
}

std::optional<bool> current_recording_diarization_snapshot() { return current_recording_diarization_snapshot(owner()); }

std::optional<std::chrono::steady_clock::time_point> RecordingState::start_instant() const {
  std::lock_guard lock(start_mutex_);
  return start_time_;
}

// Test and change share one lock, so when several deliveries race, one caller gets true and can
// announce the recovery once. The attempt number and the budget are left as they are.
bool RecordingState::recover_if_restarting(Track track) {
  std::lock_guard lock(supervisors_mutex_);
  auto& supervisor = supervisors_.of(track);
  if (supervisor.state != SupervisorState::Restarting) return false;
  supervisor.state = SupervisorState::Healthy;
  supervisor.restart_pending = false;
  return true;
}

// After this has_fatal_error is false, so a stall re-check still waiting ends without stopping the
// recording.
bool RecordingState::resume_if_failed(Track track) {
  std::lock_guard lock(supervisors_mutex_);
  auto& supervisor = supervisors_.of(track);
  if (supervisor.state != SupervisorState::Failed) return false;
  supervisor.state = SupervisorState::Healthy;
  return true;
}

}  // namespace corvane::audio::session
