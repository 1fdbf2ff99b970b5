// Saving the user's speaker review: `commit_meeting_speaker_changes` stores a whole review (renames by cluster
// key, and merges that move every row whose effective speaker is a source onto the target) all or nothing;
// `apply_meeting_speaker_tags` only renames, leniently, one rename at a time. No speaker row is ever deleted: a
// merged-away speaker keeps its row, owns no rows afterwards and so leaves the speaker list and the review key.
//
// commit_meeting_speaker_changes, in this order:
//   1. a blank meeting id: "validation" (logged "speaker review save validation failed: invalid_meeting_id");
//   2. the job table: a retranscription job of this meeting that is queued, running, pausing, paused, resuming or
//      cancelling fails with "roster_updating" (its speakers are about to be rebuilt); other kinds do not block.
//      The table is read once, before the transaction: a job enqueued afterwards is not seen;
//   3. the repository's commit (database/speakers_repository.h): validation against the speakers and counts read
//      in the same IMMEDIATE transaction, then the renames and the row moves; a refusal is "validation" (the
//      reason is logged as "speaker review save validation failed for meeting {}: {}"), a database error is
//      "persistence" (logged "failed to save meeting speaker changes: {}"). Either leaves the database as it was.
// The error reaches the interface as the record {"code": "<code>"}, not as a message text.
//
// apply_meeting_speaker_tags: "meetingId must not be empty"; the switch unless `recording_start_diarization` is
// true (diarization/diarization_switch.h); "failed to list meeting speakers: {}"; then each tag in order: its
// name ("display name cannot be empty", "display name too long (max 100 characters)"), the first speaker in list
// order with that cluster key renamed ("failed to rename speaker {}: {}"), an unknown key skipped silently. No
// transaction: renames before a failing tag stay stored. Transcript rows are never touched.
//
// Blocking (queries; the switch reads a file; the job table reader is the caller's): run on a worker thread.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "diarization/speaker_records.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::diarization {

// One job of the job manager's table, as far as the commit reads it.
enum class JobKind { Import, Retranscription, Diarization };
enum class JobState { Queued, Running, Pausing, Paused, Resuming, Cancelling, Succeeded, Failed, Cancelled };
struct JobTableEntry {
  JobKind kind = JobKind::Import;
  std::optional<std::string> meeting_id;
  JobState state = JobState::Queued;
};
// Reads the job table under the manager's read lock and releases it before returning. The job system installs
// it; an empty reader means this build has no job table, so nothing is pending.
using JobTableReader = std::function<std::vector<JobTableEntry>()>;

// True when a retranscription of the meeting is queued or under way.
bool retranscription_pending(const std::vector<JobTableEntry>& jobs, const std::string& meeting_id);

enum class SpeakerReviewSaveError { Validation, RosterUpdating, Persistence };
// "validation", "roster_updating", "persistence"
std::string_view save_error_code(SpeakerReviewSaveError error);
// {"code": "<code>"}
util::OrderedJson to_json(SpeakerReviewSaveError error);

std::expected<void, SpeakerReviewSaveError> commit_meeting_speaker_changes(const database::Pool& pool,
                                                                           const std::string& meeting_id,
                                                                           const MeetingSpeakerChangesPayload& changes,
                                                                           const JobTableReader& jobs);

util::Status apply_meeting_speaker_tags(const database::Pool& pool, const std::string& meeting_id,
                                        const std::vector<MeetingSpeakerTagPayload>& tags,
                                        std::optional<bool> recording_start_diarization);

}  // namespace corvane::diarization
