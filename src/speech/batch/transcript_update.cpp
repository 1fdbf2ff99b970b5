/*
 * Converts a transcript update to JSON and back. Reading checks the overall shape first, then
 * pulls the fields through one lookup that hides whether the value is an array or an object, so
 * both forms share the same type checks and error order. Parsing text only puts a strict parse in
 * front of that. The positions used for the array form must stay in step with the order in which
 * the writer adds its keys.
 */
#include "speech/batch/transcript_update.h"

#include <utility>

#include "util/json_fields.h"

namespace corvane::speech::batch {

namespace {

// Counts the two optional fields too: an array must hold null in places 10 and 11 where an object
// may drop the key.
constexpr std::size_t FIELD_COUNT = 12;

// The value of field `index` (declaration order): from the array form by position, from the object by key.
// Absent (null pointer) only for an object without the key.
struct Source {
  const util::OrderedJson& value;

  const util::OrderedJson* at(std::size_t index, std::string_view key) const {
    // No bounds check is made here; the exact length test in transcript_update_from_json keeps
    // indexes 0 to 11 in range.
    if (value.is_array()) return &value[index];
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  }
};

}  // namespace

util::OrderedJson to_json(const TranscriptUpdate& u) {
  util::OrderedJson j = util::OrderedJson::object();
  j["text"] = u.text;
  j["timestamp"] = u.timestamp;
  j["source"] = u.source;
  j["sequence_id"] = u.sequence_id;
  j["chunk_start_time"] = u.chunk_start_time;
  j["is_partial"] = u.is_partial;
  // Plain widening of 0.85f to double would give about 0.8500000238.
  j["confidence"] = util::f32_for_answer(u.confidence);
  j["audio_start_time"] = u.audio_start_time;
  j["audio_end_time"] = u.audio_end_time;
  j["duration"] = u.duration;
  if (u.speaker) j["speaker"] = *u.speaker;
  if (u.word_timestamps) j["word_timestamps"] = to_json(*u.word_timestamps);
  return j;
}

util::Result<TranscriptUpdate> transcript_update_from_json(const util::OrderedJson& value) {
  if (value.is_array()) {
    if (value.size() != FIELD_COUNT) {
      return util::fail("invalid length " + std::to_string(value.size()) +
                        ", expected struct TranscriptUpdate with 12 elements");
    }
  } else if (auto st = util::require_object(value, "struct TranscriptUpdate"); !st) {
    return std::unexpected(st.error());
  }
  const Source src{value};
  TranscriptUpdate u;
  // Reads the fields in order and keeps the first failure.
  util::Status status = util::ok();
  // After a failure the later calls return at once, so the lowest field wins: a bad timestamp is
  // reported before a missing duration.
  auto take = [&](auto& field, std::size_t index, std::string_view key, auto read) {
    if (!status) return;
    const auto* v = src.at(index, key);
    if (!v) {
      status = util::fail(util::missing_field(key));
      return;
    }
    auto r = read(*v);
    if (!r) {
      status = std::unexpected(r.error());
      return;
    }
    field = std::move(*r);
  };
  take(u.text, 0, "text", util::read_string);
  take(u.timestamp, 1, "timestamp", util::read_string);
  take(u.source, 2, "source", util::read_string);
  take(u.sequence_id, 3, "sequence_id", util::read_u64);
  take(u.chunk_start_time, 4, "chunk_start_time", util::read_f64);
  take(u.is_partial, 5, "is_partial", util::read_bool);
  take(u.confidence, 6, "confidence", util::read_f32);
  take(u.audio_start_time, 7, "audio_start_time", util::read_f64);
  take(u.audio_end_time, 8, "audio_end_time", util::read_f64);
  take(u.duration, 9, "duration", util::read_f64);
  if (!status) return std::unexpected(status.error());

  // The optional fields bypass take because absence or null leaves them empty instead of failing;
  // a present value of the wrong type still fails.
  if (const auto* speaker = src.at(10, "speaker"); speaker && !speaker->is_null()) {
    auto s = util::read_string(*speaker);
    if (!s) return std::unexpected(s.error());
    u.speaker = std::move(*s);
  }
  if (const auto* words = src.at(11, "word_timestamps"); words && !words->is_null()) {
    auto w = word_timings_from_json(*words);
    if (!w) return std::unexpected(w.error());
    u.word_timestamps = std::move(*w);
  }
  return u;
}

util::Result<TranscriptUpdate> parse_transcript_update(std::string_view json_text) {
  auto parsed = util::parse_strict(json_text);
  if (!parsed) return std::unexpected(parsed.error());
  return transcript_update_from_json(*parsed);
}

}  // namespace corvane::speech::batch
