/*
 * Matches words to speaker segments in one pass over the words. The segments are first filtered to
 * those with sound times; a word with a positive length is then matched by its own times, any
 * other by the span of its group. Both matchers share one nearest-segment search, and the chosen
 * position supplies the speaker.
 */
#include "diarization/align_words.h"

#include <algorithm>
#include <cmath>

namespace corvane::diarization {
namespace {

// A word this far after the previous one starts a new group.
constexpr double kGroupGapSeconds = 0.15;
// How far a word may lie from a segment it does not overlap and still belong to it.
constexpr double kNearSeconds = 0.25;

// `index` is the position in the caller's full list, not in the filtered one, so it can be
// returned as it is and used to look up the speaker.
struct Usable {
  std::size_t index;
  double a;
  double b;
};

std::vector<Usable> usable_segments(std::span<const database::TranscriptSegment> segments) {
  std::vector<Usable> out;
  out.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& s = segments[i];
    if (!s.audio_start_time || !s.audio_end_time) continue;
    const double a = *s.audio_start_time;
    const double b = *s.audio_end_time;
    // NaN needs its own test, since `b < a` is false when either side is NaN.
    if (std::isnan(a) || std::isnan(b) || b < a) continue;
    out.push_back({i, a, b});
  }
  return out;
}

// The nearest segment by `gap` (at most kNearSeconds; the earlier on ties).
template <class Gap>
std::optional<std::size_t> nearest(const std::vector<Usable>& usable, Gap gap) {
  std::optional<std::size_t> best;
  double best_gap = 0.0;
  for (const auto& u : usable) {
    const double g = gap(u);
    if (!(g <= kNearSeconds)) continue;
    if (!best || g < best_gap) {
      best = u.index;
      best_gap = g;
    }
  }
  return best;
}

std::optional<std::size_t> by_overlap(const std::vector<Usable>& usable, double s, double e) {
  std::optional<std::size_t> best;
  double best_overlap = 0.0;
  for (const auto& u : usable) {
    // Negative when the two lie apart: word 1.0 to 1.4 against segment 1.3 to 2.0 gives 0.1,
    // against 1.6 to 2.0 gives -0.2. Merely touching gives 0, which does not count here and falls
    // to the gap search.
    const double overlap = std::min(e, u.b) - std::max(s, u.a);
    if (overlap > best_overlap) {
      best = u.index;
      best_overlap = overlap;
    }
  }
  if (best) return best;
  return nearest(usable, [&](const Usable& u) { return e < u.a ? u.a - e : s - u.b; });
}

std::optional<std::size_t> by_group(const std::vector<Usable>& usable, double gs, double ge) {
  if (ge > gs) {
    std::optional<std::size_t> best;
    double best_ratio = 0.0;
    for (const auto& u : usable) {
      const double intersection = std::min(ge, u.b) - std::max(gs, u.a);
      if (!(intersection > 0.0)) continue;
      // As the two intersect, smallest start to largest end is their union. For group 1.0 to 2.0,
      // segment 0.0 to 4.0 scores 1.0/4.0 = 0.25 and loses to 1.5 to 2.5 with 0.5/1.5 = 0.33.
      const double ratio = intersection / (std::max(ge, u.b) - std::min(gs, u.a));
      if (ratio > best_ratio) {
        best = u.index;
        best_ratio = ratio;
      }
    }
    // A span that intersects nothing stays unassigned; the nearest search is not tried for it.
    return best;
  }
  // Inside a segment the gap is negative: instant 2.0 in 1.0 to 5.0 gives -3.0, which beats a
  // segment outside it.
  if (ge == gs) return nearest(usable, [&](const Usable& u) { return gs < u.a ? u.a - gs : gs - u.b; });
  return std::nullopt;  // a NaN start
}

struct Group {
  double start;
  double end;
};

// The group span of every word (index by word).
std::vector<Group> group_spans(std::span<const speech::WordTiming> words) {
  std::vector<Group> spans(words.size());
  std::size_t first = 0;
  auto close = [&](std::size_t end_exclusive) {
    const double start = words[first].start_sec;
    double end = start;
    for (std::size_t i = first; i < end_exclusive; ++i) {
      for (double t : {words[i].start_sec, words[i].end_sec}) {
        // The negated test also replaces a NaN `end`, left by a NaN start, with the first real
        // time.
        if (!std::isnan(t) && !(t <= end)) end = t;
      }
    }
    for (std::size_t i = first; i < end_exclusive; ++i) spans[i] = {start, end};
  };
  for (std::size_t i = 1; i < words.size(); ++i) {
    if (words[i].start_sec - words[i - 1].end_sec > kGroupGapSeconds) {
      close(i);
      first = i;
    }
  }
  if (!words.empty()) close(words.size());
  return spans;
}

}  // namespace

std::vector<DiarizedWord> align(std::span<const database::TranscriptSegment> segments,
                                std::span<const speech::WordTiming> words) {
  std::vector<DiarizedWord> out;
  if (words.empty()) return out;
  const auto usable = usable_segments(segments);
  std::vector<Group> groups;  // computed only once a word without a positive length needs them
  out.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    std::optional<std::size_t> chosen;
    if (w.end_sec > w.start_sec) {
      chosen = by_overlap(usable, w.start_sec, w.end_sec);
    } else {
      if (groups.empty()) groups = group_spans(words);
      chosen = by_group(usable, groups[i].start, groups[i].end);
    }
    DiarizedWord d{.word = w.word, .confidence = w.confidence, .start = w.start_sec, .end = w.end_sec};
    if (chosen) {
      d.segment_index = chosen;
      d.speaker = segments[*chosen].speaker;
    }
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace corvane::diarization
