// The transcript segment record: one segment of a meeting transcript as the interface saves it, as the meeting
// folder's `transcripts.json` holds it and as finalisation, import and diarization pass it around. This is its one
// reader and its one writer.
//
// Written as an object with the keys id, text, timestamp, audio_start_time, audio_end_time, duration, speaker,
// sequence_id, words, in this order; the optional ones are left out when absent (never null). Word timings keep
// their own camelCase keys.
//
// Read from an object: `id` and `text` must be strings ("missing field `text`", "invalid type: integer `5`,
// expected a string"); a missing `timestamp` takes `default_timestamp()`, one that is present must be a string;
// the optional fields may be missing or null; unknown keys are ignored. A sequence of the nine values in key order
// is read as well; any other JSON type fails with "invalid type: ..., expected struct TranscriptSegment". A key
// given twice is refused by the strict JSON parser before the reader sees it ("duplicate field `id`").
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/types.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::database {

// One recognised word: the program's one word timing and its stored JSON form.
using WordTiming = speech::WordTiming;

struct TranscriptSegment {
  std::string id;
  std::string text;
  std::string timestamp;  // wall-clock time as RFC 3339 text
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<std::string> speaker;  // "mic" or "system" for live recordings
  std::optional<std::uint64_t> sequence_id;
  std::optional<std::vector<WordTiming>> words;

  bool operator==(const TranscriptSegment&) const = default;
};

// The timestamp of a segment read without one: the epoch sentinel "1970-01-01T00:00:00Z". Logs one warning per
// call, so one per such segment.
inline constexpr std::string_view EPOCH_SENTINEL_TIMESTAMP = "1970-01-01T00:00:00Z";
std::string default_timestamp();

util::Result<TranscriptSegment> transcript_segment_from_json(const util::OrderedJson& value);
// A sequence of segments; the first segment that fails to read is the error.
util::Result<std::vector<TranscriptSegment>> transcript_segments_from_json(const util::OrderedJson& value);

util::OrderedJson to_json(const TranscriptSegment& segment);

// The command dispatcher's decoder of a segment argument (found by argument-dependent lookup): throws
// std::invalid_argument carrying the reader's message.
void from_json(const util::OrderedJson& value, TranscriptSegment& segment);

}  // namespace corvane::database
