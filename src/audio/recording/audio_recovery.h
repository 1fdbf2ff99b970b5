// Rebuilding the whole-meeting audio of an interrupted recording, and sweeping its sources afterwards.
//
// - `recover_audio_from_checkpoints` joins the 30-second checkpoints of ".checkpoints" into audio.mp4 (through
//   "audio.mp4.partial", published only once readable and on stable storage). Every checkpoint is first decoded
//   to the null muxer; an unreadable last checkpoint (the one a kill cut short) is dropped, any other unreadable
//   set refuses the merge, and a join that does not cover its checkpoints (a full disk cut it) is not published.
//   The reply is an `AudioRecoveryStatus` ("success", "partial", "failed", "none").
// - `render_truth_audio` (truth_render.h) rebuilds audio.mp4 from the raw tracks when no checkpoint was usable.
// - `sweep_sources` merges per-channel checkpoint folders never merged (or whose file is cut or short), then
//   removes ".checkpoints" only when audio.mp4 is at most 1 s shorter than every source (checkpoints, per-channel
//   files, raw tracks) and is the file a retranscription would pick. Raw tracks and per-channel outputs are
//   measured, never deleted here.
// - `remove_stale_partials` removes the ".partial" files of killed encodes and renders by the same measure.
//
// `checkpoint_merge_lock()` serialises every one of these across the process. The blocking forms take it with a
// blocking wait and run ffmpeg inline: call them off the task runtime (a command task, a blocking worker); the
// `_async` forms run them on the runtime's blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/ffmpeg/ffmpeg_run.h"
#include "audio/recording/checkpoint_tools.h"
#include "shell/dispatcher.h"
#include "shell/runtime.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::audio::recording {

shell::AsyncMutex& checkpoint_merge_lock();

struct AudioRecoveryStatus {
  std::string status;  // "success", "partial", "failed", "none"
  std::uint32_t chunk_count = 0;
  double estimated_duration_seconds = 0.0;
  std::optional<std::string> audio_file_path;
  std::string message;
  util::OrderedJson to_json() const;  // keys in this order
};

// The owner of a recovery may stop its ffmpeg children with a canceller (the launch rebuild at a quit): a
// cancelled run is killed and the recovery ends "failed", leaving audio.mp4 as it was.
using RecoveryCanceller = std::shared_ptr<const ffmpeg::RunCanceller>;

// Error texts (not statuses): "FFmpeg not found. Please install FFmpeg to recover audio.", a chunk that cannot be
// canonicalised, the list file not writable.
util::Result<AudioRecoveryStatus> recover_audio_from_checkpoints(const std::filesystem::path& folder,
                                                                 const RecoveryCanceller& canceller = nullptr);
shell::Task<util::Result<AudioRecoveryStatus>> recover_audio_from_checkpoints_async(shell::Runtime& runtime,
                                                                                     std::filesystem::path folder);

// The indices of `chunks` that ffmpeg cannot decode cleanly (it fails, cannot start, or writes to stderr).
std::vector<std::size_t> unreadable_chunks(const std::filesystem::path& ffmpeg,
                                           const std::vector<std::filesystem::path>& chunks,
                                           const RecoveryCanceller& canceller = nullptr);

// The command: a relative path is joined to the recordings root; only a meeting folder is acted on. Errors:
// "Meeting folder does not exist: {}", "Failed to recover audio: {}".
util::Result<util::OrderedJson> recover_audio_command(const std::filesystem::path& recordings_root,
                                                      const std::string& meeting_folder_path);
std::vector<shell::CommandEntry> recovery_commands();

struct KeptSources {
  std::string message;
  bool short_case = false;  // audio.mp4 is shorter than a source
};
using SweepOutcome = std::variant<CleanupCounts, KeptSources>;

// The channels' joins stop when `canceller` is cancelled (the exit), as the rebuild's other ffmpeg runs do.
SweepOutcome sweep_sources(const std::filesystem::path& folder, const RecoveryCanceller& canceller = nullptr);
shell::Task<SweepOutcome> sweep_sources_async(shell::Runtime& runtime, std::filesystem::path folder);
// Once audio.mp4 covers every source (within 1 s, the sweep's measure), or when the folder holds no source at all
// (no audio file, no checkpoint, no track), removes what killed writers left half done: "audio.mp4.partial", and
// every ".partial" file and merge list (concat_list.txt) in a checkpoint folder, then such a folder when that
// emptied it. Nothing is touched while the meeting's audio is not whole. Takes the merge lock.
CleanupCounts remove_stale_partials(const std::filesystem::path& folder);
// Joins each channel's checkpoint folder into its track file (audio_mic.mp4, audio_system.mp4,
// audio_mic_post_aec.mp4) when that file is missing, cut short or shorter than its checkpoints by more than 1 s;
// removes nothing. Takes the merge lock. The joins stop when `canceller` is cancelled.
void merge_channel_checkpoints(const std::filesystem::path& folder, const RecoveryCanceller& canceller = nullptr);
// The main-mix part of the sweep (no lock taken).
SweepOutcome remove_sources_after_verified_merge(const std::filesystem::path& folder);

struct SourceEntries {
  std::vector<std::filesystem::path> checkpoint_dirs;
  std::vector<std::filesystem::path> track_files;
};
util::Result<SourceEntries> source_entries(const std::filesystem::path& folder);

}  // namespace corvane::audio::recording
