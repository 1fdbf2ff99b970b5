// The capture-gap gauge: for each source of a recording (0 "mic", 1 "sys") it compares the samples the device
// input stream delivered (its `CaptureCounter`) with what the stream's sample rate promises, and logs:
//   - every 5 s (`report_if_due`, driven by the heartbeat) a "[CAPTURE_GAP]" warning when at least 0.05 s more
//     went missing since the last report (at most one per source in 10 s), or once per stream a "dead=1" line
//     when audio stopped coming after a stream error;
//   - a "[CAPTURE_GAP] summary" line when a source's slot is taken out: by a registration for another recording
//     or by the heartbeat's disarm (`emit_summary`).
// A stream rebuilt within one recording folds into its source's slot, so the summary covers every stream the
// source had. The save-loss ledger reads a slot's figures with `snapshot`.
//
// One mutex guards both slots; lines are formatted under it and logged after it is released. Nothing here runs
// on the audio path. Times are metrics-clock milliseconds, passed in.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/recording/capture_counter.h"
#include "audio/recording/metrics_time.h"
#include "audio/recording/rate_limiter.h"

namespace corvane::audio::session {
class RecordingState;
}

namespace corvane::audio::recording {

inline constexpr std::size_t SOURCE_MIC = 0;
inline constexpr std::size_t SOURCE_SYS = 1;

struct CaptureSnapshot {
  double gap_total_s = 0.0;
  double delivered_s = 0.0;
  double lifetime_s = 0.0;
  std::uint64_t live_start_ms = 0;
  double startup_s = 0.0;
  double dead_s = 0.0;
};

class CaptureGapRegistry {
 public:
  MetricLines register_with(const std::shared_ptr<session::RecordingState>& state, std::size_t source,
                            std::shared_ptr<CaptureCounter> counter, std::uint32_t rate, std::uint16_t channels);
  MetricLines report_if_due(std::uint64_t now);
  // Takes out and summarizes every slot whose current stream was built at or before `cutoff`.
  MetricLines emit_summary(std::uint64_t now, std::uint64_t cutoff);
  // The source's figures at `now` when its slot exists and belongs to `owner`.
  std::optional<CaptureSnapshot> snapshot(std::size_t source, const session::RecordingState* owner,
                                          std::uint64_t now) const;

 private:
  struct Slot {
    std::shared_ptr<CaptureCounter> counter;
    std::weak_ptr<session::RecordingState> owner;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> startup_cache;  // (live start, startup ms)
    double acc_gap_s = 0.0;
    double acc_delivered_s = 0.0;
    double acc_lifetime_s = 0.0;
    double acc_dead_s = 0.0;
    double last_total_gap_s = 0.0;
    std::optional<std::uint64_t> report_point_ms;
    std::shared_ptr<RateLimiter> gap_limiter = std::make_shared<RateLimiter>(10'000);
    bool dead_reported = false;

    CaptureSnapshot snapshot(std::uint64_t now) const;
  };
  static MetricLine summary_line(std::size_t source, const CaptureSnapshot& figures);

  mutable std::mutex mutex_;
  std::array<std::optional<Slot>, 2> slots_;
};

// The process-wide registry.
CaptureGapRegistry& capture_gap_registry();

}  // namespace corvane::audio::recording
