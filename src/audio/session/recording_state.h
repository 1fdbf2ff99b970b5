// The shared state of one live recording. The recording manager creates it with `RecordingState::create` and
// every thread that takes part in the recording holds a shared handle to it: capture threads, the live threads
// and the pipeline, the savers, the gauges and the ledger, the start and stop sequences and the pause commands.
// It answers: is the recording running, paused or asleep; how long has it run (minus pauses); where do audio
// chunks go (`send_audio_chunk` onto the pipeline's chunk channel); and what happened to each track.
//
// It also owns the decision what a track failure means for the whole recording (`report_track_error`): restart
// the track, go on with the other one, or stop. When both tracks failed while the other one still delivered
// audio recently, a "track-stall-recheck" thread looks again 3 s later and stops the recording if nothing
// delivers any more. Results go to the two callbacks that the capture bring-up installs (error callback,
// track-status callback); track, feed and session errors never fail their caller.
//
// Errors of the commands (pause, resume, send) are returned as text: "Cannot pause when not recording",
// "Recording is already paused", "Cannot resume when not recording", "Recording is not paused",
// "Audio pipeline not ready - no sender available", "Failed to send audio chunk".
//
// Concurrency: every mutex guards one field. Where two are held: frozen durations -> start time (released before
// the next) -> pause start -> total pause. The recording-manager slot lock comes before any lock here. Callbacks
// run under their own lock and never under the supervisors lock. The sender lock is held across a send, so
// `stop_recording` (which drops the sender) waits for a send in progress. Clocks and the re-check's sleeps come
// from `StateClock`, so tests drive time by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/capture/buffer_pool.h"
#include "audio/devices/audio_device.h"
#include "audio/recording/truth_feed.h"
#include "audio/session/audio_chunk.h"
#include "audio/session/audio_error.h"
#include "audio/session/first_audio.h"
#include "audio/session/track_supervision.h"
#include "util/result.h"

namespace corvane::audio::session {

class SessionOwner;
class RecordingManager;

enum class SleepEntry : std::uint8_t { NotRecording = 0, Off = 1, AlreadyAsleep = 2, Paused = 3, KeptUserPause = 4 };

struct WakeReport {
  std::vector<Track> failed_tracks;  // microphone first
  std::chrono::nanoseconds slept{0};
  bool still_paused = false;  // the sleep paused the recording and it is still paused
};

struct RecordingStats {
  std::uint64_t chunks_sent = 0;
  std::optional<std::chrono::steady_clock::time_point> last_chunk_at;
};

// The transcription settings locked at start.
struct RecordingSettingsSnapshot {
  std::string provider;
  std::chrono::system_clock::time_point captured_at{};
  bool diarization_enabled = false;
};

// Per track, written by that track's capture thread.
struct TrackActivity {
  std::atomic<std::uint64_t> last_host_time{0};    // host time of the latest packet; 0 = none
  std::atomic<std::uint64_t> last_delivery_ms{0};  // metrics clock of the latest delivery; 0 = never
  std::atomic<bool> zero_run_flagged{false};       // 5 s of exact-zero samples in a row
  void clear() {
    last_host_time.store(0);
    last_delivery_ms.store(0);
    zero_run_flagged.store(false);
  }
};

// Where the state reads time and runs its re-check. Unset members use the real clocks, a real sleep and a
// detached thread named "track-stall-recheck".
struct StateClock {
  std::function<std::chrono::steady_clock::time_point()> mono;
  std::function<std::chrono::system_clock::time_point()> wall;
  std::function<std::uint64_t()> metrics_ms;  // the metrics clock, at least 1
  std::function<void(std::chrono::milliseconds)> sleep;  // the re-check thread's sleeps
  std::function<util::Result<void>(std::function<void()>)> spawn_recheck;
};

// A track counts as still delivering when its last delivery is less than this old.
inline constexpr std::uint64_t DELIVERY_FRESH_MS = 3000;
inline constexpr std::chrono::milliseconds RECHECK_DELAY{3000};
inline constexpr std::chrono::milliseconds RECHECK_SLEEP_POLL{250};
inline constexpr std::chrono::milliseconds RECHECK_AFTER_WAKE{3250};

class RecordingState {
 public:
  using ErrorCallback = std::function<void(AudioError, const ErrorOutcome&)>;
  using TrackStatusCallback = std::function<void(const TrackStatus&)>;

  static std::shared_ptr<RecordingState> create(StateClock clock = {});
  RecordingState(const RecordingState&) = delete;
  RecordingState& operator=(const RecordingState&) = delete;

  // ---- Lifecycle --------------------------------------------------------------------------------------------
  void start_recording();
  void stop_recording();  // harmless when called again
  void cleanup();         // when the recording manager is dropped
  util::Result<void> pause_recording();
  util::Result<void> resume_recording();
  SleepEntry enter_sleep(std::chrono::system_clock::time_point at);
  std::optional<WakeReport> leave_sleep(std::chrono::system_clock::time_point now);
  void clear_sleep();

  bool is_recording() const { return is_recording_.load(); }
  bool is_paused() const { return is_paused_.load(); }
  bool is_asleep() const { return asleep_.load(); }
  bool paused_by_sleep() const { return paused_by_sleep_.load(); }
  std::uint64_t wake_count() const { return wake_count_.load(); }

  // Feature switches, copied from the session's flags before capture starts.
  std::atomic<bool> track_restart{true};
  std::atomic<bool> mixer_sample_clock{true};
  std::atomic<bool> sleep_pause{true};
  // Held by the one reopen of the system stream in flight (whoever sets it from false to true clears it).
  std::atomic<bool> system_reopen_in_progress{false};

  // ---- Audio and devices ------------------------------------------------------------------------------------
  // Replaces the pipeline's input (the old sender is dropped).
  void set_audio_sender(std::optional<AudioChunkSender> sender);
  // Dropped (and a success) while paused.
  util::Result<void> send_audio_chunk(AudioChunk chunk);
  // Chunks waiting in the pipeline's input (0 without a sender).
  std::size_t chunk_queue_depth() const;

  std::shared_ptr<const devices::AudioDevice> get_microphone_device() const;
  std::shared_ptr<const devices::AudioDevice> get_system_device() const;
  void set_microphone_device(std::shared_ptr<const devices::AudioDevice> device);
  void set_system_device(std::shared_ptr<const devices::AudioDevice> device);
  std::optional<RecordingSettingsSnapshot> get_settings_snapshot() const;
  void set_settings_snapshot(RecordingSettingsSnapshot snapshot);
  RecordingStats get_stats() const;

  const std::shared_ptr<capture::AudioBufferPool>& buffer_pool() const { return buffer_pool_; }
  recording::TruthFeed& truth_feed() { return truth_feed_; }
  FirstAudio& first_audio() { return first_audio_; }
  TrackActivity& track_activity(Track track) { return track == Track::Mic ? mic_activity_ : system_activity_; }

  // ---- Durations (seconds) ----------------------------------------------------------------------------------
  std::optional<double> get_recording_duration() const;
  double get_total_pause_duration() const;
  std::optional<double> get_current_pause_duration() const;
  std::optional<double> get_active_recording_duration() const;  // not clamped
  // Fixes (active, paused) seconds; only the first call after a start counts.
  void freeze_active_duration();
  std::optional<std::pair<double, double>> active_duration_at_stop() const;
  std::optional<std::uint64_t> started_mono_ms() const;
  // The monotonic instant of the start; none before a start and after the stop.
  std::optional<std::chrono::steady_clock::time_point> start_instant() const;

  // ---- Tracks and errors ------------------------------------------------------------------------------------
  // (supervisor state code, restart attempt).
  std::pair<std::uint32_t, std::uint32_t> track_state(Track track) const;
  // An admitted restart of the track whose reopen has not begun yet.
  bool track_restart_pending(Track track) const;
  void report_track_error(Track track, AudioError error);
  void track_reopen_started(Track track);
  void track_failed_at_start(Track track);
  bool has_fatal_error() const;
  void report_feed_failure(AudioError error);
  void report_session_error(AudioError error);
  void finish_report(AudioError error, const ErrorOutcome& outcome);
  void publish_track_status(const TrackStatus& status);
  // Under the supervisors lock: a restarting track whose new stream delivers becomes healthy (its pending
  // restart cleared); a failed track that delivers again becomes healthy. True when this call changed it.
  bool recover_if_restarting(Track track);
  bool resume_if_failed(Track track);
  // Live samples dropped by any live queue of this recording.
  const std::shared_ptr<std::atomic<std::uint64_t>>& live_dropped() const { return live_dropped_; }
  std::optional<AudioError> last_error() const;
  void set_error_callback(ErrorCallback callback);
  void set_track_status_callback(TrackStatusCallback callback);

  // Starts the detached "track-stall-recheck" thread for `state` (logs when it cannot).
  static void recheck_after_stall(const std::weak_ptr<RecordingState>& state, Track track, AudioError error);
  // The re-check's body, on the calling thread.
  static void run_stall_recheck(const std::shared_ptr<RecordingState>& state, Track track, AudioError error);

  // ---- First system audio -----------------------------------------------------------------------------------
  void system_audio_arrived() { first_audio_.arrive(); }
  void on_first_system_audio(std::function<void()> callback) { first_audio_.on_first_system_audio(std::move(callback)); }

  // The clocks the state reads (filled with the real ones where the caller left them unset).
  const StateClock& clock() const { return clock_; }

 private:
  explicit RecordingState(StateClock clock);
  std::uint64_t metrics_now() const;
  double seconds_since(std::chrono::steady_clock::time_point since) const;
  double running_pause_s() const;
  bool delivers_recently(Track track, std::uint64_t now) const;
  // Both supervisors fresh, no error reported, no delivery seen.
  void reset_track_history();

  StateClock clock_;
  std::weak_ptr<RecordingState> self_;

  mutable std::mutex mic_device_mutex_;
  std::shared_ptr<const devices::AudioDevice> microphone_device_;
  mutable std::mutex system_device_mutex_;
  std::shared_ptr<const devices::AudioDevice> system_device_;
  mutable std::mutex sender_mutex_;
  std::optional<AudioChunkSender> audio_sender_;
  std::shared_ptr<capture::AudioBufferPool> buffer_pool_;
  mutable std::mutex last_error_mutex_;
  std::optional<AudioError> last_error_;
  std::mutex error_callback_mutex_;
  ErrorCallback error_callback_;
  std::mutex status_callback_mutex_;
  TrackStatusCallback track_status_callback_;
  mutable std::mutex supervisors_mutex_;
  TrackSupervisors supervisors_;
  FirstAudio first_audio_;
  mutable std::mutex stats_mutex_;
  RecordingStats stats_;
  mutable std::mutex start_mutex_;
  std::optional<std::chrono::steady_clock::time_point> start_time_;
  mutable std::mutex pause_start_mutex_;
  std::optional<std::chrono::steady_clock::time_point> pause_start_time_;
  mutable std::mutex total_pause_mutex_;
  std::chrono::steady_clock::duration total_pause_duration_{0};
  mutable std::mutex frozen_mutex_;
  std::optional<std::pair<double, double>> frozen_durations_;
  mutable std::mutex started_mono_mutex_;
  std::optional<std::uint64_t> started_mono_ms_;
  mutable std::mutex snapshot_mutex_;
  std::optional<RecordingSettingsSnapshot> settings_snapshot_;
  recording::TruthFeed truth_feed_;
  std::shared_ptr<std::atomic<std::uint64_t>> live_dropped_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::mutex sleep_mutex_;
  std::optional<std::chrono::system_clock::time_point> sleep_entered_at_;
  TrackActivity mic_activity_;
  TrackActivity system_activity_;
  std::atomic<std::uint64_t> wake_count_{0};
  std::atomic<bool> is_recording_{false};
  std::atomic<bool> is_paused_{false};
  std::atomic<bool> session_error_reported_{false};
  std::atomic<bool> pipeline_lost_{false};
  std::atomic<bool> asleep_{false};
  std::atomic<bool> paused_by_sleep_{false};
};

// How the process reaches the state of the manager in the owner's slot; the recording manager installs it.
using ManagerStateReader = std::function<std::shared_ptr<RecordingState>(const RecordingManager&)>;
void set_manager_state_reader(ManagerStateReader reader);

// The state of the recording in the process-wide owner's manager slot (or in `owner`'s); none when the slot is
// empty or no reader is installed.
std::shared_ptr<RecordingState> recording_state_arc();
std::shared_ptr<RecordingState> recording_state_arc(SessionOwner& owner);
// Under the same slot lock: the diarization switch of the current state's settings snapshot.
std::optional<bool> current_recording_diarization_snapshot();
std::optional<bool> current_recording_diarization_snapshot(SessionOwner& owner);

}  // namespace corvane::audio::session
