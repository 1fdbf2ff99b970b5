/*
 * Converts transcript segments between JSON and the in-memory record. The single-segment reader
 * does the field checks; the list reader and the throwing decoder both go through it, so a segment
 * is judged alike on each path. Failures travel back as results, and only the last function hands
 * them on to be thrown.
 */
#include "database/transcript_segment.h"

#include <array>

#include "config/config_files.h"
#include "util/log.h"

namespace corvane::database {
namespace {

constexpr std::string_view kLogTarget = "corvane::database::transcript_segment";

util::Result<std::vector<WordTiming>> read_words(const util::OrderedJson& value) {
  return speech::word_timings_from_json(value);
}

}  // namespace

std::string default_timestamp() {
  CZ_WARN("TranscriptSegment.timestamp was absent; defaulting to epoch sentinel (1970-01-01T00:00:00Z). "
          "Caller should supply an explicit wall-clock.");
  return std::string(EPOCH_SENTINEL_TIMESTAMP);
}

util::Result<TranscriptSegment> transcript_segment_from_json(const util::OrderedJson& value) {
  using config::nullable_field;
  using config::strict_field;
  TranscriptSegment s;
  // Kept apart from the record so that a missing key differs from an empty string: "" stays "",
  // and only absence takes the default.
  std::optional<std::string> timestamp;
  // The order matters: a segment given as a sequence is matched by position, so moving an entry
  // would put values in the wrong fields.
  const std::array<config::StrictField, 9> fields{{
      strict_field("id", true, s.id, config::strict_string),
      strict_field("text", true, s.text, config::strict_string),
      strict_field("timestamp", false, timestamp, config::strict_string),
      nullable_field("audio_start_time", s.audio_start_time, config::strict_f64),
      nullable_field("audio_end_time", s.audio_end_time, config::strict_f64),
      nullable_field("duration", s.duration, config::strict_f64),
      nullable_field("speaker", s.speaker, config::strict_string),
      nullable_field("sequence_id", s.sequence_id, config::strict_u64),
      nullable_field("words", s.words, read_words),
  }};
  if (auto read = config::read_strict_record(value, "TranscriptSegment", fields); !read) {
    return util::fail(read.error());
  }
  // Reached only once the whole record has read, so a refused segment logs no timestamp warning.
  s.timestamp = timestamp ? std::move(*timestamp) : default_timestamp();
  return s;
}

util::Result<std::vector<TranscriptSegment>> transcript_segments_from_json(const util::OrderedJson& value) {
  if (!value.is_array()) return util::fail(config::invalid_type(value, "a sequence"));
  std::vector<TranscriptSegment> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto segment = transcript_segment_from_json(item);
    // One bad segment discards those already read; no partial list is returned.
    if (!segment) return util::fail(segment.error());
    out.push_back(std::move(*segment));
  }
  return out;
}

util::OrderedJson to_json(const TranscriptSegment& s) {
  util::OrderedJson out = util::OrderedJson::object();
  out["id"] = s.id;
  out["text"] = s.text;
  out["timestamp"] = s.timestamp;
  // These test presence, not value: a start of 0.0 is still written.
  if (s.audio_start_time) out["audio_start_time"] = *s.audio_start_time;
  if (s.audio_end_time) out["audio_end_time"] = *s.audio_end_time;
  if (s.duration) out["duration"] = *s.duration;
  if (s.speaker) out["speaker"] = *s.speaker;
  if (s.sequence_id) out["sequence_id"] = *s.sequence_id;
  if (s.words) out["words"] = speech::to_json(*s.words);
  return out;
}

void from_json(const util::OrderedJson& value, TranscriptSegment& segment) {
  config::assign_or_throw(transcript_segment_from_json(value), segment);
}

}  // namespace corvane::database
