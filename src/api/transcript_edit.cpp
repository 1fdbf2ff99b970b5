/*
 * Decodes the two kinds of transcript correction and stores them in batches. Both records go
 * through one strict reader for a pair of strings, and the `from_json` overloads turn its failure
 * into an exception. The two store functions take the same path: an empty batch returns early,
 * other batches are flattened to (id, value) pairs, and a single repository call yields the count
 * that is answered. Speaker labels are checked before that call, while texts pass unchecked.
 */
#include "api/transcript_edit.h"

#include <array>
#include <string_view>
#include <utility>

#include "config/config_files.h"
#include "database/transcripts_repository.h"
#include "util/log.h"

namespace corvane::api {
namespace {

constexpr std::string_view kLogTarget = "corvane::api::transcript_edit";

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The member pointer selects the column, so one function serves both records: {t1, "Hi"} and {t2,
// "Yo"} with `&TranscriptTextUpdate::text` give ("t1", "Hi") and ("t2", "Yo"). Order and repeated
// ids are kept, because the last value given for an id has to win.
template <class Update, class Value>
Pairs pairs_of(const std::vector<Update>& updates, Value Update::*value) {
  Pairs pairs;
  pairs.reserve(updates.size());
  for (const auto& u : updates) pairs.emplace_back(u.id, u.*value);
  return pairs;
}

// An (id, value) pair under the keys "id" and `value_key`.
util::Status read_pair(const util::OrderedJson& value, std::string_view record, std::string_view value_key,
                       std::string& id, std::string& second) {
  // The array order is also the order of the sequence form, so ["t1", "Hi"] puts "t1" in `id`;
  // swapping the entries would change what such input means. Values are written straight into the
  // caller's strings, which must not be relied on after a failure.
  const std::array<config::StrictField, 2> fields{{
      config::strict_field("id", true, id, config::strict_string),
      config::strict_field(value_key, true, second, config::strict_string),
  }};
  return config::read_strict_record(value, record, fields);
}

}  // namespace

util::Result<TranscriptTextUpdate> text_update_from_json(const util::OrderedJson& value) {
  TranscriptTextUpdate u;
  // A failed read drops the local record, so a partly filled one never reaches the caller.
  if (auto read = read_pair(value, "TranscriptTextUpdate", "text", u.id, u.text); !read) {
    return util::fail(read.error());
  }
  return u;
}

util::Result<TranscriptSpeakerUpdate> speaker_update_from_json(const util::OrderedJson& value) {
  TranscriptSpeakerUpdate u;
  if (auto read = read_pair(value, "TranscriptSpeakerUpdate", "speaker", u.id, u.speaker); !read) {
    return util::fail(read.error());
  }
  return u;
}

// This signature has no return value for an error, so the exception is the only way to report one.
void from_json(const util::OrderedJson& value, TranscriptTextUpdate& update) {
  config::assign_or_throw(text_update_from_json(value), update);
}

void from_json(const util::OrderedJson& value, TranscriptSpeakerUpdate& update) {
  config::assign_or_throw(speaker_update_from_json(value), update);
}

util::OrderedJson to_json(const UpdatedRows& rows) { return util::OrderedJson{{"updated", rows.updated}}; }

util::Result<UpdatedRows> update_transcript_segments(const database::Pool& pool, const std::string& meeting_id,
                                                     const std::vector<TranscriptTextUpdate>& updates) {
  CZ_INFO("api_update_transcript_segments called for meeting {}, {} segments", meeting_id, updates.size());
  if (updates.empty()) return UpdatedRows{};
  auto updated = database::TranscriptsRepository::update_transcript_texts(
      pool, meeting_id, pairs_of(updates, &TranscriptTextUpdate::text));
  if (!updated) {
    CZ_ERROR("Failed to update transcript segments for meeting {}: {}", meeting_id, updated.error());
    return util::fail("Failed to update transcript segments: " + updated.error());
  }
  CZ_INFO("Successfully updated {} transcript segments", *updated);
  // The count may be lower than the batch size without being an error: three updates, one of them
  // with an id from another meeting, answer 2.
  return UpdatedRows{static_cast<std::uint64_t>(*updated)};
}

util::Result<UpdatedRows> update_transcript_speaker_segments(const database::Pool& pool,
                                                             const std::string& meeting_id,
                                                             const std::vector<TranscriptSpeakerUpdate>& updates) {
  CZ_INFO("api_update_transcript_speaker_segments called for meeting {}, {} segments", meeting_id, updates.size());
  if (updates.empty()) return UpdatedRows{};
  // Runs over the whole batch before the repository call, so a bad label in the last update also
  // stops the first from being stored. The comparison is exact, with no trimming or case folding,
  // and only the first offender is reported.
  for (const auto& u : updates) {
    if (u.speaker != "mic" && u.speaker != "system") {
      return util::fail("Invalid speaker value '" + u.speaker + "' for transcript " + u.id +
                        " (expected 'mic' or 'system')");
    }
  }
  auto updated = database::TranscriptsRepository::update_transcript_speakers(
      pool, meeting_id, pairs_of(updates, &TranscriptSpeakerUpdate::speaker));
  if (!updated) {
    CZ_ERROR("Failed to update speakers of transcript segments for meeting {}: {}", meeting_id, updated.error());
    return util::fail("Failed to update transcript segment speakers: " + updated.error());
  }
  CZ_INFO("Successfully updated speaker for {} transcript segments", *updated);
  return UpdatedRows{static_cast<std::uint64_t>(*updated)};
}

}  // namespace corvane::api
