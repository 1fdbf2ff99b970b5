/*
 * Records when a stop reaches each phase and logs the times. mark() stores milliseconds since the
 * GuardAcquired mark, which must therefore come first, and warns when a limit is passed. read()
 * copies the stores for timing_line(), which turns pairs of marks into intervals. Unset marks are
 * -1 throughout.
 */
#include "audio/session/stop/stop_phase.h"

#include <fmt/format.h>

#include "audio/common/metrics_clock.h"
#include "util/log.h"

namespace corvane::audio::session::stop_phase {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::session::stop_phase";

// Indexed by the Phase value, so the order must match the enum.
constexpr std::array<std::string_view, PHASE_COUNT> NAMES = {
    "GuardAcquired",  "OverlayHide",    "StoppingStarted", "ManagerTaken",   "IsRecordingFalse", "MonitorStop",
    "StreamsStopped", "FlushAcked",     "PipelineExited",  "DiarizationSealed", "DrainStarted",  "DrainDone",
    "ModelUnloaded",  "MetricsDone",    "SaveStarted",     "AudioFinalized", "SaveDone",         "StoppedEmitted",
    "DbSeeded",       "GuardDropped",   "StoppingFinished", "StopComplete"};

std::int64_t diff(std::int64_t later, std::int64_t earlier) {
  // An unset end gives -1 instead of a false interval: 1500 and 300 give 1200, but 1500 and -1
  // give -1.
  return later < 0 || earlier < 0 ? -1 : later - earlier;
}

}  // namespace

std::string_view phase_name(std::uint8_t phase) { return phase < PHASE_COUNT ? NAMES[phase] : std::string_view("None"); }

std::string PhaseLine::text() const {
  std::string line = fmt::format("[STOP_PHASE] name={} t_ms={}", phase_name(phase), t_ms);
  if (exceeded) line += fmt::format(" limit_ms={}", limit);
  return line;
}

std::string timing_line(const Marks& t) {
  return fmt::format(
      "[STOP_TIMING] total_ms={} overlay_ms={} monitor_ms={} streams_ms={} flush_ms={} pipeline_ms={} "
      "audio_final_ms={} drain_ms={} unload_ms={} metrics_ms={} save_ms={} db_ms={}",
      t[StoppingFinished], diff(t[StoppingStarted], t[OverlayHide]), diff(t[MonitorStop], t[IsRecordingFalse]),
      diff(t[StreamsStopped], t[MonitorStop]), diff(t[FlushAcked], t[StreamsStopped]),
      diff(t[PipelineExited], t[FlushAcked]), t[AudioFinalized], diff(t[DrainDone], t[DrainStarted]),
      diff(t[ModelUnloaded], t[DrainDone]), diff(t[MetricsDone], t[ModelUnloaded]),
      diff(t[SaveDone], t[SaveStarted]), diff(t[DbSeeded], t[StoppedEmitted]));
}

StopPhases::StopPhases() {
  for (auto& t : t_ms_) t.store(-1);
}

PhaseLine StopPhases::mark(std::uint8_t phase, std::int64_t now_ms) {
  if (phase >= PHASE_COUNT) return {};
  if (phase == GuardAcquired) {
    // Clearing first keeps an earlier stop's marks out of this stop's intervals when a phase is
    // skipped.
    for (auto& t : t_ms_) t.store(-1);
    epoch_ms_.store(now_ms);
  }
  std::int64_t t_ms = now_ms - epoch_ms_.load();
  t_ms_[phase].store(t_ms);
  last_mark_ms_.store(now_ms);
  // Stored last, so a reader that sees the new phase also sees a mark time at least that recent.
  current_.store(phase);

  PhaseLine line{false, 0, t_ms, phase};
  std::int64_t measured = -1;
  if (phase == StreamsStopped) {
    line.limit = STREAMS_STOPPED_LIMIT_MS;
    // With IsRecordingFalse at 400 and StreamsStopped at 2500, 2100 exceeds 2000 and warns;
    // exactly 2000 does not. If IsRecordingFalse was not marked, measured is -1 and cannot exceed
    // the limit.
    measured = diff(t_ms_[StreamsStopped].load(), t_ms_[IsRecordingFalse].load());
  } else if (phase == AudioFinalized) {
    line.limit = AUDIO_FINALIZED_LIMIT_MS;
    measured = t_ms;
  }
  line.exceeded = line.limit > 0 && measured > line.limit;
  if (line.exceeded) {
    CZ_WARN("{}", line.text());
  } else {
    CZ_INFO("{}", line.text());
  }
  return line;
}

Marks StopPhases::read() const {
  Marks out{};
  // Each mark is loaded separately, so a copy taken while a stop is marking may mix older and
  // newer values.
  for (std::size_t i = 0; i < PHASE_COUNT; ++i) out[i] = t_ms_[i].load();
  return out;
}

void StopPhases::emit_timing() const {
  if (!util::log_enabled(util::LogLevel::Info, kLogTarget)) return;
  CZ_INFO("{}", timing_line(read()));
}

StopPhases& marks() {
  static StopPhases stores;
  return stores;
}

void mark(std::uint8_t phase) { marks().mark(phase, common::metrics_now_ms()); }
void emit_timing() { marks().emit_timing(); }

}  // namespace corvane::audio::session::stop_phase
