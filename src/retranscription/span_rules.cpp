/*
 * Selects the speech a span retranscription works on and merges its rows into a saved transcript.
 * segments_from turns the span start into a cut point and passes each segment reaching past it
 * through clipped_to. The other two functions work on transcript rows, whose times are in seconds
 * where speech segments use milliseconds. No state is shared between calls.
 */
#include "retranscription/span_rules.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstddef>
#include <limits>

namespace corvane::retranscription {

std::vector<speech::SpeechSegment> segments_from(std::vector<speech::SpeechSegment> segments, double span_start_s) {
  // Seconds become milliseconds here: a span start of 10 s puts the cut at 9500 ms, so a segment
  // from 9000 to 9500 is dropped and one from 9000 to 10000 loses its first half.
  const double cut = span_start_s * 1000.0 - SPAN_LEAD_IN_MS;
  std::vector<speech::SpeechSegment> kept;
  kept.reserve(segments.size());
  for (auto& segment : segments) {
    if (segment.end > cut) kept.push_back(clipped_to(std::move(segment), cut));
  }
  return kept;
}

speech::SpeechSegment clipped_to(speech::SpeechSegment segment, double cut_ms) {
  if (segment.start >= cut_ms) return segment;
  const std::size_t n = segment.samples.size();
  // std::round rounds halves away from zero; a negative share (or NaN) keeps everything, a huge one nothing.
  const double share = std::round((cut_ms - segment.start) / (segment.end - segment.start) * static_cast<double>(n));
  std::size_t k = 0;
  if (share > 0.0) {
    // Casting a double beyond the range of size_t is undefined, so such a share is caught before
    // the cast.
    k = share >= static_cast<double>(std::numeric_limits<std::size_t>::max()) ? std::numeric_limits<std::size_t>::max()
                                                                              : static_cast<std::size_t>(share);
  }
  k = std::min(k, n);
  segment.samples.erase(segment.samples.begin(), segment.samples.begin() + static_cast<std::ptrdiff_t>(k));
  segment.start = cut_ms;
  return segment;
}

bool saved_rows_cover(const database::TranscriptSegment& segment, const std::vector<SavedSpan>& saved) {
  if (!segment.audio_start_time || !segment.audio_end_time) return false;
  const double a = *segment.audio_start_time;
  const double b = *segment.audio_end_time;
  if (!(b > a)) return false;
  std::vector<SavedSpan> inside;
  for (const auto& span : saved) {
    SavedSpan clipped{std::max(span.start, a), std::min(span.end, b)};
    // Drops spans that miss the segment, and spans with a NaN bound, for which the comparison is
    // false.
    if (clipped.start < clipped.end) inside.push_back(clipped);
  }
  if (inside.empty()) return false;
  std::sort(inside.begin(), inside.end(), [](const SavedSpan& x, const SavedSpan& y) {
    return std::strong_order(x.start, y.start) < 0;
  });
  double covered = 0.0;
  double cursor = a;
  for (const auto& span : inside) {
    // Measuring from the cursor keeps overlaps from counting twice: for a segment 10 to 20 and
    // saved spans 8 to 13 and 12 to 15, 3 s and then 2 s are added, and 2 * 5 >= 10 means covered.
    const double low = std::max(span.start, cursor);
    if (span.end > low) {
      covered += span.end - low;
      cursor = span.end;
    }
  }
  return 2.0 * covered >= b - a;
}

std::vector<database::TranscriptSegment> span_transcript_rows(std::vector<database::TranscriptSegment> from_file,
                                                              const std::vector<database::TranscriptSegment>& inserted) {
  from_file.insert(from_file.end(), inserted.begin(), inserted.end());
  std::stable_sort(from_file.begin(), from_file.end(),
                   [](const database::TranscriptSegment& x, const database::TranscriptSegment& y) {
                     return std::strong_order(x.audio_start_time.value_or(0.0), y.audio_start_time.value_or(0.0)) < 0;
                   });
  return from_file;
}

}  // namespace corvane::retranscription
