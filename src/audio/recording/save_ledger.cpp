/*
 * Compares, per channel, the seconds a saver wrote with the active length of the recording and
 * decides whether the difference deserves a warning. Control starts in `emit_at_stop`: it copies
 * the counters, takes the durations and capture starts, lets `channel_inputs` work out how much
 * lateness each channel may claim, passes each input to `channel_loss`, then logs the lines and
 * stores the report. The calculations in between depend on their arguments alone. The stored
 * report is the only state kept here, shared under one mutex.
 */
#include "audio/recording/save_ledger.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "audio/session/recording_state.h"

namespace corvane::audio::recording {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::reliability_metrics::save_loss";
constexpr double LOSSY_S = 1.0;
constexpr double LOSSY_FRACTION = 0.005;

std::mutex last_mutex;
std::optional<SaveLossReport>& last() {
  static std::optional<SaveLossReport> stored;
  return stored;
}

std::size_t index(SaveChannel channel) { return static_cast<std::size_t>(channel); }

double per_second(std::uint64_t samples, std::uint32_t rate) {
  // A rate of 0 gives 0 seconds instead of a division by zero; 480000 samples at 48000 give 10.
  return rate == 0 ? 0.0 : static_cast<double>(samples) / static_cast<double>(rate);
}

// Two decimals, with values that round to zero written as "0.00" (never "-0.00").
std::string two(double value) { return fmt::format("{:.2f}", std::fabs(value) < 0.005 ? 0.0 : value); }

// Either limit suffices. Below 200 s the fraction is the tighter one (0.3 s for a 60 s recording),
// above it the fixed second; with a wall time of 0 only the fixed second applies.
bool lossy(double judged_s, double wall_s) {
  return judged_s > LOSSY_S || (wall_s > 0 && judged_s / wall_s > LOSSY_FRACTION);
}

std::optional<double> min_present(std::optional<double> a, std::optional<double> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

// Seconds between the system capture delivering audio and its saver receiving the first chunk.
double system_saver_delay(const std::optional<CaptureInfo>& sys, const std::optional<ChannelSaveStats>& stats,
                          std::optional<std::uint64_t> start, double wall_s) {
  if (!sys || !stats || !start) return 0.0;
  std::uint64_t live = 0;
  // The latency wins over `live_start_ms`, because `emit_at_stop` caps the latter at one second
  // after the start when it falls back to the tap.
  if (sys->start_latency_s) {
    live = *start + static_cast<std::uint64_t>(std::llround(*sys->start_latency_s * 1000.0));
  } else {
    live = sys->live_start_ms.value_or(*start);
  }
  // A saver that got nothing counts as delayed until the end of the recording. Otherwise, with a
  // start at 10000, a latency of 2.5 s and first audio at 12700, the delay is 2.7 - 2.5 = 0.2 s.
  const double first = stats->samples_received > 0
                           ? static_cast<double>(sat_sub(stats->first_audio_ms, *start)) / 1000.0
                           : wall_s;
  return std::max(first - static_cast<double>(sat_sub(live, *start)) / 1000.0, 0.0);
}
}  // namespace

std::optional<double> channel_startup_s(SaveChannel channel, std::optional<std::uint64_t> start,
                                        std::optional<std::uint64_t> mic_live, std::optional<std::uint64_t> sys_live) {
  if (!start) return std::nullopt;
  std::optional<std::uint64_t> reference;
  switch (channel) {
    case SaveChannel::Mic:
    case SaveChannel::Aec: reference = mic_live; break;
    case SaveChannel::Sys: reference = sys_live; break;
    case SaveChannel::Mixed:
      if (mic_live && sys_live) {
        reference = std::min(*mic_live, *sys_live);
      } else {
        reference = mic_live ? mic_live : sys_live;
      }
      break;
  }
  // An unknown live start gives no startup rather than one of 0. For Mixed the difference decides
  // whether an empty saver counts as a loss.
  if (!reference) return std::nullopt;
  return static_cast<double>(sat_sub(*reference, *start)) / 1000.0;
}

std::array<ChannelInput, 4> channel_inputs(const std::array<std::optional<ChannelSaveStats>, 4>& stats,
                                           const std::optional<CaptureInfo>& mic,
                                           const std::optional<CaptureInfo>& sys, std::optional<std::uint64_t> start,
                                           double wall_s) {
  const std::optional<std::uint64_t> mic_live = mic ? mic->live_start_ms : std::nullopt;
  const std::optional<std::uint64_t> sys_live = sys ? sys->live_start_ms : std::nullopt;
  const double delay = system_saver_delay(sys, stats[index(SaveChannel::Sys)], start, wall_s);
  const auto mic_startup = channel_startup_s(SaveChannel::Mic, start, mic_live, sys_live);
  const auto sys_startup = channel_startup_s(SaveChannel::Sys, start, mic_live, sys_live);
  const std::optional<double> latency = sys ? sys->start_latency_s : std::nullopt;

  std::array<ChannelInput, 4> inputs;
  for (SaveChannel channel : SAVE_CHANNELS) {
    ChannelInput& input = inputs[index(channel)];
    input.channel = channel;
    input.stats = stats[index(channel)];
    switch (channel) {
      case SaveChannel::Mic:
        if (mic) input.capture_gap_s = mic->capture_gap_s;
        input.startup_s = mic_startup;
        break;
      case SaveChannel::Aec: input.startup_s = mic_startup; break;
      case SaveChannel::Sys:
        if (sys) {
          input.capture_gap_s = sys->capture_gap_s;
          input.start_latency_s = sys->start_latency_s;
        }
        // The wait for the saver's first chunk is added to the capture's own start, so both count
        // as startup.
        if (sys_startup) input.startup_s = *sys_startup + delay;
        break;
      case SaveChannel::Mixed: {
        std::optional<double> system_part;
        // The mix may claim the full latency, the system channel may not: with a capped start of
        // 1.0 s, a delay of 0.2 s and a latency of 2.5 s, Sys gets 1.2 and the system part of the
        // mix 2.5. The smaller of that part and the microphone's startup is then used.
        if (sys_startup) system_part = std::max(*sys_startup + delay, latency.value_or(0.0));
        input.startup_s = min_present(mic_startup, system_part);
        break;
      }
    }
  }
  return inputs;
}

// Splits the missing time at the saver's input: `pre_saver_s` never reached it, `in_saver_s`
// reached it but was not saved. With audio received, both keep their sign, while `loss_s` and
// `judged_s` stop at 0.
ChannelLoss channel_loss(const ChannelInput& input, double wall_s, double paused_s) {
  ChannelLoss loss;
  loss.channel = input.channel;
  loss.wall_s = wall_s;
  loss.paused_s = paused_s;
  loss.capture_gap_s = input.capture_gap_s;
  loss.startup_s = input.startup_s;
  loss.start_latency_s = input.start_latency_s;
  // Leaves the status at its default, Disabled, which `loss_lines` and `notice_view` skip.
  if (!input.stats) return loss;
  const ChannelSaveStats& stats = *input.stats;
  loss.samples_saved = stats.samples_saved;
  loss.gap_samples = stats.gap_samples;
  loss.received_s = per_second(stats.samples_received, stats.sample_rate);
  loss.saved_s = per_second(stats.samples_saved, stats.sample_rate);
  loss.counted_gap_s = per_second(stats.gap_samples, stats.sample_rate);
  const double startup = input.startup_s.value_or(0.0);
  if (stats.samples_received > 0) {
    loss.samples_received = stats.samples_received;
    // A saver that was not finalized counts as failed even if it reported no failure, and a failed
    // channel is judged whatever its numbers.
    loss.status = stats.failed || !stats.finalized ? ChannelStatus::Failed : ChannelStatus::Ok;
    loss.loss_s = std::max(wall_s - loss.saved_s, 0.0);
    loss.pre_saver_s = wall_s - loss.received_s;
    loss.in_saver_s = loss.received_s - loss.saved_s;
    // Startup excuses only time lost before the saver, and no more than was lost there. With wall
    // 100, received 97, saved 96.5 and startup 2, the loss is 3.5, the pre-saver part 3, the
    // explained part 2 and the judged rest 1.5, which is over the limit.
    const double explained = std::min(std::max(loss.pre_saver_s, 0.0), startup);
    loss.judged_s = std::max(loss.loss_s - explained, 0.0);
    const bool failed = loss.status == ChannelStatus::Failed;
    loss.loss_pct = wall_s > 0 ? loss.loss_s / wall_s * 100.0 : 0.0;
    loss.judged = failed || lossy(loss.judged_s, wall_s);
    const bool mixed_like = input.channel == SaveChannel::Mixed || input.channel == SaveChannel::Aec;
    // A surplus does not show in `loss_s`, so it is tested apart: 102 s received in a 100 s
    // recording give a pre-saver value of -2 and a warning. Mic and Sys are exempt.
    if (!loss.judged && mixed_like && loss.pre_saver_s < -LOSSY_S) loss.judged = true;
  } else {
    loss.status = ChannelStatus::Empty;
    const bool has_capture = input.capture_gap_s.has_value();
    // An empty channel is a loss only where audio was due: Mic and Sys need a known capture gap,
    // Mixed a known startup, and for both a value of 0 is enough. An empty Aec is never judged.
    const bool expected = ((input.channel == SaveChannel::Mic || input.channel == SaveChannel::Sys) && has_capture) ||
                          (input.channel == SaveChannel::Mixed && input.startup_s);
    if (expected) {
      // For 60 s without audio and a startup of 2 s, 58 s remain judged.
      const double explained = std::min(std::max(wall_s, 0.0), startup);
      loss.judged_s = std::max(wall_s - explained, 0.0);
      loss.pre_saver_s = loss.loss_s = wall_s;
      loss.loss_pct = wall_s > 0 ? 100.0 : 0.0;
      loss.judged = lossy(loss.judged_s, wall_s);
    }
  }
  loss.encode = stats.encode;
  return loss;
}

MetricLine save_loss_line(const ChannelLoss& loss) {
  std::string text = fmt::format("[SAVE_LOSS] ch={}", channel_name(loss.channel));
  auto piece = [&](std::string_view name, double value) { text += fmt::format(" {}={}", name, two(value)); };
  piece("wall_s", loss.wall_s);
  piece("paused_s", loss.paused_s);
  piece("received_s", loss.received_s);
  piece("saved_s", loss.saved_s);
  piece("counted_gap_s", loss.counted_gap_s);
  piece("pre_saver_s", loss.pre_saver_s);
  piece("in_saver_s", loss.in_saver_s);
  piece("loss_s", loss.loss_s);
  piece("loss_pct", loss.loss_pct);
  if (loss.capture_gap_s) piece("capture_gap_s", *loss.capture_gap_s);
  if (loss.startup_s) piece("startup_s", *loss.startup_s);
  if (loss.start_latency_s) piece("start_latency_s", *loss.start_latency_s);
  // Left out for an empty channel without loss, where it would be 0 anyway.
  if (loss.loss_s > 0 || loss.status != ChannelStatus::Empty) piece("judged_s", loss.judged_s);
  text += fmt::format(" checkpoints={} status={}", loss.encode.checkpoints_saved, status_name(loss.status));
  return {loss.judged ? util::LogLevel::Warn : util::LogLevel::Info, std::move(text)};
}

MetricLine save_summary_line(const ChannelLoss& loss) {
  return {util::LogLevel::Info,
          fmt::format("[SAVE_SUMMARY] ch={} checkpoints={} failed={} timeouts=0 enc_p50_ms={} enc_p95_ms={} "
                      "enc_max_ms={} merge_ms={} enc_final_ms={}",
                      channel_name(loss.channel), loss.encode.checkpoints_saved, loss.encode.failed_saves,
                      loss.encode.p50_ms, loss.encode.p95_ms, loss.encode.max_ms, loss.encode.merge_ms,
                      loss.encode.final_encode_ms)};
}

MetricLines SaveLossReport::loss_lines() const {
  MetricLines out;
  for (const auto& loss : losses) {
    if (loss.status == ChannelStatus::Disabled) continue;
    out.push_back(save_loss_line(loss));
    out.push_back(save_summary_line(loss));
  }
  return out;
}

std::optional<SaveLossReport> emit_at_stop(const session::RecordingState& state, const LedgerList& ledger,
                                           const LedgerSources& sources) {
  if (ledger.empty()) return std::nullopt;
  const CaptureGapRegistry& capture = sources.capture ? *sources.capture : capture_gap_registry();
  const TapRegistry& tap = sources.tap ? *sources.tap : tap_registry();
  const QueueReporter& queues = sources.queues ? *sources.queues : queue_reporter();
  const QueueGauges& gauges = sources.gauges ? *sources.gauges : queue_gauges();
  const std::uint64_t now = sources.now_ms.value_or(metrics_ms());

  std::array<std::optional<ChannelSaveStats>, 4> stats;
  for (const auto& [channel, counters] : ledger) {
    // A null entry leaves its channel without stats, so it ends up Disabled. Of two entries for
    // one channel the later wins.
    if (counters) stats[index(channel)] = counters->stats();
  }
  double wall_s = 0.0;
  double paused_s = 0.0;
  if (auto frozen = state.active_duration_at_stop()) {
    std::tie(wall_s, paused_s) = *frozen;
  } else {
    CZ_DEBUG("[SAVE_LOSS] freeze=missing wall_source=live");
    // With no duration at all the wall time is 0, which `channel_loss` and `lossy` check before
    // dividing by it.
    wall_s = state.get_active_recording_duration().value_or(0.0);
    paused_s = state.get_total_pause_duration();
  }
  const std::optional<std::uint64_t> start = state.started_mono_ms();

  std::optional<CaptureInfo> mic;
  if (auto snapshot = capture.snapshot(SOURCE_MIC, &state, now)) {
    mic = CaptureInfo{snapshot->gap_total_s, snapshot->live_start_ms, std::nullopt};
  }
  std::optional<CaptureInfo> sys;
  if (auto snapshot = capture.snapshot(SOURCE_SYS, &state, now)) {
    // The tap is asked only when the registry has no system entry, and a tap registered before
    // this recording's start is ignored. The same condition keeps the subtraction below from
    // wrapping.
    sys = CaptureInfo{snapshot->gap_total_s, snapshot->live_start_ms, std::nullopt};
  } else if (const TapSnapshot t = tap.snapshot(); start && t.present && t.registered_ms >= *start) {
    const std::uint64_t latency_ms = t.registered_ms - *start;
    // A tap registered 2500 ms after the start gives a live start of start + 1000 and a latency of
    // 2.5 s, so Sys cannot excuse the 1.5 s beyond the cap. At 800 ms the live start is exact and
    // no latency is set.
    sys = CaptureInfo{t.dropped_s, std::min(*start + 1000, t.registered_ms),
                      latency_ms > 1000 ? std::optional<double>(static_cast<double>(latency_ms) / 1000.0)
                                        : std::nullopt};
  }

  const auto inputs = channel_inputs(stats, mic, sys, start, wall_s);
  SaveLossReport report;
  for (std::size_t i = 0; i < inputs.size(); ++i) report.losses[i] = channel_loss(inputs[i], wall_s, paused_s);

  MetricLines lines = report.loss_lines();
  const HighWaterView hw = queues.high_water(gauges, sources.tx.value_or(transcription_backlog()));
  lines.push_back({util::LogLevel::Info, high_water_line(false, hw.first)});
  if (hw.stopped && hw.second) lines.push_back({util::LogLevel::Info, high_water_line(true, *hw.second)});
  log_lines(kLogTarget, lines);
  // This moves the texts out of `lines`, so the logging has to come first.
  for (auto& line : lines) report.lines.push_back(std::move(line.text));

  // Taken only for the store, so `last_report` does not wait for the logging above.
  std::lock_guard lock(last_mutex);
  last() = report;
  return report;
}

std::optional<SaveLossReport> last_report() {
  std::lock_guard lock(last_mutex);
  // The copy is made while the lock is still held, so the caller's report cannot change under it.
  return last();
}

// Narrows this namespace's report to the session type of the same name, which gets two figures
// each for Mixed and Mic. A disabled channel becomes none, so it stays distinct from one with zero
// loss.
session::SaveLossReport notice_view(const SaveLossReport& report) {
  auto entry = [&](SaveChannel channel) -> std::optional<session::SaveLossEntry> {
    const ChannelLoss& loss = report.losses[index(channel)];
    if (loss.status == ChannelStatus::Disabled) return std::nullopt;
    return session::SaveLossEntry{loss.in_saver_s, loss.judged_s};
  };
  return session::SaveLossReport{entry(SaveChannel::Mixed), entry(SaveChannel::Mic)};
}

}  // namespace corvane::audio::recording
