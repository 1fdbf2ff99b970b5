/*
 * Decides for each batch which microphone segments are kept, by comparing them with system speech
 * on a shared time line in milliseconds. It first forgets old system spans, then records all
 * system segments of the batch, and only then judges the microphone segments, so their order
 * within the batch does not matter. The spans and the latest system end persist between calls.
 */
#include "audio/pipeline/echo_gate.h"

#include <algorithm>
#include <limits>

#include "util/log.h"

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::echo_gate";

// The share of [s, e] (d long) that [ss, se] covers.
double overlap_ratio(double s, double e, double d, double ss, double se) {
  // Spans that do not meet give a negative difference, clamped to 0. Example: a segment 1000 to
  // 3000 against speech 2000 to 3500 shares 1000 of 2000 ms, ratio 0.5, which reaches the
  // threshold.
  return std::max(std::min(e, se) - std::max(s, ss), 0.0) / d;
}
}  // namespace

std::vector<TaggedSpeechSegment> EchoGate::filter(std::vector<TaggedSpeechSegment> batch,
                                                  std::optional<SpeechSpan> system_speech) {
  double earliest_mic = std::numeric_limits<double>::infinity();
  for (const auto& t : batch)
    if (t.side == Side::Microphone) earliest_mic = std::min(earliest_mic, t.segment.start_ms);
  // The horizon is measured from the earliest microphone segment, since that one reaches furthest
  // back: a start at 15000 ms forgets spans that ended before 5000 ms. Without microphone segments
  // the latest system end takes its place.
  double horizon = -HORIZON_MS;
  if (earliest_mic != std::numeric_limits<double>::infinity()) {
    horizon = earliest_mic - HORIZON_MS;
  } else if (has_last_system_end_) {
    horizon = last_system_end_ms_ - HORIZON_MS;
  }
  while (!system_spans_.empty() && system_spans_.front().second < horizon) system_spans_.pop_front();

  for (const auto& t : batch) {
    if (t.side != Side::System) continue;
    system_spans_.emplace_back(t.segment.start_ms, t.segment.end_ms);
    // Keeps the maximum, because a later arrival may end earlier than one already seen.
    if (!has_last_system_end_ || t.segment.end_ms > last_system_end_ms_) {
      has_last_system_end_ = true;
      last_system_end_ms_ = t.segment.end_ms;
    }
  }

  std::vector<TaggedSpeechSegment> kept;
  kept.reserve(batch.size());
  for (auto& t : batch) {
    if (t.side == Side::System) {
      kept.push_back(std::move(t));
      continue;
    }
    const double s = t.segment.start_ms;
    const double e = t.segment.end_ms;
    // At least 1 ms, so that an empty segment does not divide by zero.
    const double d = std::max(e - s, 1.0);
    if (system_speech) {
      const double current = overlap_ratio(s, e, d, system_speech->start_ms, system_speech->end_ms);
      if (current >= OVERLAP_THRESHOLD) {
        CZ_DEBUG(
            "[CHANNEL_ECHO_GATE] Dropping mic segment ({:.0f} ms @ {:.0f}) — system VAD currently active, overlap "
            "ratio {:.2f} >= threshold {:.2f}",
            d, s, current, OVERLAP_THRESHOLD);
        continue;
      }
    }
    double ratio = 0.0;
    // The largest overlap with one single span counts; overlaps are not added up, so two spans
    // covering 30% each give 0.3 and the segment passes this test.
    for (const auto& [ss, se] : system_spans_) ratio = std::max(ratio, overlap_ratio(s, e, d, ss, se));
    if (ratio >= OVERLAP_THRESHOLD) {
      CZ_DEBUG("[CHANNEL_ECHO_GATE] Dropping mic segment ({:.0f} ms @ {:.0f}) — overlap ratio {:.2f} >= threshold {:.2f}",
               d, s, ratio, OVERLAP_THRESHOLD);
      continue;
    }
    // Applies only to a start at or after the latest end: with an end at 5000 ms, a start at 5099
    // is dropped and one at 5100 is kept.
    if (has_last_system_end_ && s >= last_system_end_ms_ && s - last_system_end_ms_ < TAIL_HOLD_OFF_MS) {
      CZ_DEBUG(
          "[CHANNEL_ECHO_GATE] Dropping mic segment ({:.0f} ms @ {:.0f}) — starts {:.0f} ms after the system end at "
          "{:.0f} ms, within the echo canceller's tail hold-off",
          d, s, s - last_system_end_ms_, last_system_end_ms_);
      continue;
    }
    if (ratio > 0.0) {
      CZ_DEBUG("[CHANNEL_ECHO_GATE] Preserving mic segment ({:.0f} ms @ {:.0f}) — overlap ratio {:.2f} < threshold {:.2f}",
               d, s, ratio, OVERLAP_THRESHOLD);
    }
    kept.push_back(std::move(t));
  }
  return kept;
}

}  // namespace corvane::audio::pipeline
