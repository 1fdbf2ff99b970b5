// A meeting's folder as the interface uses it: the folder itself, its audio file, showing it in the file manager,
// and the share of its transcript without word timings. The bodies of `api_get_meeting_folder_path`,
// `api_get_meeting_audio_path`, `open_meeting_folder` and `api_get_meeting_degradation_rate` (the table entries
// are in api/commands.h), and the two folder lookups they make.
//
// The stored `folder_path` is resolved against the recordings root read at each call, so a relative row follows
// a moved root. The folder and audio bodies widen the web view's asset scope through the meeting grants
// (shell/asset_scope.h); a refused grant is logged and the path still answered. Nothing here writes to the
// database or the folder. Each body is blocking (file-system checks, one query) and keeps no state. Errors are the
// texts the interface shows: the repository's text unchanged for the lookups, "Meeting not found",
// "Recording folder path not available for this meeting", "Recording folder not found: <folder>",
// "Database error: <e>" and "Failed to open folder: <e>" for the opener. Logged paths are redacted.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::api {

// The first of "audio.mp4", "audio.m4a", "audio.wav", "audio.mp3", "audio.flac", "audio.ogg", "audio.aac",
// "audio.mkv", "audio.webm", "audio.wma" in `folder` that exists after following links (any kind of entry).
std::optional<std::filesystem::path> find_meeting_audio_file_path(const std::filesystem::path& folder);

// One segment of a meeting's `transcripts.json`: whether it has a non-empty "words" list; every one counts.
struct DegradationEntry {
  bool has_words = false;
  bool counted = true;
};
// The segments of the `transcripts.json` at `transcripts_path`, in file order; none when the file is absent.
// Errors: "transcripts.json path has no parent", or the transcript file reader's error.
util::Result<std::vector<DegradationEntry>> read_segments_for_degradation(
    const std::filesystem::path& transcripts_path);
// The counted entries without word timings over all counted ones; 0 when none are counted.
float degradation_rate(const std::vector<DegradationEntry>& entries);

// The resolved folder of the meeting, or none (no row, or no stored folder); the folder is granted to the asset
// scope.
util::Result<std::optional<std::string>> get_meeting_folder_path(shell::Shell& shell, const database::Pool& pool,
                                                                 const std::string& meeting_id);
// The meeting's audio file, or none (no row, no stored folder, no audio file); the file is granted.
util::Result<std::optional<std::string>> get_meeting_audio_path(shell::Shell& shell, const database::Pool& pool,
                                                                const std::string& meeting_id);
// Hands the meeting's folder to the shell's opener (not waited for). Only an existing folder is handed on.
util::Status open_meeting_folder(shell::Shell& shell, const database::Pool& pool, const std::string& meeting_id);
// The meeting's degradation rate; 0 when there is no folder or its transcript file is absent or unreadable.
util::Result<float> get_meeting_degradation_rate(shell::Shell& shell, const database::Pool& pool,
                                                 const std::string& meeting_id);

}  // namespace corvane::api
