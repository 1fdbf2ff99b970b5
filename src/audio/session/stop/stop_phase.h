// The timing marks of the 22 phases of a stop. The stop sequence marks each phase as it reaches it; every mark
// logs "[STOP_PHASE] name={} t_ms={}" (milliseconds since phase 0), at Warn with " limit_ms={}" when a phase with
// a limit took longer (StreamsStopped: more than 2000 ms after IsRecordingFalse; AudioFinalized: more than
// 30000 ms after phase 0). At the end the sequence writes one "[STOP_TIMING]" line of the intervals.
//
// The stores are plain atomics: the heartbeat watchdog reads `current()` and `last_mark_ms()` while a stop runs.
// `current()` is 255 while no stop runs (any value of 22 or more means none); the session owner resets it when
// the stop's guard is released. Times are on the metrics clock (audio/common/metrics_clock.h). `mark` is called
// from the stop sequence only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::audio::session::stop_phase {

enum Phase : std::uint8_t {
  GuardAcquired = 0,
  OverlayHide = 1,
  StoppingStarted = 2,
  ManagerTaken = 3,
  IsRecordingFalse = 4,
  MonitorStop = 5,
  StreamsStopped = 6,
  FlushAcked = 7,
  PipelineExited = 8,
  DiarizationSealed = 9,
  DrainStarted = 10,
  DrainDone = 11,
  ModelUnloaded = 12,
  MetricsDone = 13,
  SaveStarted = 14,
  AudioFinalized = 15,
  SaveDone = 16,
  StoppedEmitted = 17,
  DbSeeded = 18,
  GuardDropped = 19,
  StoppingFinished = 20,
  StopComplete = 21,
};
inline constexpr std::size_t PHASE_COUNT = 22;
inline constexpr std::uint8_t NO_STOP = 255;
inline constexpr std::int64_t STREAMS_STOPPED_LIMIT_MS = 2000;
inline constexpr std::int64_t AUDIO_FINALIZED_LIMIT_MS = 30000;

std::string_view phase_name(std::uint8_t phase);

// One "[STOP_PHASE]" line.
struct PhaseLine {
  bool exceeded = false;
  std::int64_t limit = 0;
  std::int64_t t_ms = 0;
  std::uint8_t phase = 0;
  std::string text() const;
};

using Marks = std::array<std::int64_t, PHASE_COUNT>;

// "[STOP_TIMING] total_ms={} overlay_ms={} ..." from the marks (-1 for an interval whose ends are not both set).
std::string timing_line(const Marks& marks);

// One set of stores. The process uses `marks()`; tests make their own.
class StopPhases {
 public:
  StopPhases();
  // Marks `phase` at `now_ms` (metrics clock) and logs its line; returns the line. Phase 0 resets every mark.
  PhaseLine mark(std::uint8_t phase, std::int64_t now_ms);
  // Logs the timing line at Info when Info is enabled.
  void emit_timing() const;
  Marks read() const;
  std::uint8_t current() const { return current_.load(); }
  std::int64_t last_mark_ms() const { return last_mark_ms_.load(); }
  std::int64_t epoch_ms() const { return epoch_ms_.load(); }
  void reset_current() { current_.store(NO_STOP); }

 private:
  std::array<std::atomic<std::int64_t>, PHASE_COUNT> t_ms_;
  std::atomic<std::int64_t> epoch_ms_{0};
  std::atomic<std::int64_t> last_mark_ms_{-1};
  std::atomic<std::uint8_t> current_{NO_STOP};
};

// The process-wide stores.
StopPhases& marks();
// Marks on the process-wide stores at the metrics clock's now.
void mark(std::uint8_t phase);
void emit_timing();

}  // namespace corvane::audio::session::stop_phase
