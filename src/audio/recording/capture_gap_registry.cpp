/*
 * Keeps, for each source, a running account of the audio its streams failed to deliver and turns
 * it into log lines. A slot pairs the live counter with totals folded in from the streams it
 * replaced, so a reading is those totals plus a fresh evaluation of the live counter. Periodic
 * reports leave the slot in place and move only its reporting marks, while summaries are made from
 * slots already moved out of the registry, so none is summarized twice.
 */
#include "audio/recording/capture_gap_registry.h"

#include <algorithm>

#include <utility>

#include <fmt/format.h>

namespace corvane::audio::recording {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::reliability_metrics::capture_gap";
constexpr double REPORT_THRESHOLD_S = 0.05;

std::string_view source_name(std::size_t source) { return source == SOURCE_MIC ? "mic" : "sys"; }

// An expired owner matches nobody, so a slot left by a destroyed recording counts as foreign even
// if a new state sits at the same address; a null `b` never matches either.
bool same_owner(const std::weak_ptr<session::RecordingState>& a, const session::RecordingState* b) {
  auto held = a.lock();
  return held && held.get() == b;
}
}  // namespace

CaptureGapRegistry& capture_gap_registry() {
  static CaptureGapRegistry registry;
  return registry;
}

CaptureSnapshot CaptureGapRegistry::Slot::snapshot(std::uint64_t now) const {
  const CounterFigures current = evaluate(*counter, sample_rate, channels, now);
  CaptureSnapshot out;
  out.gap_total_s = acc_gap_s + current.gap_s;
  out.delivered_s = acc_delivered_s + current.delivered_s;
  out.lifetime_s = acc_lifetime_s + current.lifetime_s;
  out.dead_s = acc_dead_s + current.dead_s;
  // Once a stream has been replaced, the first stream's start stands for the source, so a rebuild
  // does not move it.
  out.live_start_ms = startup_cache ? startup_cache->first : current.live_start;
  out.startup_s = static_cast<double>(startup_cache ? startup_cache->second : current.startup_ms) / 1000.0;
  return out;
}

MetricLine CaptureGapRegistry::summary_line(std::size_t source, const CaptureSnapshot& f) {
  return {util::LogLevel::Info,
          fmt::format("[CAPTURE_GAP] summary ch={} gap_total_s={:.2f} delivered_s={:.2f} lifetime_s={:.2f} "
                      "startup_s={:.2f} dead_s={:.2f}",
                      source_name(source), f.gap_total_s, f.delivered_s, f.lifetime_s, f.startup_s, f.dead_s)};
}

MetricLines CaptureGapRegistry::register_with(const std::shared_ptr<session::RecordingState>& state,
                                              std::size_t source, std::shared_ptr<CaptureCounter> counter,
                                              std::uint32_t rate, std::uint16_t channels) {
  MetricLines lines;
  if (source > SOURCE_SYS || !counter) return lines;
  const std::uint64_t created = counter->created_ms;
  std::array<std::optional<Slot>, 2> taken;
  {
    std::lock_guard lock(mutex_);
    // One foreign slot empties both, so a new recording that registers its microphone first does
    // not inherit the old one's system slot.
    const bool foreign = std::any_of(slots_.begin(), slots_.end(), [&](const std::optional<Slot>& slot) {
      return slot && !same_owner(slot->owner, state.get());
    });
    if (foreign) taken.swap(slots_);
    auto& slot = slots_[source];
    if (!slot) {
      slot.emplace();
    } else {
      // Time after the new stream's creation belongs to the new stream; an old one still open then
      // would otherwise have it expected twice.
      const std::uint64_t t = std::min(slot->counter->ended_ms.load(), created);
      const CounterFigures old = evaluate(*slot->counter, slot->sample_rate, slot->channels, t);
      slot->acc_gap_s += old.gap_s;
      slot->acc_delivered_s += old.delivered_s;
      slot->acc_lifetime_s += old.lifetime_s;
      slot->acc_dead_s += old.dead_s;
      if (!slot->startup_cache) slot->startup_cache = std::make_pair(old.live_start, old.startup_ms);
      slot->dead_reported = false;
    }
    slot->counter = std::move(counter);
    slot->owner = state;
    slot->sample_rate = rate;
    slot->channels = channels;
  }
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (taken[i]) lines.push_back(summary_line(i, taken[i]->snapshot(created)));
  }
  log_lines(kLogTarget, lines);
  return lines;
}

MetricLines CaptureGapRegistry::report_if_due(std::uint64_t now) {
  MetricLines lines;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      auto& slot = slots_[i];
      if (!slot) continue;
      const CounterFigures f = evaluate(*slot->counter, slot->sample_rate, slot->channels, now);
      const double total = slot->acc_gap_s + f.gap_s;
      // A late buffer can shrink the gap: a fall from 0.20 to 0.12 gives 0 here, and a return to
      // 0.20 then counts 0.08.
      const double fresh = std::max(total - slot->last_total_gap_s, 0.0);
      const std::uint64_t start = slot->report_point_ms ? std::max(f.live_start, *slot->report_point_ms) : f.live_start;
      const std::uint64_t end = std::min(now, slot->counter->ended_ms.load());
      const double window_s = static_cast<double>(sat_sub(end, start)) / 1000.0;
      // After its dead line a stream logs no more gap warnings until a rebuild clears the flag;
      // that line also bypasses the limiter.
      if (!slot->dead_reported) {
        if (f.dead_s >= REPORT_THRESHOLD_S) {
          slot->dead_reported = true;
          lines.push_back({util::LogLevel::Warn,
                           fmt::format("[CAPTURE_GAP] ch={} gap_s={:.2f} window_s={:.1f} total_s={:.2f} dead=1",
                                       source_name(i), fresh, window_s, total)});
        } else if (fresh >= REPORT_THRESHOLD_S) {
          if (auto suppressed = slot->gap_limiter->allow(now)) {
            lines.push_back({util::LogLevel::Warn,
                             fmt::format("[CAPTURE_GAP] ch={} gap_s={:.2f} window_s={:.1f} total_s={:.2f}{}",
                                         source_name(i), fresh, window_s, total, suffix(*suppressed))});
          }
        }
      }
      // These move even when no line was logged, so gap_s covers the time since the previous call;
      // a line the limiter dropped leaves its gap only in total_s.
      slot->last_total_gap_s = total;
      slot->report_point_ms = end;
    }
  }
  log_lines(kLogTarget, lines);
  return lines;
}

MetricLines CaptureGapRegistry::emit_summary(std::uint64_t now, std::uint64_t cutoff) {
  MetricLines lines;
  std::array<std::optional<Slot>, 2> taken;
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      // The exchange empties the slot; a plain move would leave it engaged with a null counter for
      // the next report to dereference. A source rebuilt after the cutoff stays, with its earlier
      // totals.
      if (slots_[i] && slots_[i]->counter->created_ms <= cutoff) taken[i] = std::exchange(slots_[i], std::nullopt);
    }
  }
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (taken[i]) lines.push_back(summary_line(i, taken[i]->snapshot(now)));
  }
  log_lines(kLogTarget, lines);
  return lines;
}

std::optional<CaptureSnapshot> CaptureGapRegistry::snapshot(std::size_t source, const session::RecordingState* owner,
                                                            std::uint64_t now) const {
  std::lock_guard lock(mutex_);
  // The range check comes first because it guards the indexing.
  if (source > SOURCE_SYS || !slots_[source] || !same_owner(slots_[source]->owner, owner)) return std::nullopt;
  return slots_[source]->snapshot(now);
}

}  // namespace corvane::audio::recording
