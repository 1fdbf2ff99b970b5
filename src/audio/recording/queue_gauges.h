// The queue gauges: how much audio waits in the live pipeline's input queue ("pipe_in") and in the recording
// saver's four channel queues ("sv_mixed", "sv_mic", "sv_sys", "sv_aec"), and the live transcription backlog.
// Each consumer updates its `Gauge` every time it takes an item (`observe`: plain atomic stores and one atomic
// maximum, no lock, no allocation). The `QueueReporter` turns them into log lines every 5 s (driven by the
// heartbeat): a backlog warning per gauge above 5 s (at most one per gauge in 30 s), a warning when the pipeline
// was not observed for over 5 s while the recording runs unpaused, and an info line with all backlogs about once a
// minute. `mark_stop` freezes the recording's high waters at the stop, so that the save-loss ledger can tell the
// recording's queues (`high_water` line) from what the stop's drain put into them (`stop_high_water` line).
//
// A reader may see the fields of one gauge from different observations; the reports accept that. The reporter's
// frozen figures and its owner have a mutex each; no lock is held while logging. The process-wide gauges and
// reporter are never destroyed: a capture stop let go of at the exit reaches them (util/let_go.h's rule).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "audio/recording/metrics_time.h"
#include "audio/recording/rate_limiter.h"

namespace corvane::audio::session {
class RecordingState;
}

namespace corvane::audio::recording {

enum GaugeId : std::size_t { PIPE_IN = 0, SV_MIXED = 1, SV_MIC = 2, SV_SYS = 3, SV_AEC = 4 };
inline constexpr std::size_t GAUGE_COUNT = 5;
std::string_view gauge_name(std::size_t gauge);  // "pipe_in", "sv_mixed", "sv_mic", "sv_sys", "sv_aec"

inline constexpr std::uint64_t SOURCE_BIT_MIC = 1;
inline constexpr std::uint64_t SOURCE_BIT_OTHER = 2;

struct Gauge {
  std::atomic<std::uint64_t> depth{0};
  std::atomic<std::uint64_t> item_us{0};
  std::atomic<std::uint64_t> high_water_us{0};
  std::atomic<std::uint64_t> high_water_at_ms{0};
  std::atomic<std::uint64_t> now_ms{0};
  std::atomic<std::uint64_t> sources{0};

  // The consumer took an item of `samples` at `rate` with `depth` items still waiting; `source_bit` is 0 for
  // producers that do not mark sources.
  void observe(std::uint64_t waiting, std::uint64_t samples, std::uint32_t rate, std::uint64_t source_bit,
               std::uint64_t now);
  // depth x item_us / max(1, sources seen) in seconds.
  double backlog_s() const;
  void clear(std::uint64_t now);
};
using QueueGauges = std::array<Gauge, GAUGE_COUNT>;

// The process-wide gauges.
QueueGauges& queue_gauges();

// The live transcription backlog in chunks (0 until a source is installed, and whenever live transcription is
// off). The transcription side installs its source.
void set_transcription_backlog_source(std::function<std::uint64_t()> source);
std::uint64_t transcription_backlog();

struct HighWater {
  std::array<double, GAUGE_COUNT> high_s{};            // backlog highs, seconds
  std::uint64_t tx_q = 0;                              // transcription backlog high, chunks
  std::array<std::uint64_t, GAUGE_COUNT> at_ms{};      // ms after the recording's begin; 0 when never raised
  bool operator==(const HighWater&) const = default;
};

struct HighWaterView {
  HighWater first;                  // the frozen one when the stop was marked, else the live one
  std::optional<HighWater> second;  // the live one, only when the stop was marked
  bool stopped = false;
};

class QueueReporter {
 public:
  void begin_recording(QueueGauges& gauges, const std::shared_ptr<session::RecordingState>& state,
                       std::uint64_t now);
  MetricLines report_if_due(const QueueGauges& gauges, std::uint64_t now, std::uint64_t tx);
  void mark_stop(QueueGauges& gauges, std::uint64_t tx);
  HighWaterView high_water(const QueueGauges& gauges, std::uint64_t tx) const;

 private:
  HighWater live(const QueueGauges& gauges, std::uint64_t tx) const;

  mutable std::mutex frozen_mutex_;
  std::optional<HighWater> frozen_;
  std::array<RateLimiter, GAUGE_COUNT> backlog_limiters_ = {RateLimiter(30'000), RateLimiter(30'000),
                                                            RateLimiter(30'000), RateLimiter(30'000),
                                                            RateLimiter(30'000)};
  RateLimiter stale_limiter_{30'000};
  mutable std::mutex owner_mutex_;
  std::weak_ptr<session::RecordingState> owner_;
  std::atomic<std::uint64_t> last_periodic_ms_{0};
  std::atomic<std::uint64_t> tx_high_water_{0};
  std::atomic<std::uint64_t> begin_ms_{0};
  std::atomic<bool> stop_marked_{false};
};

QueueReporter& queue_reporter();

// "[QUEUES] high_water pipe_in_s=... tx_q=..." (or "stop_high_water" when `stopped`).
std::string high_water_line(bool stopped, const HighWater& hw);

}  // namespace corvane::audio::recording
