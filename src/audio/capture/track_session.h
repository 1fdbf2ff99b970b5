// What a capture stream's threads need of their recording: the recording's flags, the per-track bookkeeping that
// each track thread writes, the track supervisors' verdicts, the hand-off of live chunks to the pipeline and the
// raw-track truth feed. The track thread (track_thread.h), the live thread (pipeline/live_branch.h) and the capture
// plumbing (pipeline/audio_capture.h) see their recording only through this interface; the recording state
// implements it, and tests use `testing::FakeTrackSession`.
//
// Every member may be called from any thread and returns quickly: no member blocks for longer than a short lock.
// None may throw, except that a lock poisoned by an earlier failure may throw std::system_error, which the
// thread tops catch.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/recording/capture_counter.h"
#include "audio/session/audio_chunk.h"
#include "audio/session/audio_error.h"
#include "audio/session/track_supervision.h"
#include "util/result.h"

namespace corvane::audio::capture {

using session::AudioError;
using session::Track;

// "Microphone" or "System": the track kind where a log line prints the kind itself.
std::string_view track_kind_name(Track track);

enum class GapCause : std::uint8_t { Overrun = 0, FrameJump = 1, Restart = 3 };

// An anchor tying a device's frame count and the host clock to the 16 kHz capture timeline. Times are host
// nanoseconds, positions 16 kHz samples since the track thread started.
struct AnchorEvent {
  enum class Tag : std::uint8_t { Sync = 0, PauseStart = 1, PauseEnd = 2, RateChange = 3, Gap = 4 };
  Tag tag = Tag::Sync;
  std::uint64_t host_time_ns = 0;  // Sync, PauseStart, PauseEnd, RateChange; Gap: where the gap starts
  std::uint64_t frame_index = 0;   // Sync
  std::uint64_t position = 0;      // Sync, PauseStart, PauseEnd, RateChange
  std::uint32_t old_rate = 0;      // RateChange
  std::uint32_t new_rate = 0;      // RateChange
  GapCause cause = GapCause::Overrun;  // Gap
  std::uint64_t resume_ns = 0;         // Gap: where audio resumes

  static AnchorEvent sync(std::uint64_t host, std::uint64_t frame, std::uint64_t position) {
    return {Tag::Sync, host, frame, position};
  }
  static AnchorEvent pause_start(std::uint64_t host, std::uint64_t position) {
    return {Tag::PauseStart, host, 0, position};
  }
  static AnchorEvent pause_end(std::uint64_t host, std::uint64_t position) { return {Tag::PauseEnd, host, 0, position}; }
  static AnchorEvent rate_change(std::uint32_t old_rate, std::uint32_t new_rate, std::uint64_t host,
                                 std::uint64_t position) {
    return {Tag::RateChange, host, 0, position, old_rate, new_rate};
  }
  static AnchorEvent gap(GapCause cause, std::uint64_t from, std::uint64_t to) {
    return {Tag::Gap, from, 0, 0, 0, 0, cause, to};
  }
  bool operator==(const AnchorEvent&) const = default;
};

// One item of the truth feed: a block of 16 kHz mono samples or an anchor.
using TruthItem = std::variant<std::vector<float>, AnchorEvent>;

// The chunk record's track for a track.
inline session::DeviceType chunk_device_type(Track track) {
  return track == Track::Mic ? session::DeviceType::Microphone : session::DeviceType::System;
}

enum class SupervisedState : std::uint8_t { Running = 0, Restarting = 1, Failed = 2 };

class TrackSession {
 public:
  virtual ~TrackSession() = default;

  virtual bool is_recording() const = 0;
  virtual bool is_paused() const = 0;
  virtual bool is_asleep() const = 0;
  virtual std::uint64_t wake_epoch() const = 0;
  virtual std::optional<std::chrono::steady_clock::time_point> start_instant() const = 0;
  // The recording's start on the metrics clock (audio/common/metrics_clock.h) in ms; 0 when not started.
  virtual std::int64_t started_mono_ms() const = 0;

  // Written only by the track's own thread. Host time 0 and packet time 0 mean "none in this recording".
  virtual std::uint64_t last_host_time_ns(Track track) const = 0;
  virtual void set_last_host_time_ns(Track track, std::uint64_t ns) = 0;
  virtual std::int64_t last_packet_ms(Track track) const = 0;
  virtual void set_last_packet_ms(Track track, std::int64_t ms) = 0;
  // Sets the track's silence-reported mark; answers its previous value.
  virtual bool exchange_silence_reported(Track track, bool reported) = 0;

  virtual SupervisedState track_state(Track track) const = 0;
  // Under the supervisors' lock: a restarting track becomes running and its restart-pending mark is cleared.
  // True when this call did it.
  virtual bool recover_if_restarting(Track track) = 0;
  // Under the supervisors' lock: a failed track becomes running. True when this call did it.
  virtual bool resume_if_failed(Track track) = 0;
  virtual void publish_track_status(const session::TrackStatus& status) = 0;
  virtual void report_track_error(Track track, AudioError error) = 0;
  virtual void system_audio_arrived() = 0;

  // Hands a live chunk to the pipeline. Errors: "Audio pipeline not ready - no sender available" before the
  // pipeline exists, "Failed to send audio chunk" once its channel is closed.
  virtual util::Status send_audio_chunk(session::AudioChunk chunk) = 0;
  virtual void report_feed_failure(AudioError error) = 0;
  // The session's count of live samples dropped, shared by every live queue of the recording.
  virtual std::shared_ptr<std::atomic<std::uint64_t>> live_dropped() = 0;

  // The recording's reliability gauges, which the save-loss ledger reads at stop: a device stream's delivery
  // counter with its rate and channel count when the stream is attached (a rebuilt stream folds into its
  // track's figures), and the system tap's drop counter and live rate when the tap opens.
  virtual void register_capture_counter(Track track, std::shared_ptr<recording::CaptureCounter> counter,
                                        std::uint32_t rate, std::uint16_t channels) = 0;
  virtual void register_tap_gauge(std::shared_ptr<std::atomic<std::uint64_t>> dropped,
                                  std::shared_ptr<std::atomic<std::uint32_t>> rate) = 0;

  // The system tap moved to the new default output and now records it (the output's name). Called on the audio
  // host's event thread: returns at once and leaves slow work (files) to others.
  virtual void system_output_followed(std::string output_name) = 0;

  // The truth feed: a new thread claims its track (superseding older claims) and passes the token on every push.
  virtual std::uint64_t truth_claim(Track track) = 0;
  virtual void truth_push(Track track, std::uint64_t token, TruthItem item, std::uint64_t sample_count) = 0;
};

}  // namespace corvane::audio::capture
