// Saving the transcript the interface shows: the body of `api_save_transcript`. The interface hands back its whole
// copy of a meeting's transcript; finalisation (`WebviewSave`) makes the meeting row and its transcript rows agree
// with it, completed from the folder's `transcripts.json` when the interface named no folder; then the speaker
// labels of the meeting's last diarization are put back onto the new rows (the post-save re-attribution).
//
// The order of a save:
//   1. refuse a meeting the live recording session holds ("refused: meeting is recording"), nothing written;
//   2. read every element of `transcripts` as a segment; the first that fails ends the save with "Invalid
//      transcript data format: <reader's text>. Please check the data structure.", nothing written;
//   3. take the folder: a `folderPath` counts only when it is absolute and lies inside the recordings root, or is
//      the meeting's stored folder; a blank one counts as absent, and so (with a warning) does any other, so the
//      page cannot make the save read or store a folder anywhere on disk. Without one, the meeting's stored
//      `folder_path` is looked up (a failed lookup is a warning, never an error) and finalisation is asked to
//      add the folder's segments that the interface's copy lacks;
//   4. finalise, with the title cleaned by `clean_meeting_name` (audio/session/meeting_name.h); its error is
//      "Failed to save transcript: <error>". A skip (a meeting deleted in this run, a
//      tombstoned folder) still answers success, with the given id;
//   5. re-attribute with the answered id and the absolute folder, whatever finalisation reported; its error is
//      only a warning. Without any folder the SKIPPED warning says no labels were put back.
//
// Blocking (database, folder reads, the re-attribution): run it on a worker. Keeps no state; any number may run
// at once. The auth token is never checked, only whether one came is logged; titles are logged as their length.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "finalize/finalize.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::api {

// Whether the live recording session holds the meeting (finalize::live_session_holds on the process-wide owner).
using LiveSessionTest = std::function<bool(std::string_view meeting_id)>;

// Puts the speaker labels of the folder's stored diarization back onto the meeting's rows; answers the number of
// rows it assigned, or its error. `folder` is absolute.
using PostSaveReattribution =
    std::function<util::Result<std::int64_t>(const std::string& meeting_id, const std::filesystem::path& folder)>;

struct TranscriptSaveDeps {
  LiveSessionTest live;                    // empty: the process-wide session owner at the current instant
  PostSaveReattribution reattribute;       // empty: the stored diarization's (diarization::service)
  finalize::FinalizeEnv env = finalize::default_finalize_env();
};

struct SaveTranscriptRequest {
  std::string meeting_id;
  std::string meeting_title;
  std::vector<util::OrderedJson> transcripts;
  std::optional<std::string> folder_path;
  bool auth_token_given = false;
};

struct SaveTranscriptReply {
  std::string meeting_id;  // the id the rows were saved under (a fresh one for a blank id)
};
// {"status":"success","message":"Transcript saved successfully","meeting_id":...}
util::OrderedJson to_json(const SaveTranscriptReply& reply);

// Nothing when the live session does not hold the meeting; else "refused: meeting is recording" (warning logged).
util::Status refuse_live_meeting_save(const std::string& meeting_id, const LiveSessionTest& live);

// The whole save (the steps above); the recordings root is read from `stores`.
util::Result<SaveTranscriptReply> save_transcript(const database::Pool& pool, shell::KvStores& stores,
                                                  SaveTranscriptRequest request, const TranscriptSaveDeps& deps);

// The texts the save and the recovery share: "Invalid transcript data format: <e>. Please check the data
// structure." for the first element that does not read as a segment (logged as "Failed to parse transcript
// segments: <e>").
util::Result<std::vector<finalize::TranscriptSegment>> read_interface_segments(
    const std::vector<util::OrderedJson>& elements);

}  // namespace corvane::api
