/*
 * Turns stored speaker rows into the records the review screen shows, and converts those records
 * and the page's payloads to and from JSON. Incoming values go through the payload readers, where
 * the changes reader uses the tag and merge readers for its elements, and the from_json overloads
 * turn a reader's error into an exception. On the row side, speaker_views and review_speakers_of
 * pick rows by the same test, an entry in the counts, so the list and the review key cover the
 * same speakers when given the same input.
 */
#include "diarization/speaker_records.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "config/config_files.h"
#include "diarization/models.h"
#include "util/hash.h"
#include "util/json_fields.h"

namespace corvane::diarization {
namespace {

using util::OrderedJson;

// Only presence is tested, so a stored 0 or an empty string is still written as a value. Both
// branches are OrderedJson because the conditional needs one type.
template <class T>
OrderedJson nullable(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson to_json(const MeetingSpeakerView& v) {
  OrderedJson out = OrderedJson::object();
  // OrderedJson keeps insertion order, so the sequence of these assignments is the key order of
  // the reply.
  out["meetingSpeakerId"] = v.meeting_speaker_id;
  out["boundProfileId"] = nullable(v.bound_profile_id);
  out["bindingSource"] = v.binding_source;
  out["displayName"] = v.display_name;
  out["description"] = v.description;
  out["placeholderLabel"] = v.placeholder_label;
  out["sourceClusterKey"] = nullable(v.source_cluster_key);
  out["segmentCount"] = v.segment_count;
  out["totalDurationSeconds"] = v.total_duration_seconds;
  out["displayOrder"] = v.display_order;
  out["colorToken"] = v.color_token;
  out["previewStartSeconds"] = nullable(v.preview_start_seconds);
  out["previewEndSeconds"] = nullable(v.preview_end_seconds);
  out["previewAvailable"] = v.preview_available;
  out["sampleQuote"] = nullable(v.sample_quote);
  return out;
}

OrderedJson to_json(const MeetingSpeakersResponse& r) {
  OrderedJson speakers = OrderedJson::array();
  for (const auto& view : r.speakers) speakers.push_back(to_json(view));
  OrderedJson out = OrderedJson::object();
  out["hasSpeakerDiarization"] = r.has_speaker_diarization;
  out["speakers"] = std::move(speakers);
  return out;
}

OrderedJson to_json(const SpeakerReviewStateResponse& s) {
  OrderedJson out = OrderedJson::object();
  out["reviewKey"] = nullable(s.review_key);
  out["reviewed"] = s.reviewed;
  out["speakerCount"] = s.speaker_count;
  return out;
}

OrderedJson to_json(const SpeakerPreviewClip& c) {
  OrderedJson out = OrderedJson::object();
  out["audioPath"] = c.audio_path;
  out["startSeconds"] = c.start_seconds;
  out["endSeconds"] = c.end_seconds;
  return out;
}

util::Result<MeetingSpeakerTagPayload> tag_payload_from_json(const OrderedJson& value) {
  MeetingSpeakerTagPayload tag;
  // Each entry binds a key to the member it fills, so `tag` has to exist first. The array order is
  // also the order of the sequence form: ["SPEAKER_00", "Ann"] gives the group key, then the name.
  const std::array<config::StrictField, 2> fields{{
      config::strict_field("groupKey", true, tag.group_key, config::strict_string),
      config::strict_field("displayName", true, tag.display_name, config::strict_string),
  }};
  if (auto read = config::read_strict_record(value, "MeetingSpeakerTagPayload", fields); !read) {
    return util::fail(read.error());
  }
  return tag;
}

// The ids are not compared with each other here, so a target that is also listed as a source still
// decodes.
util::Result<MeetingSpeakerMergePayload> merge_payload_from_json(const OrderedJson& value) {
  MeetingSpeakerMergePayload merge;
  const std::array<config::StrictField, 2> fields{{
      config::strict_field("sourceMeetingSpeakerIds", true, merge.source_meeting_speaker_ids,
                           config::sequence_of(util::read_i64)),
      config::strict_field("targetMeetingSpeakerId", true, merge.target_meeting_speaker_id, util::read_i64),
  }};
  if (auto read = config::read_strict_record(value, "MeetingSpeakerMergePayload", fields); !read) {
    return util::fail(read.error());
  }
  return merge;
}

util::Result<MeetingSpeakerChangesPayload> changes_payload_from_json(const OrderedJson& value) {
  MeetingSpeakerChangesPayload changes;
  // Both lists are required, so a review with renames alone still has to send an empty `merges`
  // list.
  const std::array<config::StrictField, 2> fields{{
      config::strict_field("tags", true, changes.tags, config::sequence_of(tag_payload_from_json)),
      config::strict_field("merges", true, changes.merges, config::sequence_of(merge_payload_from_json)),
  }};
  if (auto read = config::read_strict_record(value, "MeetingSpeakerChangesPayload", fields); !read) {
    return util::fail(read.error());
  }
  return changes;
}

void from_json(const OrderedJson& value, MeetingSpeakerTagPayload& tag) {
  config::assign_or_throw(tag_payload_from_json(value), tag);
}

void from_json(const OrderedJson& value, MeetingSpeakerChangesPayload& changes) {
  config::assign_or_throw(changes_payload_from_json(value), changes);
}

// A row without a cluster key answers false before the key is dereferenced. With key and label
// both "SPEAKER_01" and equal times the answer is true; a label of "Ann", or a later `updated_at`,
// makes it false.
bool label_is_untouched_placeholder(const database::MeetingSpeaker& row) {
  // Diarization stores its placeholder as the cluster key and stamps both times at once; a rename moves
  // `updated_at` on even when the new name equals the old one.
  return row.source_cluster_key && row.placeholder_label == *row.source_cluster_key && row.updated_at == row.created_at;
}

MeetingSpeakerView to_view(const database::MeetingSpeaker& row, std::int64_t segment_count, double total_duration,
                           const std::optional<std::string>& profile_name) {
  MeetingSpeakerView v;
  v.meeting_speaker_id = row.id;
  v.bound_profile_id = row.bound_profile_id;
  // The stored text passes through the enum and back, so the view carries one of the enum's texts
  // and not the raw column.
  v.binding_source = std::string(binding_source_text(binding_source_from_stored(row.binding_source)));
  // All three conditions are needed: a bound speaker whose profile name was not supplied falls
  // back to its stored label.
  const bool shows_profile = row.bound_profile_id && profile_name && label_is_untouched_placeholder(row);
  v.display_name = shows_profile ? *profile_name : row.placeholder_label;
  v.placeholder_label = row.placeholder_label;
  v.source_cluster_key = row.source_cluster_key;
  // The clamp has to come before the cast: -1 cast directly to an unsigned 64-bit value would
  // become 18446744073709551615.
  v.segment_count = static_cast<std::uint64_t>(std::max<std::int64_t>(segment_count, 0));
  // NaN needs its own test because `NaN < 0.0` is false and would let it through.
  v.total_duration_seconds = (std::isnan(total_duration) || total_duration < 0.0) ? 0.0 : total_duration;
  v.display_order = static_cast<std::uint64_t>(std::max<std::int64_t>(row.display_order, 0));
  v.preview_start_seconds = row.preview_start_seconds;
  v.preview_end_seconds = row.preview_end_seconds;
  v.preview_available = row.preview_start_seconds.has_value() && row.preview_end_seconds.has_value();
  return v;
}

std::vector<MeetingSpeakerView> speaker_views(const std::vector<database::MeetingSpeaker>& rows,
                                              const database::SpeakerCounts& counts,
                                              const std::map<std::int64_t, std::string>& profile_names) {
  std::vector<MeetingSpeakerView> out;
  for (const auto& row : rows) {
    auto count = counts.find(row.id);
    // Presence of the entry decides, not its value: a speaker without one, such as a merged-away
    // speaker that owns no rows, is left out.
    if (count == counts.end()) continue;
    // The names are keyed by the speaker row's id, not by the profile's id.
    auto profile = profile_names.find(row.id);
    out.push_back(to_view(row, count->second.segment_count, count->second.total_duration,
                          profile == profile_names.end() ? std::nullopt : std::optional(profile->second)));
  }
  return out;
}

std::vector<database::MeetingSpeaker> review_speakers_of(const std::vector<database::MeetingSpeaker>& rows,
                                                         const database::SpeakerCounts& counts) {
  std::vector<database::MeetingSpeaker> out;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(out),
               [&counts](const auto& row) { return counts.contains(row.id); });
  return out;
}

// A missing cluster key leaves two adjacent colons: id 7 with label "Ann" starts "7::Ann:".
std::string review_key_piece(const database::MeetingSpeaker& row) {
  return std::to_string(row.id) + ":" + row.source_cluster_key.value_or("") + ":" + row.placeholder_label + ":" +
         row.updated_at;
}

std::optional<std::string> review_key_for_rows(const std::vector<database::MeetingSpeaker>& rows) {
  if (rows.empty()) return std::nullopt;
  std::vector<std::string> pieces;
  pieces.reserve(rows.size());
  for (const auto& row : rows) pieces.push_back(review_key_piece(row));
  // Sorting makes the key independent of the order in which the rows were listed. The pieces
  // compare as text, so "10:" comes before "9:"; changing this order would change the key of an
  // unchanged meeting.
  std::stable_sort(pieces.begin(), pieces.end());
  std::string joined;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined += '|';
    joined += pieces[i];
  }
  return util::sha256_hex(joined);
}

}  // namespace corvane::diarization
