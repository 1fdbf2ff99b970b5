/*
 * Plans transcription windows from speech spans and cuts the audio to match. Spans are clamped,
 * sorted and merged into regions, each region is split by emit_region, and the resulting times
 * become sample ranges and, if wanted, copied segments. Every planning entry point goes through
 * plan_coarse_windows, so the ranges and the segments agree for the same input. The only outside
 * state is the environment switch, which the planner itself does not consult, so the caller has to
 * ask for it.
 */
#include "speech/coarse_window.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "util/log.h"
#include "util/utf8.h"

namespace corvane::speech {

namespace {

constexpr std::string_view kLogTarget = "corvane::audio::transcription::coarse_window";
constexpr double SAMPLE_RATE = 16000.0;
// Floor in seconds for the lengths used while splitting, so a zero or negative setting still moves
// the split forward.
constexpr double MIN_LEN = 0.001;

double clamp_time(double t, double total) {
  // NaN would pass through std::clamp unchanged. A total that is zero, negative or NaN makes the
  // upper bound 0, so every span collapses to nothing and is dropped later.
  if (std::isnan(t)) return 0.0;
  return std::clamp(t, 0.0, total > 0.0 ? total : 0.0);
}

std::size_t sample_index(double seconds) {
  // Rounds to the nearest sample: 1.5 s gives 24000. Casting a double outside the integer's range
  // is undefined, hence the limits below; the huge result for late times is cut to the sample
  // count by the caller.
  const double r = std::round(seconds * SAMPLE_RATE);
  if (!(r > 0.0)) return 0;  // negative or NaN
  if (r >= 1.8e19) return static_cast<std::size_t>(-1);
  return static_cast<std::size_t>(r);
}

}  // namespace

TranscriptionEngineKind engine_kind_from_provider_str(std::string_view provider) {
  const std::string id = util::ascii_lower(util::utf8_trim(provider));
  if (id == "whisper" || id == "localwhisper") return TranscriptionEngineKind::Whisper;
  if (id == "parakeet") return TranscriptionEngineKind::Parakeet;
  return TranscriptionEngineKind::Other;
}

namespace coarse_window {

bool coarse_windowing_enabled() {
  const char* raw = std::getenv(std::string(SWITCH_VARIABLE).c_str());
  // Windowing is on by default: an unset variable, invalid UTF-8 or an unknown word all leave it
  // on.
  if (!raw || !util::is_valid_utf8(raw)) return true;
  const std::string value = util::ascii_lower(util::utf8_trim(raw));
  return !(value == "0" || value == "false" || value == "no");
}

// Splits greedily from the left. With the default settings, a region from 0 to 70 with cuts at 25
// and 52 gives [0, 25], [25, 52] and [52, 70]: each cut lies within 10 s before its target, and
// the last 18 s fit in one window.
void emit_region(std::span<const double> cut_points, const CoarseWindowConfig& config, std::vector<Window>& out,
                 double a, double b) {
  const double length = b - a;
  if (!(length > 0.0)) return;
  if (length <= config.max_len) {
    out.push_back({a, b});
    return;
  }
  const double hard = std::max(config.max_len, MIN_LEN);
  const double target_len = std::clamp(config.target_len, MIN_LEN, hard);
  // Reached only when max_len is below MIN_LEN and the floor has raised the limit.
  if (length <= hard) {
    out.push_back({a, b});
    return;
  }
  double cur = a;
  while (true) {
    const double target = cur + target_len;
    const double hardest = cur + hard;
    const double low = std::max(target - config.snap_tolerance, cur);
    // The cap keeps a snapped window within the hard limit. When target_len equals max_len, as by
    // default, only cuts at or before the target can be chosen.
    const double high = std::min(target + config.snap_tolerance, hardest);
    double end = target;
    std::optional<double> best_distance;
    for (double c : cut_points) {
      // The strict lower bound keeps a chosen cut beyond cur, so no empty window arises.
      if (!(c > low && c <= high)) continue;
      const double distance = std::abs(c - target);
      // The strict comparison lets the earlier of two equally near cuts win.
      if (!best_distance || distance < *best_distance) {
        best_distance = distance;
        end = c;
      }
    }
    // Times so large that one step no longer moves them: the rest is one window rather than an endless loop.
    if (!(end > cur)) break;
    out.push_back({cur, end});
    cur = end;
    if (b - cur <= hard) break;
  }
  if (b > cur) out.push_back({cur, b});
}

std::vector<Window> plan_coarse_windows(std::span<const Span> spans, const CoarseWindowConfig& config,
                                        double total_duration) {
  struct Clamped {
    double start;
    double end;
  };
  std::vector<Clamped> kept;
  kept.reserve(spans.size());
  for (const auto& s : spans) {
    const double start = clamp_time(s.start, total_duration);
    const double end = clamp_time(s.end, total_duration);
    if (end > start) kept.push_back({start, end});
  }
  std::vector<Window> out;
  if (kept.empty()) return out;
  std::stable_sort(kept.begin(), kept.end(), [](const Clamped& x, const Clamped& y) { return x.start < y.start; });

  std::vector<double> cuts;
  double region_start = kept.front().start;
  double region_end = kept.front().end;
  for (std::size_t i = 1; i < kept.size(); ++i) {
    const auto& s = kept[i];
    // The gap runs from the furthest end so far, so overlapping spans give a negative gap and
    // join. With a bridge gap of 2, spans 0-4, 5-9 and 15-20 form the regions 0-9, with a cut at
    // 5, and 15-20.
    if (s.start - region_end <= config.bridge_gap) {
      if (s.start > region_start) cuts.push_back(s.start);
      // A span nested inside an earlier one must not pull the region's end back.
      region_end = std::max(region_end, s.end);
    } else {
      emit_region(cuts, config, out, region_start, region_end);
      cuts.clear();
      region_start = s.start;
      region_end = s.end;
    }
  }
  // The last region has no following span to close it.
  emit_region(cuts, config, out, region_start, region_end);
  return out;
}

std::vector<WindowRange> plan_windowed_ranges(std::size_t sample_count, std::span<const Span> spans,
                                              const CoarseWindowConfig& config, double total_duration) {
  const auto windows = plan_coarse_windows(spans, config, total_duration);
  const auto labelled = std::count_if(spans.begin(), spans.end(), [](const Span& s) { return s.speaker.has_value(); });
  CZ_INFO(
      "[coarse_window] planned {} window(s) over [{:.2f}, {:.2f}]s from {} span(s) ({} speaker-aware), "
      "total_duration={:.2f}s, target_len={:.1f}s max_len={:.1f}s bridge_gap={:.1f}s",
      windows.size(), windows.empty() ? 0.0 : windows.front().start, windows.empty() ? 0.0 : windows.back().end,
      spans.size(), labelled, total_duration, config.target_len, config.max_len, config.bridge_gap);

  std::vector<WindowRange> out;
  out.reserve(windows.size());
  for (const auto& w : windows) {
    const std::size_t from = sample_index(w.start);
    // Only the end is clipped: a window starting past the audio then has from >= to and is
    // skipped. The millisecond times still come from the plan, not from the clipped range.
    const std::size_t to = std::min(sample_index(w.end), sample_count);
    if (from >= to) continue;
    out.push_back({from, to, w.start * 1000.0, w.end * 1000.0});
  }
  return out;
}

std::vector<SpeechSegment> plan_windowed_segments(std::span<const float> samples, std::span<const Span> spans,
                                                  const CoarseWindowConfig& config, double total_duration) {
  std::vector<SpeechSegment> out;
  for (const auto& range : plan_windowed_ranges(samples.size(), spans, config, total_duration)) {
    SpeechSegment seg;
    seg.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(range.from),
                       samples.begin() + static_cast<std::ptrdiff_t>(range.to));
    seg.start = range.start_ms;
    seg.end = range.end_ms;
    seg.score = 1.0f;
    out.push_back(std::move(seg));
  }
  return out;
}

}  // namespace coarse_window
}  // namespace corvane::speech
