// Where the review screen plays a few seconds of one detected speaker: the meeting's audio file and the window
// that diarization chose for the speaker (its longest segment, cut to its first 5 seconds, stored with the
// speaker). Nothing is cut or encoded; the body of `get_speaker_group_preview_clip` only reads it back and lets
// the web view load the file: the audio file is granted to the asset scope through the meeting grants
// (shell/asset_scope.h). A refused grant is logged as "preview clip: failed to add {} to asset scope: {}" (path
// redacted) and the clip is still answered. No diarization switch is asked: a stored window plays while
// diarization is off. The window is returned as stored (not checked against the audio's length).
//
// Errors, in this order: "meetingId must not be empty"; "failed to list meeting speakers: {}"; "cluster {} not
// found for meeting {}" (exact key; a speaker made by a person has none), before the folder is looked at;
// "failed to resolve meeting folder: {}"; "no recording folder for meeting {}"; "recording audio not found: {}";
// "preview window query failed: {}"; "no preview window available for cluster {}" (either bound missing).
//
// Blocking (queries and file-system checks): run on a worker thread. No state.
#pragma once

#include <filesystem>
#include <string>

#include "database/pool.h"
#include "diarization/speaker_records.h"
#include "shell/asset_scope.h"
#include "util/result.h"

namespace corvane::diarization {

util::Result<SpeakerPreviewClip> get_speaker_group_preview_clip(shell::AssetScope& scope, const database::Pool& pool,
                                                                const std::filesystem::path& recordings_root,
                                                                const std::string& meeting_id,
                                                                const std::string& cluster_key);

}  // namespace corvane::diarization
