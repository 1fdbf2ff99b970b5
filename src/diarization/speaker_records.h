// The records that the speaker review screen exchanges with the interface, and the pure steps that build them
// from stored rows: a speaker as the interface shows it (`MeetingSpeakerView`, made by `to_view`), the speaker
// list, the review state, the preview clip, and the tag, merge and changes payloads that the page sends.
//
// Replies are written with camelCase keys in the order of the structs below; an absent optional value is written
// as null, never left out. Payloads are read from an object (every key required, other keys ignored: "missing
// field `groupKey`") or from a sequence of the values in key order; any other JSON type fails with "invalid type:
// ..., expected struct MeetingSpeakerTagPayload" (or "struct MeetingSpeakerMergePayload", "struct
// MeetingSpeakerChangesPayload"). The dispatcher decodes them through `from_json`, so a bad payload refuses the
// call before its command runs.
//
// The name shown: a speaker bound to a voice profile shows the profile's name while its stored label is still the
// engine's placeholder (the label equals the cluster key and the row was never renamed since diarization wrote
// it); once a person renames it in this meeting its own label shows, so a rename never looks ignored.
// `placeholderLabel`, the review key and every name check keep the stored label.
//
// The review key of a meeting: one piece per current review speaker ("{id}:{cluster key or empty}:{label}:
// {updated_at}"), the pieces sorted by bytes, joined with "|", hashed with SHA-256 and written as 64 lower-case
// hex digits; none without current review speakers. Any rename (even to the same name), merge, reassignment or
// new diarization changes it.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "database/models.h"
#include "database/speakers_repository.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::diarization {

struct MeetingSpeakerView {
  std::int64_t meeting_speaker_id = 0;
  std::optional<std::int64_t> bound_profile_id;
  std::string binding_source;  // "auto" or "manual"
  std::string display_name;
  std::string description;  // always empty
  std::string placeholder_label;
  std::optional<std::string> source_cluster_key;
  std::uint64_t segment_count = 0;
  double total_duration_seconds = 0.0;
  std::uint64_t display_order = 0;
  std::string color_token;  // always empty
  std::optional<double> preview_start_seconds;
  std::optional<double> preview_end_seconds;
  bool preview_available = false;
  std::optional<std::string> sample_quote;  // always none

  bool operator==(const MeetingSpeakerView&) const = default;
};

struct MeetingSpeakersResponse {
  bool has_speaker_diarization = false;
  std::vector<MeetingSpeakerView> speakers;
};

struct SpeakerReviewStateResponse {
  std::optional<std::string> review_key;
  bool reviewed = false;
  std::uint64_t speaker_count = 0;
};

struct SpeakerPreviewClip {
  std::string audio_path;
  double start_seconds = 0.0;
  double end_seconds = 0.0;
};

// Renames the detected speaker whose cluster key is `group_key`.
struct MeetingSpeakerTagPayload {
  std::string group_key;
  std::string display_name;
  bool operator==(const MeetingSpeakerTagPayload&) const = default;
};

using database::MeetingSpeakerMergePayload;

struct MeetingSpeakerChangesPayload {
  std::vector<MeetingSpeakerTagPayload> tags;
  std::vector<MeetingSpeakerMergePayload> merges;
};

util::OrderedJson to_json(const MeetingSpeakerView& view);
util::OrderedJson to_json(const MeetingSpeakersResponse& response);
util::OrderedJson to_json(const SpeakerReviewStateResponse& state);
util::OrderedJson to_json(const SpeakerPreviewClip& clip);

util::Result<MeetingSpeakerTagPayload> tag_payload_from_json(const util::OrderedJson& value);
util::Result<MeetingSpeakerMergePayload> merge_payload_from_json(const util::OrderedJson& value);
util::Result<MeetingSpeakerChangesPayload> changes_payload_from_json(const util::OrderedJson& value);
// The dispatcher's decoders (found by argument-dependent lookup): throw std::invalid_argument with the message.
void from_json(const util::OrderedJson& value, MeetingSpeakerTagPayload& tag);
void from_json(const util::OrderedJson& value, MeetingSpeakerChangesPayload& changes);

// The view of one stored speaker with its counts (negative counts, order and durations, and a non-number
// duration, shown as 0). `profile_name` is the bound profile's name, when the speaker has one.
MeetingSpeakerView to_view(const database::MeetingSpeaker& row, std::int64_t segment_count, double total_duration,
                           const std::optional<std::string>& profile_name = std::nullopt);

// True while the stored label is the engine's placeholder that diarization wrote.
bool label_is_untouched_placeholder(const database::MeetingSpeaker& row);

// The views of the rows that own at least one transcript row, in list order.
std::vector<MeetingSpeakerView> speaker_views(const std::vector<database::MeetingSpeaker>& rows,
                                              const database::SpeakerCounts& counts,
                                              const std::map<std::int64_t, std::string>& profile_names);

// The rows that have an entry in `counts`, in list order.
std::vector<database::MeetingSpeaker> review_speakers_of(const std::vector<database::MeetingSpeaker>& rows,
                                                         const database::SpeakerCounts& counts);

std::string review_key_piece(const database::MeetingSpeaker& row);
std::optional<std::string> review_key_for_rows(const std::vector<database::MeetingSpeaker>& rows);

}  // namespace corvane::diarization
