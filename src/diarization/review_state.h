// Whether the user confirmed a meeting's speaker roster. The roster is reduced to its review key (see
// diarization/speaker_records.h) and the key the user confirmed is kept in the meeting folder's `metadata.json`
// under "speaker_diarization" → "reviewed_key"; any later change of the roster changes the key, so the meeting
// reads as not reviewed again until the user confirms anew. No table of its own.
//
// The bodies of `mark_speaker_reviewed` and `get_speaker_review_state`, and their helpers:
// - current_review_speakers: the meeting's speaker rows (display order, then id) that own at least one
//   transcript row. Errors: "failed to list meeting speakers: {}", "failed to aggregate speaker counts: {}".
// - meeting_metadata_path: the folder's `metadata.json`; a relative stored folder is joined to the recordings
//   root, and for writing the folder must lie under the root. Errors: "meeting_id cannot be empty", "failed to
//   query meeting folder: {}", "meeting {} has no folder_path", "meeting {} folder_path lies outside the
//   recordings root", "meeting {} recordings root is not an absolute path".
// - read_reviewed_key: the stored key; none when the file is absent or the member is missing or not a text
//   (reading is lenient). Errors: "failed to read metadata.json: {}", "failed to parse metadata.json: {}".
// - mark_speaker_reviewed: stores the key exactly as sent (not trimmed, not compared with the current key).
//   A missing file is created with "version" "1.0" and "meeting_id"; every other member is kept. The file is
//   rewritten with sorted keys, two-space indent, through the durable write, while holding the folder's metadata
//   lock that every writer of the file takes, so no concurrent writer's keys are lost. Errors: "review_key
//   cannot be empty" (checked first), the path errors, the read and parse errors, "metadata.json root is not an
//   object", "metadata.json speaker_diarization is not an object", "failed to serialize metadata.json: {}",
//   "failed to write metadata.json: {}"; on any of them the file is left as it was.
// - get_speaker_review_state: without current review speakers {null, false, 0} and the folder is not looked at.
//
// Blocking (queries and file I/O): run on a worker thread. Any thread; the lock serialises the writers.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "audio/common/meeting_metadata_lock.h"
#include "database/models.h"
#include "database/pool.h"
#include "diarization/speaker_records.h"
#include "util/result.h"

namespace corvane::diarization {

util::Result<std::vector<database::MeetingSpeaker>> current_review_speakers(const database::Pool& pool,
                                                                            const std::string& meeting_id);

util::Result<std::filesystem::path> meeting_metadata_path(const database::Pool& pool,
                                                          const std::filesystem::path& recordings_root,
                                                          const std::string& meeting_id,
                                                          audio::common::FolderAccess access);

util::Result<std::optional<std::string>> read_reviewed_key(const std::filesystem::path& metadata_path);

util::Status mark_speaker_reviewed(const database::Pool& pool, const std::filesystem::path& recordings_root,
                                   const std::string& meeting_id, const std::string& review_key);

util::Result<SpeakerReviewStateResponse> get_speaker_review_state(const database::Pool& pool,
                                                                  const std::filesystem::path& recordings_root,
                                                                  const std::string& meeting_id);

}  // namespace corvane::diarization
