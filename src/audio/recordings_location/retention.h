// Removing only the audio of meeting folders: the audio-only purge of one meeting (`purge_audio_only_one`) and
// the removal of a folder's audio files (`delete_audio_artifacts`), shared by deleting all recordings in its
// audio-only mode and by the retention sweep.
//
// The audio of a folder is the entries directly inside it that are: folders whose name begins ".checkpoints",
// raw track files and their journals (a name beginning "audio_truth_" in any case) and "truth-session.json",
// and files whose name begins "audio" (exact case) with one of the extensions aac, flac, m4a, mkv, mp3, mp4, ogg,
// wav, webm, wma (any ASCII case). Transcripts, metadata and everything else stay. A meeting whose audio went
// gets `audio_purged_at` stamped; an incomplete removal leaves it unstamped so a later purge tries again.
//
// Blocking (file system and database); run it on the blocking pool. The counters are the caller's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "util/result.h"

namespace corvane::audio::recordings_location {

// The six counters of a sweep or delete-all over the meetings under the root.
struct RetentionSweepCounts {
  std::uint64_t audio_purged = 0;
  std::uint64_t meetings_removed = 0;
  std::uint64_t audio_purge_failed = 0;
  std::uint64_t skipped_outside_root = 0;
  std::uint64_t whole_meeting_failed = 0;
  std::uint64_t skipped_absent = 0;
};

// The refusal of a destructive operation on recordings while background work could be writing meeting folders.
inline constexpr std::string_view BACKGROUND_WORK_REFUSAL =
    "Cannot delete recordings while a background import, re-transcription or diarization is running. Try again "
    "once it finishes.";

// True while an import or a retranscription (as the batch-audio slot's environment reports them) or a
// diarization runs. Lock-free reads; any thread.
bool background_batch_work_running();

// The redacted folder for a log line, or "<no folder recorded>".
std::string folder_for_log(const std::optional<std::filesystem::path>& folder);

// Removes the folder's audio (the folder guarded in meeting-folder mode first; a refusal is the error). True when
// every audio entry went; false when the folder is gone or an entry could not be read, named or removed (each
// logged). A listing failure is the error.
util::Result<bool> delete_audio_artifacts(const std::filesystem::path& folder, const std::filesystem::path& root);

// Purges one meeting's audio and stamps its row, counting it as purged or failed; warnings begin with `label`.
// Without a folder the audio counts as gone already. Never fails its caller.
void purge_audio_only_one(const database::Pool& pool, const std::string& meeting_id,
                          const std::optional<std::filesystem::path>& folder, const std::filesystem::path& root,
                          std::string_view label, RetentionSweepCounts& counts);

}  // namespace corvane::audio::recordings_location
