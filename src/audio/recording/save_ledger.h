// The save-loss ledger: once per recording, at stop, it tells how much of the recorded (active) time each saved
// audio channel really holds and whether the shortfall is explained by a late capture start. For each channel
// with a registered saver it logs one "[SAVE_LOSS]" line (a warning when the channel counts as lossy) and one
// "[SAVE_SUMMARY]" line, then the queue high-water lines of the queue gauges, and keeps the result as the last
// report, which the stop sequence hands to the stop-save notice (`notice_view`). Nothing here changes audio.
//
// A channel without a saver is "disabled" and logs nothing; a saver that never received audio is "empty"; an
// empty ledger list logs nothing and keeps the previous report. `LAST` is guarded by its own mutex.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/recording/capture_gap_registry.h"
#include "audio/recording/metrics_time.h"
#include "audio/recording/queue_gauges.h"
#include "audio/recording/save_counters.h"
#include "audio/recording/tap_registry.h"
#include "audio/session/notices.h"

namespace corvane::audio::session {
class RecordingState;
}

namespace corvane::audio::recording {

struct ChannelInput {
  SaveChannel channel = SaveChannel::Mixed;
  std::optional<double> startup_s;
  std::optional<double> capture_gap_s;
  std::optional<double> start_latency_s;  // system audio only
  std::optional<ChannelSaveStats> stats;  // none: no saver registered
};

struct ChannelLoss {
  std::optional<double> capture_gap_s;
  std::optional<double> startup_s;
  std::optional<double> start_latency_s;
  std::uint64_t samples_received = 0;
  std::uint64_t samples_saved = 0;
  std::uint64_t gap_samples = 0;
  double wall_s = 0.0;
  double paused_s = 0.0;
  double received_s = 0.0;
  double saved_s = 0.0;
  double counted_gap_s = 0.0;
  double pre_saver_s = 0.0;
  double in_saver_s = 0.0;
  double loss_s = 0.0;
  double loss_pct = 0.0;
  double judged_s = 0.0;
  EncodeFigures encode;
  bool judged = false;
  SaveChannel channel = SaveChannel::Mixed;
  ChannelStatus status = ChannelStatus::Disabled;
};

struct SaveLossReport {
  std::array<ChannelLoss, 4> losses;  // mixed, mic, sys, aec
  std::vector<std::string> lines;     // as logged, without levels
  MetricLines loss_lines() const;     // per enabled channel: its loss line and its summary line
};

// What the capture side tells of one source.
struct CaptureInfo {
  std::optional<double> capture_gap_s;
  std::optional<std::uint64_t> live_start_ms;
  std::optional<double> start_latency_s;
};

// Seconds of recording before the channel's capture delivered audio; none without a start or the live start
// the channel needs (the microphone's for "mic" and "aec", the system's for "sys", the earlier one for "mixed").
std::optional<double> channel_startup_s(SaveChannel channel, std::optional<std::uint64_t> start,
                                        std::optional<std::uint64_t> mic_live, std::optional<std::uint64_t> sys_live);

// The four inputs, mixed, mic, sys, aec; `stats` holds the registered channels' stats by channel index.
std::array<ChannelInput, 4> channel_inputs(const std::array<std::optional<ChannelSaveStats>, 4>& stats,
                                           const std::optional<CaptureInfo>& mic,
                                           const std::optional<CaptureInfo>& sys, std::optional<std::uint64_t> start,
                                           double wall_s);

ChannelLoss channel_loss(const ChannelInput& input, double wall_s, double paused_s);
MetricLine save_loss_line(const ChannelLoss& loss);
MetricLine save_summary_line(const ChannelLoss& loss);

// Where `emit_at_stop` reads the capture side and the queues; unset members use the process-wide ones.
struct LedgerSources {
  const CaptureGapRegistry* capture = nullptr;
  const TapRegistry* tap = nullptr;
  const QueueReporter* queues = nullptr;
  const QueueGauges* gauges = nullptr;
  std::optional<std::uint64_t> now_ms;
  std::optional<std::uint64_t> tx;
};

// Logs and stores the report of a recording whose audio was just saved; none (nothing logged) for an empty list.
std::optional<SaveLossReport> emit_at_stop(const session::RecordingState& state, const LedgerList& ledger,
                                           const LedgerSources& sources = {});
std::optional<SaveLossReport> last_report();

// The part of a report that the stop-save notice reads.
session::SaveLossReport notice_view(const SaveLossReport& report);

}  // namespace corvane::audio::recording
