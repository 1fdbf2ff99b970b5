// The rules of a span retranscription, the run that fills holes in a saved transcript from a span start on
// instead of replacing it:
//
// - `segments_from`: the speech segments worth transcribing, those ending strictly after the cut point half a
//   second before the span start, each clipped to begin no earlier than that cut (`clipped_to`).
// - `saved_rows_cover`: whether a new segment is already covered by the saved rows, that is whether at least
//   half of its length lies under the union of the saved spans. A segment without both times, or whose end is
//   not after its start, is never covered (it is inserted).
// - `span_transcript_rows`: the rows the transcript files receive after rows were added: the segments read from
//   `transcripts.json`, then the inserted rows, sorted stably by start (a missing start counts as 0), so at
//   equal starts the saved segments come first.
//
// Pure functions over values; any thread.
#pragma once

#include <vector>

#include "database/transcript_segment.h"
#include "speech/speech_segment.h"

namespace corvane::retranscription {

// Half a second before the span start: the cut point's distance from it, in milliseconds.
inline constexpr double SPAN_LEAD_IN_MS = 500.0;

// A saved row's start and end, seconds.
struct SavedSpan {
  double start = 0.0;
  double end = 0.0;
};

std::vector<speech::SpeechSegment> segments_from(std::vector<speech::SpeechSegment> segments, double span_start_s);

// A segment starting before `cut_ms` keeps the samples from the cut's share of its length on (rounded half away
// from zero, clamped to its sample count) and starts at the cut; its end and score stay. Others are unchanged.
speech::SpeechSegment clipped_to(speech::SpeechSegment segment, double cut_ms);

bool saved_rows_cover(const database::TranscriptSegment& segment, const std::vector<SavedSpan>& saved);

std::vector<database::TranscriptSegment> span_transcript_rows(std::vector<database::TranscriptSegment> from_file,
                                                              const std::vector<database::TranscriptSegment>& inserted);

}  // namespace corvane::retranscription
