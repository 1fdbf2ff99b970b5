// Decides which speaker segment of a diarization each recognised word belongs to. Segments are named by their
// position in the list; a segment is usable when both times are present, neither is NaN and its end is not
// below its start (only `audio_start_time`, `audio_end_time` and `speaker` are read).
//
// A word with a positive length goes to the usable segment it overlaps most (the earlier on equal overlaps);
// without any overlap, to the nearest segment within 0.25 s (the earlier on equal gaps); else to none.
// A word of zero or negative length is placed by its group: consecutive words belong to one group until a start
// lies more than 0.15 s after the previous word's end, and the group spans from its first start to the largest
// time of its words. Over a span of positive length the segment with the largest intersection-over-union wins;
// over an instant, the nearest segment within 0.25 s (a segment around the instant is nearest); with a NaN start,
// none.
//
// Pure; any thread. Visits every usable segment for every word.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "database/transcript_segment.h"
#include "speech/types.h"

namespace corvane::diarization {

// One word after alignment: its own text, times and confidence, and the chosen segment (none when unassigned).
struct DiarizedWord {
  std::string word;
  std::optional<std::string> speaker;  // the chosen segment's `speaker`, which may itself be absent
  std::optional<float> confidence;
  double start = 0.0;
  double end = 0.0;
  std::optional<std::size_t> segment_index;

  bool operator==(const DiarizedWord&) const = default;
};

// One DiarizedWord per word, in word order.
std::vector<DiarizedWord> align(std::span<const database::TranscriptSegment> segments,
                                std::span<const speech::WordTiming> words);

}  // namespace corvane::diarization
