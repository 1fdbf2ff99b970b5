// Deleting from the interface: one meeting (`api_delete_meeting`) and all recordings under the recordings root
// (`api_delete_all_recordings`); the table entries are in api/delete_commands.h.
//
// Deleting one meeting cancels its summary run, removes the folder or keeps it as the user chose, and then
// deletes the rows through the marked delete (audio/recordings_location/delete.h): the id is marked deleted in
// the session owner for the life of the process and a kept folder is tombstoned first, so neither a running
// finalisation nor a later one brings the meeting back. A failure before the rows go leaves the meeting as it
// was (only its summary run stays cancelled).
//
// Deleting all recordings holds the destructive-operation flag (audio/session/transfer_guard.h) for the whole
// call and refuses while a recording, a transfer, an import, a retranscription or a diarization could be writing
// meeting folders. Whole-meeting mode deletes every meeting under the root and then the root itself (or the
// meetings' folders one by one when some row or folder could not be dealt with); audio-only mode keeps every
// meeting and removes only the audio of each folder. Meetings outside the root are never touched.
//
// Both bodies are blocking (database, file system, tombstone retries): the commands run them on the blocking
// pool. Errors are the texts the interface shows, listed with each function.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "audio/recordings_location/retention.h"
#include "config/recording_preferences.h"
#include "database/pool.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::api {

// Cancels the in-flight summary run of a meeting; true when one was running. The summary area installs its
// canceller; until then no run is ever in flight.
using SummaryCanceller = std::function<bool(const std::string& meeting_id)>;
void install_summary_canceller(SummaryCanceller canceller);

// The refusal of a meeting delete while a recordings transfer, a retention sweep or a delete of all recordings
// holds the destructive-operation flag; nothing has been changed.
inline constexpr std::string_view DELETE_DURING_TRANSFER_REFUSAL =
    "Cannot delete a meeting while recordings are being moved, copied or purged. Try again once that finishes.";

// {"status":"success","message":"Meeting deleted successfully"}, or one of: "Cannot delete a meeting's recording
// while a recording is in progress", DELETE_DURING_TRANSFER_REFUSAL, "Failed to delete meeting: could not find its recording folder (<db e>)",
// "Failed to delete meeting recording folder: <removal e>", "Meeting not found or could not be deleted: <id>",
// "Failed to delete meeting: <e>" (a row-delete error or the tombstone's text).
util::Result<util::OrderedJson> delete_meeting(shell::KvStores& stores, const database::Pool& pool,
                                               const std::string& meeting_id, bool delete_files,
                                               bool auth_token_given);

// The counters of deleting all recordings (`meetings_removed` is the deleted meetings); in audio-only mode only
// the audio ones move, in whole-meeting mode only the others.
using DeleteAllReport = audio::recordings_location::RetentionSweepCounts;
// {"status":"success","deletedMeetings","audioPurged","audioPurgeFailed","skippedOutsideRoot",
//  "wholeMeetingFailed","skippedAbsent"}.
util::OrderedJson delete_all_report_json(const DeleteAllReport& report);

// The report, or: "Cannot delete recordings while a recording is in progress", "Delete-all requires explicit
// confirmation", "A recordings transfer is in progress. Try again in a moment.", "Cannot delete recordings while a
// background import, re-transcription or diarization is running. Try again once it finishes.", "Refusing
// whole-folder delete: <guard's reason>", the root's "... Nothing was deleted." texts, "failed to list meetings:
// <db e>", or the whole root's removal error.
util::Result<DeleteAllReport> delete_all_recordings(shell::KvStores& stores, const database::Pool& pool, bool confirm,
                                                    config::RetentionMode mode, bool auth_token_given);

}  // namespace corvane::api
