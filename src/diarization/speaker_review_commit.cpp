/*
 * Writes the user's speaker review to the database in two ways that share only the blank-id check
 * and the repository. The full commit consults the job table, turns the tags into repository
 * renames and passes them with the merges to a single repository call, reducing each failure to a
 * code while the detail goes to the log. The tag-only path validates and writes each rename itself
 * and returns error texts.
 */
#include "diarization/speaker_review_commit.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "database/meetings_repository.h"
#include "database/speakers_repository.h"
#include "diarization/diarization_switch.h"
#include "util/log.h"

namespace corvane::diarization {
namespace {

constexpr std::string_view kLogTarget = "corvane::diarization::review_commands";
using Speakers = database::MeetingSpeakersRepository;

// A paused or cancelling job still counts as active because it has not reached an end state. With
// no default branch, a compiler that warns about switches can point out a state added later.
bool still_active(JobState state) {
  switch (state) {
    case JobState::Queued:
    case JobState::Running:
    case JobState::Pausing:
    case JobState::Paused:
    case JobState::Resuming:
    case JobState::Cancelling:
      return true;
    case JobState::Succeeded:
    case JobState::Failed:
    case JobState::Cancelled:
      return false;
  }
  return false;
}

}  // namespace

// A job without a meeting id never matches, since an empty optional is unequal to any string.
bool retranscription_pending(const std::vector<JobTableEntry>& jobs, const std::string& meeting_id) {
  return std::any_of(jobs.begin(), jobs.end(), [&meeting_id](const JobTableEntry& job) {
    return job.kind == JobKind::Retranscription && job.meeting_id == meeting_id && still_active(job.state);
  });
}

std::string_view save_error_code(SpeakerReviewSaveError error) {
  switch (error) {
    case SpeakerReviewSaveError::Validation:
      return "validation";
    case SpeakerReviewSaveError::RosterUpdating:
      return "roster_updating";
    case SpeakerReviewSaveError::Persistence:
      return "persistence";
  }
  return "persistence";
}

// The inner braces form a pair whose first item is a string, which the JSON library turns into an
// object and not an array.
util::OrderedJson to_json(SpeakerReviewSaveError error) {
  return util::OrderedJson{{"code", std::string(save_error_code(error))}};
}

std::expected<void, SpeakerReviewSaveError> commit_meeting_speaker_changes(const database::Pool& pool,
                                                                           const std::string& meeting_id,
                                                                           const MeetingSpeakerChangesPayload& changes,
                                                                           const JobTableReader& jobs) {
  if (database::is_blank(meeting_id)) {
    CZ_WARN("speaker review save validation failed: invalid_meeting_id");
    return std::unexpected(SpeakerReviewSaveError::Validation);
  }
  // The reader is tested before it is called, because calling an empty std::function throws.
  if (jobs && retranscription_pending(jobs(), meeting_id)) {
    return std::unexpected(SpeakerReviewSaveError::RosterUpdating);
  }
  std::vector<database::MeetingSpeakerRenameChange> renames;
  renames.reserve(changes.tags.size());
  for (const auto& tag : changes.tags) renames.push_back({tag.group_key, tag.display_name});

  auto outcome = Speakers::commit_meeting_speaker_changes(pool, meeting_id, renames, changes.merges);
  if (!outcome) {
    CZ_ERROR("failed to save meeting speaker changes: {}", outcome.error());
    return std::unexpected(SpeakerReviewSaveError::Persistence);
  }
  // The outcome has two layers: the outer error, handled above, is a database failure, while a
  // refusal arrives as a successful result holding ReviewRefused. The outer check must come first,
  // as the dereference needs a value.
  if (const auto* refused = std::get_if<database::ReviewRefused>(&*outcome)) {
    CZ_WARN("speaker review save validation failed for meeting {}: {}", meeting_id,
            database::review_code_text(refused->code));
    return std::unexpected(SpeakerReviewSaveError::Validation);
  }
  return {};
}

util::Status apply_meeting_speaker_tags(const database::Pool& pool, const std::string& meeting_id,
                                        const std::vector<MeetingSpeakerTagPayload>& tags,
                                        std::optional<bool> recording_start_diarization) {
  if (database::is_blank(meeting_id)) return util::fail("meetingId must not be empty");
  if (auto allowed = ensure_diarization_allowed_for_run(recording_start_diarization); !allowed) return allowed;
  // The rows are read once; the renames below do not disturb the lookup, which goes by cluster key
  // and not by label.
  auto rows = Speakers::list_by_meeting(pool, meeting_id);
  if (!rows) return util::fail("failed to list meeting speakers: " + rows.error());
  for (const auto& tag : tags) {
    // Validation precedes the lookup, so a bad name fails the call even when its cluster key is
    // unknown.
    auto name = database::validate_meeting_speaker_display_name(tag.display_name);
    if (!name) return util::fail(name.error());
    auto row = std::find_if(rows->begin(), rows->end(), [&tag](const database::MeetingSpeaker& s) {
      return s.source_cluster_key == tag.group_key;
    });
    if (row == rows->end()) continue;
    if (auto renamed = Speakers::update_placeholder_label(pool, row->id, *name); !renamed) {
      return util::fail(fmt::format("failed to rename speaker {}: {}", row->id, renamed.error()));
    }
  }
  return util::ok();
}

}  // namespace corvane::diarization
