/*
 * Converts the diarization artifact between its record, its JSON form and the file on disk.
 * Writing builds the whole JSON tree, turns it into text and only then touches the disk. Reading
 * runs the other way, from strict parsing through one reader for each record type, and the first
 * error leaves through every level, so a caller gets a complete artifact or none.
 */
#include "diarization/artifact.h"

#include <fmt/format.h>

#include "util/durable_write.h"
#include "util/json_fields.h"

namespace corvane::diarization {
namespace {

using util::OrderedJson;

// Assigns the value of a Result expression or returns its error from the enclosing reader.
#define DIAR_READ(target, expr)                              \
  do {                                                       \
    auto read_ = (expr);                                     \
    if (!read_) return util::fail(std::move(read_.error())); \
    target = std::move(*read_);                              \
  } while (0)

// Keeps the key in the object when the value is absent. Both arms are built as OrderedJson because
// the conditional needs one common type.
template <class T>
OrderedJson or_null(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson to_json(const MeetingSpeakerArtifact& s) {
  OrderedJson embedding = OrderedJson::array();
  for (float v : s.embedding) embedding.push_back(util::f32_widened(v));
  OrderedJson o = OrderedJson::object();
  // OrderedJson keeps insertion order, so the order of these assignments is the key order in the
  // file; moving a line changes the written text.
  o["speaker_key"] = s.speaker_key;
  o["local_speaker_id"] = s.local_speaker_id;
  o["display_order"] = s.display_order;
  o["default_label"] = s.default_label;
  o["bound_profile_id"] = or_null(s.bound_profile_id);
  o["match_state"] = match_state_text(s.match_state);
  o["match_confidence"] = or_null(s.match_confidence);
  o["candidate_profile_id"] = or_null(s.candidate_profile_id);
  o["color_token"] = s.color_token;
  o["preview_start_seconds"] = or_null(s.preview_start_seconds);
  o["preview_end_seconds"] = or_null(s.preview_end_seconds);
  o["sample_quote"] = or_null(s.sample_quote);
  o["embedding"] = std::move(embedding);
  // Derived from the list at writing time, so the two cannot disagree in a written file: three
  // values give 3, while an empty list is written as [] with a null dimension.
  o["embedding_dim"] = s.embedding.empty() ? OrderedJson(nullptr) : OrderedJson(s.embedding.size());
  return o;
}

// Reads an array with `reader` applied to each item in order. One bad item fails the whole list,
// and null is refused because it is not an array. T must be default-constructible, as each value
// is created first and then assigned.
template <class T, class Reader>
util::Result<std::vector<T>> read_list(const OrderedJson& list, Reader reader) {
  if (!list.is_array()) return util::fail(util::invalid_type(list, "a sequence"));
  std::vector<T> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    T value;
    DIAR_READ(value, reader(item));
    out.push_back(std::move(value));
  }
  return out;
}

// Each DIAR_READ returns from this function on failure, so a partly filled record is dropped and
// never reaches the list.
util::Result<MeetingSpeakerArtifact> speaker_from_json(const OrderedJson& o) {
  if (auto is = util::require_object(o, "struct MeetingSpeakerArtifact"); !is) return util::fail(is.error());
  MeetingSpeakerArtifact s;
  DIAR_READ(s.speaker_key, util::field_string(o, "speaker_key"));
  DIAR_READ(s.local_speaker_id, util::field_u64(o, "local_speaker_id"));
  DIAR_READ(s.display_order, util::field_u64(o, "display_order"));
  DIAR_READ(s.default_label, util::field_string(o, "default_label"));
  DIAR_READ(s.bound_profile_id, util::optional_i64(o, "bound_profile_id"));
  // Read in two steps: the first reports a missing key, the second judges the value found under
  // it.
  const OrderedJson* state = nullptr;
  DIAR_READ(state, util::require_field(o, "match_state"));
  DIAR_READ(s.match_state, match_state_from_json(*state));
  DIAR_READ(s.match_confidence, util::optional_f64(o, "match_confidence"));
  DIAR_READ(s.candidate_profile_id, util::optional_i64(o, "candidate_profile_id"));
  DIAR_READ(s.color_token, util::field_string(o, "color_token"));
  DIAR_READ(s.preview_start_seconds, util::optional_f64(o, "preview_start_seconds"));
  DIAR_READ(s.preview_end_seconds, util::optional_f64(o, "preview_end_seconds"));
  DIAR_READ(s.sample_quote, util::optional_string(o, "sample_quote"));
  // Only a missing key leaves the embedding empty. A null value is handed to read_list and
  // refused, unlike `diarized_segments`, where null counts as absent.
  if (auto it = o.find("embedding"); it != o.end()) DIAR_READ(s.embedding, read_list<float>(*it, util::read_f32));
  // The dimension is the embedding's length; it is checked for its type only.
  std::optional<std::uint64_t> dim;
  DIAR_READ(dim, util::optional_u64(o, "embedding_dim"));
  return s;
}

// All three keys are required here, unlike the preview times of a speaker, which may be absent.
util::Result<DiarizedSegmentArtifact> segment_from_json(const OrderedJson& o) {
  if (auto is = util::require_object(o, "struct DiarizedSegmentArtifact"); !is) return util::fail(is.error());
  DiarizedSegmentArtifact s;
  DIAR_READ(s.speaker_key, util::field_string(o, "speaker_key"));
  DIAR_READ(s.start_seconds, util::field_f64(o, "start_seconds"));
  DIAR_READ(s.end_seconds, util::field_f64(o, "end_seconds"));
  return s;
}

}  // namespace

OrderedJson to_json(const DiarizationArtifact& a) {
  OrderedJson speakers = OrderedJson::array();
  for (const auto& s : a.meeting_speakers) speakers.push_back(to_json(s));
  OrderedJson o = OrderedJson::object();
  o["version"] = a.version;
  o["engine"] = a.engine;
  o["created_at"] = a.created_at;
  o["speaker_order"] = a.speaker_order;
  o["meeting_speakers"] = std::move(speakers);
  // Absent and empty are kept apart: no value leaves the key out, an empty list writes [].
  if (a.diarized_segments) {
    OrderedJson segments = OrderedJson::array();
    for (const auto& s : *a.diarized_segments) {
      OrderedJson seg = OrderedJson::object();
      seg["speaker_key"] = s.speaker_key;
      seg["start_seconds"] = s.start_seconds;
      seg["end_seconds"] = s.end_seconds;
      segments.push_back(std::move(seg));
    }
    o["diarized_segments"] = std::move(segments);
  }
  o["source_audio_sha256"] = or_null(a.source_audio_sha256);
  return o;
}

util::Result<DiarizationArtifact> artifact_from_json(const OrderedJson& o) {
  if (auto is = util::require_object(o, "struct DiarizationArtifact"); !is) return util::fail(is.error());
  DiarizationArtifact a;
  // The number is read but not compared with ARTIFACT_VERSION, so an older file still parses;
  // try_load_locked_artifact applies its own minimum.
  DIAR_READ(a.version, util::field_u32(o, "version"));
  DIAR_READ(a.engine, util::field_string(o, "engine"));
  DIAR_READ(a.created_at, util::field_string(o, "created_at"));
  const OrderedJson* order = nullptr;
  DIAR_READ(order, util::require_field(o, "speaker_order"));
  DIAR_READ(a.speaker_order, read_list<std::string>(*order, util::read_string));
  const OrderedJson* speakers = nullptr;
  DIAR_READ(speakers, util::require_field(o, "meeting_speakers"));
  DIAR_READ(a.meeting_speakers, read_list<MeetingSpeakerArtifact>(*speakers, speaker_from_json));
  // A missing key and null both leave the list absent, while [] gives a list that is present but
  // empty. A caller that needs segments has to test for both, as try_load_locked_artifact does.
  if (auto it = o.find("diarized_segments"); it != o.end() && !it->is_null()) {
    DIAR_READ(a.diarized_segments, read_list<DiarizedSegmentArtifact>(*it, segment_from_json));
  }
  DIAR_READ(a.source_audio_sha256, util::optional_string(o, "source_audio_sha256"));
  return a;
}

util::Result<DiarizationArtifact> parse_artifact(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return util::fail(std::move(parsed.error()));
  return artifact_from_json(*parsed);
}

util::Status write_artifact(const std::filesystem::path& path, const DiarizationArtifact& artifact) {
  std::string text;
  // The JSON library reports bad text by throwing; catching it here keeps the function's promise
  // to answer with a Status. As the text is finished before the write starts, such a failure
  // leaves an existing file untouched.
  try {
    text = util::to_pretty(to_json(artifact));
  } catch (const std::exception& e) {
    // Invalid UTF-8 in a label is the one way serialising can fail.
    return util::fail(fmt::format("failed to serialize {}: {}", path.string(), e.what()));
  }
  if (auto written = util::durable_atomic_write(path, ARTIFACT_TEMP_NAME, text); !written) {
    return util::fail(fmt::format("failed to write {}: {}", path.string(), written.error()));
  }
  return {};
}

}  // namespace corvane::diarization

#undef DIAR_READ
