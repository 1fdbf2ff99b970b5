// The rebuild of the whole-meeting audio of interrupted recordings. A recording that was killed leaves its
// meeting folder without `audio.mp4` but usually with the material for one: the saver's checkpoint folders and
// the raw per-track truth files. At every launch `rebuild_interrupted_audio` walks the 20 newest interrupted
// meetings whose audio was not purged and, one after the other:
//
//   - skips a row without folder, with a refused or tombstoned folder, a folder that is not a directory, a row of
//     the running recording, or any row while a recording holds the machine (`rebuild_must_wait`);
//   - finalises its rows again from the folder (`Relaunch`; a failure does not stop the audio rebuild) and, inside
//     the recordings root, writes the transcript files again when they lack rows the database holds
//     (transcript_rewrite.h: a stop on a full disk);
//   - makes sure the folder has its audio (`rebuild_missing_audio`): the raw checkpoints an exit left become
//     checkpoints first; then an audio file already there is kept
//     ("present"), else the checkpoints are merged, else the truth tracks are rendered with ffmpeg. When a merge
//     succeeds but the truth tracks are longer by more than 1 s (a kill loses the audio after the last
//     checkpoint), the render runs too and, when it succeeds, is the result. An audio.mp4 counts at the length it
//     plays to: zero padding after its last box and the fragments of a fragmented file count. Then each channel's
//     checkpoints are joined into its track file where that file is missing, cut or shorter than they are by more
//     than 1 s, each raw track longer than its side file by more than 1 s is encoded into it, and each side's
//     longest source is weighed (truth_render.h `side_inputs`: the microphone's echo-cancelled form stands in
//     where the plain one is missing or shorter): when one is longer by more than 1 s than the audio.mp4 found or
//     made (a kill or a full disk during the stop's final save cut its mix short, or before it began), the sides
//     are mixed into audio.mp4 and that mix is the result. A mix that would hold a voice for less than that
//     audio.mp4 (by more than 1 s) does not replace it: the file is kept up to its end and the sides added after
//     it. Publishing keeps an audio.mp4 the program did not write (unreadable to its own check, or fragmented)
//     aside. After a successful rebuild the sources that the new audio
//     provably covers are swept, and once audio.mp4 covers them all, the ".partial" files and merge lists of
//     killed writers go; in a folder that holds no source at all they go once the rebuild found nothing to make;
//   - a folder outside the recordings root (absolute stored path) is finalised but never rebuilt, since the
//     rebuild writes and removes files there (counted skipped).
//
// The pieces that work on the files of a folder (checkpoint recovery and sweep, truth-track render, the audio
// lookups) come in as `RebuildTools`, so this unit decides and the meeting-folder units do the file work.
//
// Never fails: every problem is logged ("[RECOVER_AUDIO] ...", paths redacted) and counted. Blocking; the launch
// reconcile runs it on a thread of its own that the exit sequence stops (reconcile.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/recording/audio_recovery.h"
#include "audio/recording/raw_checkpoint.h"
#include "finalize/finalize.h"
#include "database/pool.h"
#include "util/result.h"

namespace corvane::finalize {

inline constexpr std::int64_t REBUILD_LIMIT = 20;
// Truth tracks longer than the merged checkpoints by more than this are rendered in their place.
inline constexpr double TRUTH_LONGER_BY_SECONDS = 1.0;
// Side sources longer than what the folder would otherwise get by more than this are mixed in its place; a side
// shorter than that audio by more than this keeps it (the sides are then added after it).
inline constexpr double TRACKS_LONGER_BY_SECONDS = 1.0;

// The reply of every audio recovery: "present", "success", "partial", "failed" or "none".
using AudioRecoveryStatus = audio::recording::AudioRecoveryStatus;
// What the sweep of a folder's sources did: the counts removed and failed, or why every source was kept
// (`short_case`: audio.mp4 is more than 1 s shorter than a source).
using SweepOutcome = audio::recording::SweepOutcome;

struct RebuildTools {
  // The first whole-meeting audio file of the folder (audio.mp4, audio.m4a, audio.wav, ...), none without one.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& folder)> find_audio_file;
  // Seconds an MP4 file plays to (`mp4_playable_secs`: zero padding after it and fragments count), none when it
  // cannot be read as MP4 audio.
  std::function<std::optional<double>(const std::filesystem::path& file)> mp4_duration_secs;
  // How many checkpoint folders (".checkpoints", ".checkpoints_mic", ...) the folder holds, or the listing error.
  std::function<util::Result<std::size_t>(const std::filesystem::path& folder)> checkpoint_folder_count;
  std::function<SweepOutcome(const std::filesystem::path& folder)> sweep_sources;
  // Merges the checkpoints into audio.mp4: "success", "partial", "failed" (with the chunks merged) or "none".
  std::function<util::Result<AudioRecoveryStatus>(const std::filesystem::path& folder)> recover_from_checkpoints;
  // The truth tracks' estimated length (largest duration plus start delay), none without a usable track.
  std::function<std::optional<double>(const std::filesystem::path& folder)> truth_estimate_secs;
  // Renders the truth tracks into audio.mp4: "success" with "Rebuilt from the truth track(s) ... (no readable
  // checkpoint)", "failed", "none"; an error such as "FFmpeg not found. Please install FFmpeg to recover audio.".
  std::function<util::Result<AudioRecoveryStatus>(const std::filesystem::path& folder)> render_truth_audio;
  // The length of each side's longest source (truth_render.h `side_inputs`), microphone then system, 0 for a side
  // without one; empty: the folder holds no side at all.
  std::function<std::vector<double>(const std::filesystem::path& folder)> side_secs;
  // Mixes those sources into audio.mp4 as the raw tracks are rendered; with `after_secs` above 0 audio.mp4 is kept
  // up to there and each side is added after it: "success" with "Rebuilt from the track file(s) mic, system",
  // "failed", "none"; the error "FFmpeg not found. Please install FFmpeg to recover audio.".
  std::function<util::Result<AudioRecoveryStatus>(const std::filesystem::path& folder, double after_secs)>
      mix_track_files;
  // Joins each channel's checkpoints into its track file when that file is missing, cut or short of them.
  std::function<void(const std::filesystem::path& folder)> merge_channel_checkpoints;
  // Encodes each raw track into its side file (audio_mic.mp4, audio_system.mp4) where that file is shorter.
  std::function<void(const std::filesystem::path& folder)> rebuild_side_files;
  // Encodes the raw checkpoints an exit that could not wait for its encoder left (raw_checkpoint.h) into their
  // checkpoints, before anything reads the checkpoint folders.
  std::function<audio::recording::RawCheckpointCounts(const std::filesystem::path& folder)> encode_raw_checkpoints;
  // Removes the ".partial" files and merge lists that killed writers left, once audio.mp4 covers every source or
  // the folder holds none.
  std::function<audio::recording::CleanupCounts(const std::filesystem::path& folder)> remove_stale_partials;
};

// The meeting-folder units' tools (audio/recording: audio_recovery.h, truth_render.h, truth_session.h,
// checkpoint_tools.h); their ffmpeg children stop when `canceller` is cancelled.
RebuildTools default_rebuild_tools(audio::recording::RecoveryCanceller canceller = nullptr);

// What `rebuild_missing_audio` did with the sources.
namespace sources {
struct Removed {
  std::uint64_t removed = 0;
  std::uint64_t failed = 0;
  bool operator==(const Removed&) const = default;
};
struct Kept {
  std::string reason;
  bool operator==(const Kept&) const = default;
};
}  // namespace sources
using SourceOutcome = std::optional<std::variant<sources::Removed, sources::Kept>>;

struct MissingAudioResult {
  AudioRecoveryStatus status;
  SourceOutcome sources;
};
util::Result<MissingAudioResult> rebuild_missing_audio(const std::filesystem::path& folder, const RebuildTools& tools);

struct RebuildReport {
  std::size_t listed = 0;
  std::size_t rebuilt = 0;
  std::size_t skipped = 0;
  std::size_t failed = 0;
  bool operator==(const RebuildReport&) const = default;
};
// "RebuildReport { listed: 3, rebuilt: 1, skipped: 1, failed: 0 }"
std::string debug_text(const RebuildReport& report);

struct RebuildOptions {
  RebuildTools tools = default_rebuild_tools();
  // Once true, no further meeting is taken up (the quit); the one under way ends as its tools let it.
  std::function<bool()> stopped;
  std::function<bool()> must_wait;  // empty: the process-wide `rebuild_must_wait`
  LiveTest live;                    // empty: the process-wide `live_session_holds`
  FinalizeEnv env = default_finalize_env();
};

RebuildReport rebuild_interrupted_audio(const database::Pool& pool, const std::filesystem::path& recordings_root,
                                        const RebuildOptions& options = {});

}  // namespace corvane::finalize
