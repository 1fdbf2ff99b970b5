/*
 * Carries three requests about a saved meeting to the rename, repository and finalisation units
 * and turns their results into the interface's answers. The title and notice bodies read a result
 * in two steps: a failed call becomes an error with a prefix, while a call that succeeded but
 * matched no meeting becomes the shared not-found text. Recovery parses its input before it starts
 * finalisation, then maps the outcome to two counts. The `to_json` overloads shape the successful
 * answers of the title and recovery bodies.
 */
#include "api/meeting_edit.h"

#include <variant>

#include "api/transcript_save.h"
#include "audio/common/meeting_rename.h"
#include "database/meetings_repository.h"
#include "util/log.h"

namespace corvane::api {
namespace {

constexpr std::string_view kLogTarget = "corvane::api::api";

std::string no_meeting(const std::string& meeting_id) { return "No meeting found with id " + meeting_id; }

}  // namespace

util::OrderedJson to_json(const TitleSaved& saved) {
  util::OrderedJson out{{"message", "Meeting title saved successfully"}};
  // The key is left out, not written as null, when the folder copy was written, so its presence
  // alone marks the partial success.
  if (saved.folder_copy_unwritten) out["folderCopyUnwritten"] = *saved.folder_copy_unwritten;
  return out;
}

util::Result<TitleSaved> save_meeting_title(const database::Pool& pool, const std::filesystem::path& recordings_root,
                                            const std::string& meeting_id, const std::string& title,
                                            bool auth_token_given) {
  // Only the presence of a token arrives here, as a bool, so the token itself cannot reach the
  // log. Nothing else in the body depends on it.
  CZ_INFO("api_save_meeting_title called for meeting_id: {}, auth_token: {}", meeting_id, auth_token_given);
  auto changed = audio::common::rename_meeting(pool, recordings_root, meeting_id, title);
  if (!changed) {
    CZ_ERROR("Failed to update meeting {}", changed.error());
    return util::fail("Failed to update meeting: " + changed.error());
  }
  // The call succeeded but changed no row, which is a different case from the error above and gets
  // its own text.
  if (!changed->renamed) {
    CZ_ERROR("No meeting found with id {} to rename", meeting_id);
    return util::fail(no_meeting(meeting_id));
  }
  CZ_INFO("Successfully saved meeting title");
  return TitleSaved{std::move(changed->folder_copy_unwritten)};
}

util::Status dismiss_interrupted_notice(const database::Pool& pool, const std::string& meeting_id) {
  auto matched = database::MeetingsRepository::dismiss_interrupted_notice(pool, meeting_id);
  if (!matched) {
    CZ_ERROR("Failed to dismiss the interrupted notice of {}: {}", meeting_id, matched.error());
    return util::fail("Failed to dismiss the interrupted notice: " + matched.error());
  }
  // `matched` holds a row count inside a result: the test above catches a failed statement, this
  // one a statement that ran and found no such id.
  if (*matched == 0) return util::fail(no_meeting(meeting_id));
  return util::ok();
}

util::OrderedJson to_json(const RecoveryCounts& counts) {
  util::OrderedJson j = util::OrderedJson::object();
  j["inserted"] = counts.inserted;
  j["unproven"] = counts.unproven;
  return j;
}

util::Result<RecoveryCounts> recover_missing_transcripts(const database::Pool& pool, const std::string& meeting_id,
                                                         const std::vector<util::OrderedJson>& transcripts,
                                                         const finalize::FinalizeEnv& env) {
  CZ_INFO("api_recover_missing_transcripts called for meeting_id: {}, transcripts: {}", meeting_id,
          transcripts.size());
  auto segments = read_interface_segments(transcripts);
  if (!segments) return util::fail(segments.error());
  auto outcome = finalize::finalize_meeting_from_folder(finalize::source::Recover{std::move(*segments)}, pool,
                                                        meeting_id, std::nullopt, env);
  if (!outcome) {
    CZ_ERROR("Failed to recover missing transcripts for {}: {}", meeting_id, outcome.error());
    return util::fail("Failed to recover missing transcripts: " + outcome.error());
  }
  // The outcome is a variant, and only its `Recovered` alternative carries counts. `get_if` gives
  // null for another alternative, which falls through to the last return.
  if (const auto* recovered = std::get_if<finalize::outcome::Recovered>(&*outcome)) {
    return RecoveryCounts{static_cast<std::uint64_t>(recovered->inserted),
                          static_cast<std::uint64_t>(recovered->unproven)};
  }
  // The size comes from `transcripts` because `segments` was moved into the finaliser. With 12
  // items sent, the answer is inserted 0, unproven 12.
  return RecoveryCounts{0, transcripts.size()};
}

}  // namespace corvane::api
