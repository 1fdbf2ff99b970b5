// The diarization artifact `diarization.json` of a meeting folder: what the engine found (its speakers with their
// embeddings and the speaker-labelled stretches of audio), kept beside the database rows so that a later change of
// the transcript can be attributed to speakers again without running the engine. `source_audio_sha256` ties it to
// the exact audio it was computed from (artifact_lock.h stamps and checks it).
//
// File form: one object, pretty (two-space indent), keys in the order of the fields below. Every speaker key is
// written, absent values as null; `diarized_segments` is left out when absent; `source_audio_sha256` is always
// written (null without a hash); `embedding_dim` is the embedding's length, null when it is empty. Embedding values
// are 32-bit floats written widened.
//
// Reading: a missing required key, a value of the wrong type, a duplicate key or a `match_state` other than the
// three texts makes the whole file unreadable (the error names the first fault); unknown keys are ignored at every
// level. Optional keys that are missing read as null, a missing `embedding` as an empty list.
//
// write_artifact: the durable atomic write through ".diarization.json.tmp" beside the file; old or new contents,
// never a partial file. Error "failed to write <path>: <cause>". Blocking; callers run it on a blocking worker.
//
// Plain values; the functions are safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diarization/models.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::diarization {

inline constexpr std::string_view ARTIFACT_FILE_NAME = "diarization.json";
inline constexpr std::string_view ARTIFACT_TEMP_NAME = ".diarization.json.tmp";
inline constexpr std::uint32_t ARTIFACT_VERSION = 2;
inline constexpr std::string_view ARTIFACT_ENGINE = "diarize_core:segmentor";

// One detected speaker, in plan order.
struct MeetingSpeakerArtifact {
  std::string speaker_key;  // the cluster key; the `source_cluster_key` of the speaker's `meeting_speakers` row
  std::uint64_t local_speaker_id = 0;
  std::uint64_t display_order = 0;
  std::string default_label;
  std::optional<std::int64_t> bound_profile_id;
  MatchState match_state = MatchState::NoMatch;
  std::optional<double> match_confidence;
  std::optional<std::int64_t> candidate_profile_id;
  std::string color_token;  // this system writes ""
  std::optional<double> preview_start_seconds;
  std::optional<double> preview_end_seconds;
  std::optional<std::string> sample_quote;  // this system writes null
  std::vector<float> embedding;

  bool operator==(const MeetingSpeakerArtifact&) const = default;
};

// One speaker-labelled stretch of audio, seconds from the start of the audio.
struct DiarizedSegmentArtifact {
  std::string speaker_key;
  double start_seconds = 0.0;
  double end_seconds = 0.0;

  bool operator==(const DiarizedSegmentArtifact&) const = default;
};

struct DiarizationArtifact {
  std::uint32_t version = ARTIFACT_VERSION;
  std::string engine{ARTIFACT_ENGINE};
  std::string created_at;  // UTC, RFC 3339
  std::vector<std::string> speaker_order;
  std::vector<MeetingSpeakerArtifact> meeting_speakers;
  std::optional<std::vector<DiarizedSegmentArtifact>> diarized_segments;
  std::optional<std::string> source_audio_sha256;  // 64 lower-case hex digits

  bool operator==(const DiarizationArtifact&) const = default;
};

util::OrderedJson to_json(const DiarizationArtifact& artifact);
util::Result<DiarizationArtifact> artifact_from_json(const util::OrderedJson& value);
// The file's text: strict JSON, then the record.
util::Result<DiarizationArtifact> parse_artifact(std::string_view text);

util::Status write_artifact(const std::filesystem::path& path, const DiarizationArtifact& artifact);

}  // namespace corvane::diarization
