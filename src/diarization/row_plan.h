// Plans how each transcript row of a meeting is attributed to speakers: its words are aligned to the speaker
// segments (align_words.h) and cut into consecutive spans of words that share one segment. One `RowSplitPlan`
// per row, which persistence applies: a row with one span keeps its id and gets a detected speaker; a row with
// several spans is replaced by child rows, one per span.
//
// A row is planned when both its times are present and its end is after its start; its words are its own, or
// one synthetic word with empty text spanning the row when it has none. Any other row gets one empty span
// without a speaker and stays whole.
//
// A stored row whose text no longer matches its words (the letters and digits of the text and of the words
// joined, case-folded, differ: the text was edited by hand and the words were not) is never split, since child
// rows take their words' text and the edit would be lost: it gets one span holding the row's text and all its
// words, attributed like its longest run of one segment (most words; the earlier on ties).
//
// A span names the planned speaker whose `speaker_key`, or failing that whose `default_label`, equals the
// speaker of its first word's segment (the first such speaker in list order); none when that word is unassigned
// or no planned speaker matches. A span's text is its non-empty word texts joined by single spaces.
//
// Pure; any thread. split_rows_to_clusters orders the meeting's words by midpoint once, then finds each row's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "database/transcript_segment.h"
#include "diarization/align_words.h"
#include "diarization/models.h"
#include "speech/types.h"

namespace corvane::diarization {

// A transcript row as the planner sees it when the caller brings the meeting's words.
struct TranscriptRow {
  std::string id;
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;

  bool operator==(const TranscriptRow&) const = default;
};

// A stored transcript row with its text and its own stored words.
struct TranscriptRowWithWords {
  std::string id;
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::string text;
  std::vector<speech::WordTiming> words;

  bool operator==(const TranscriptRowWithWords&) const = default;
};

// One span of a row, attributed to at most one planned speaker.
struct ChildSpan {
  std::optional<std::uint64_t> local_speaker_id;  // the planned speaker's local_speaker_id
  std::string text;
  std::vector<speech::WordTiming> words;
  std::optional<std::string> speaker_key;  // the speaker of the first word's segment
  std::uint64_t ordinal = 0;               // position within the row, from 0

  bool operator==(const ChildSpan&) const = default;
};

struct RowSplitPlan {
  std::string transcript_id;
  std::vector<ChildSpan> spans;  // in time order; never empty from the planners here

  bool operator==(const RowSplitPlan&) const = default;
};

// Consecutive words of one segment form one span (two unassigned words in a row count as one segment).
std::vector<ChildSpan> group_into_runs(std::span<const DiarizedWord> words,
                                       std::span<const PlannedMeetingSpeaker> planned_speakers);

// Plans every row from its own words, in row order.
std::vector<RowSplitPlan> split_rows_to_clusters_with_row_words(
    std::span<const TranscriptRowWithWords> rows, std::span<const database::TranscriptSegment> segments,
    std::span<const PlannedMeetingSpeaker> planned_speakers);

// Plans every row from the meeting's words whose midpoint lies in [row start, row end), in meeting-word order.
std::vector<RowSplitPlan> split_rows_to_clusters(std::span<const TranscriptRow> rows,
                                                 std::span<const database::TranscriptSegment> segments,
                                                 std::span<const PlannedMeetingSpeaker> planned_speakers,
                                                 std::span<const speech::WordTiming> meeting_words);

}  // namespace corvane::diarization
