// The incremental audio saver of one channel of a recording: it buffers the channel's 16 kHz mono samples and,
// every 30 s of audio, encodes the buffer into one AAC checkpoint (audio_chunk_000.mp4, 001, …) in the channel's
// checkpoint folder, so a crash loses at most the audio since the last checkpoint. At stop, `finalize` writes the
// rest as a last checkpoint, joins all checkpoints with ffmpeg's concat demuxer (stream copy) into the channel's
// output file in the meeting folder, and removes the checkpoint folder through the meeting-folder guard (never
// recursively). A checkpoint or a join counts as written only when its length can be read and covers what it was
// given (a full disk cuts files while ffmpeg exits 0): a cut checkpoint is a failed save (its samples stay
// buffered), a cut or short join a failed finalize that publishes nothing and keeps the checkpoints. A channel
// that saved no checkpoint at all removes its checkpoint folder when it is empty.
//
// A failing encode keeps everything buffered and backs off: the next attempt waits for 1, 2, 4, 8, 16, then 30 s
// of new audio, and while saving fails only the newest 300 s stay buffered. Every encode and merge is a child
// bounded by a time limit (120 s unless given): a hung ffmpeg is killed and counts as a failed save. `abandon()`
// (any thread) kills the running ffmpeg at once; later calls write nothing and fail with "the save was abandoned".
// A checkpoint is encoded under "<name>.partial" and renamed into place, so a checkpoint name never holds half a
// file.
//
// The counters of the channel (`SaverCounters`) are updated with single atomic operations, read by the save-loss
// ledger from other threads. Otherwise one caller at a time: the owner holds the saver behind an asynchronous
// lock for each call; only `write_pending_raw` may be called from any thread beside it (the buffer and the count
// of checkpoints change under a mutex it takes). The plain calls block (ffmpeg runs in them); `add_chunk_async` buffers inline and runs only
// the encode on the runtime's blocking pool, `finalize_async` runs the whole finalize there.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/ffmpeg/ffmpeg_run.h"
#include "audio/recording/save_counters.h"
#include "shell/runtime.h"
#include "util/result.h"

namespace corvane::audio::recording {

inline constexpr std::uint32_t CHECKPOINT_SECONDS = 30;
inline constexpr std::uint32_t BACKLOG_SECONDS = 300;
inline constexpr std::string_view CONCAT_LIST_NAME = "concat_list.txt";
inline constexpr std::string_view ABANDONED = "the save was abandoned";

// "audio_chunk_" + the index zero-padded to at least three digits + ".mp4".
std::string checkpoint_file_name(std::uint32_t index);
// The ledger channel of an output name: "audio.mp4" mixed, "audio_mic.mp4" mic, "audio_system.mp4" sys,
// "audio_mic_post_aec.mp4" aec; none for any other name.
std::optional<SaveChannel> channel_for_output(std::string_view output_name);
// "file '<path with every ' as '\''>'\n".
std::string concat_list_line(const std::filesystem::path& path);

// What the saver runs; every member has a real default (ffmpeg of this process, the MP4 reader).
struct SaverTools {
  using Encoder = std::function<util::Status(std::span<const float> samples, std::uint32_t sample_rate,
                                             const std::filesystem::path& output, const ffmpeg::RunLimits& limits)>;
  using Measure = std::function<std::optional<double>(const std::filesystem::path&)>;
  Encoder encode;                                // default: encode_single_audio with `ffmpeg`
  std::optional<std::filesystem::path> ffmpeg;   // default (when `find_ffmpeg` is set): the process-wide one
  bool find_ffmpeg = true;                       // false: use `ffmpeg` as given, also when empty
  Measure checkpoints_secs;                      // default: checkpoint_dir_secs
  Measure output_secs;                           // default: mp4_duration_secs (of the join, before it is published)
  std::chrono::milliseconds run_limit = ffmpeg::DEFAULT_RUN_LIMIT;
  // The root the guard judges the meeting folder against; default: the meeting folder's parent.
  std::optional<std::filesystem::path> recordings_root;
};

// How a merge is measured; an empty member is the real one (checkpoint_dir_secs, mp4_duration_secs).
struct MergeMeasures {
  std::function<std::optional<double>(const std::filesystem::path&)> checkpoints_secs;
  std::function<std::optional<double>(const std::filesystem::path&)> output_secs;
};

// Joins the checkpoints 0 … count-1 of `checkpoint_dir` (writes concat_list.txt there) into
// "<checkpoint_dir>/<output name>.partial", and publishes that over `output` (publish_merged_audio) only when its
// length can be read and covers the checkpoints within ffmpeg::WRITTEN_SLACK_SECONDS; otherwise the partial is
// removed, nothing is published and the checkpoints stay (a short join logs "[SAVE] checkpoints_kept ..."). Errors:
// "Checkpoint file missing: <path>", the list write's error, "FFmpeg not found. Please install FFmpeg to finalize
// recordings.", "FFmpeg concat failed: <stderr>", "Merged audio file was not created: <path>", "a checkpoint in
// <folder name> has no readable length; <name> was not published", "the merged <name> covers <m> s of the <c> s
// of its checkpoints[ (its length cannot be read)]", publish_merged_audio's, and the bounded run's "FFmpeg did not
// finish within <n> ms and was stopped" / "the save was abandoned".
util::Status merge_checkpoint_files(const std::filesystem::path& checkpoint_dir, const std::filesystem::path& output,
                                    std::uint32_t count, const std::optional<std::filesystem::path>& ffmpeg,
                                    const ffmpeg::RunLimits& limits = {}, const MergeMeasures& measures = {});

// ffmpeg -f concat -safe 0 -i <list> -c copy -f mp4 -y <output>.
util::Status concat_checkpoints(const std::filesystem::path& ffmpeg, const std::filesystem::path& list,
                                const std::filesystem::path& output, const ffmpeg::RunLimits& limits = {});

// Flushes the file and then its folder to stable storage; the first error's text.
util::Status sync_to_disk(const std::filesystem::path& path);

class IncrementalAudioSaver {
 public:
  struct Backoff {
    std::uint32_t failures = 0;
    std::uint64_t wait_samples = 0;
    bool operator==(const Backoff&) const = default;
  };

  // Error: "Checkpoints directory does not exist: <folder>" (the folder is not created here).
  static util::Result<std::unique_ptr<IncrementalAudioSaver>> new_with_paths(
      const std::filesystem::path& meeting_folder, std::uint32_t sample_rate, std::string_view checkpoint_subfolder,
      std::string_view output_name, SaverTools tools = {});

  // Buffers the samples and saves a checkpoint when due; the error is the failed save's (nothing is lost).
  util::Status add_chunk(std::span<const float> samples);
  shell::Task<util::Status> add_chunk_async(shell::Runtime& runtime, std::vector<float> samples);

  // Encodes everything buffered as the next checkpoint (the caller clears the buffer on success).
  util::Status save_checkpoint();
  // Writes what is buffered as the next checkpoint now, however little (nothing when empty), and clears the
  // buffer once it is saved: what a quit that cannot wait for the merge keeps for the next launch's repair.
  util::Status checkpoint_pending();

  // Writes what is buffered now as a raw checkpoint (raw_checkpoint.h) named for the next checkpoint, without the
  // encoder and without clearing the buffer: the exit's keep of a save it cannot wait for. Any thread, also while
  // a call of the owner runs (an encode of the same samples may still finish: that raw file is then redundant).
  // Writes nothing when nothing is buffered. The samples written, or the write's error.
  util::Result<std::uint64_t> write_pending_raw() const;

  // The output path; errors: the last checkpoint's or the merge's, "No audio checkpoints to merge - recording may
  // have failed".
  util::Result<std::filesystem::path> finalize();
  shell::Task<util::Result<std::filesystem::path>> finalize_async(shell::Runtime& runtime);

  void abandon();

  const std::shared_ptr<SaverCounters>& counters() const { return counters_; }
  const std::filesystem::path& checkpoint_dir() const { return checkpoint_dir_; }
  std::uint32_t checkpoint_count() const { return checkpoint_count_; }
  std::uint64_t pending_samples() const { return pending_total_; }
  std::optional<Backoff> backoff() const { return backoff_; }

 private:
  IncrementalAudioSaver() = default;
  // Buffers a chunk; true when a save attempt is due now.
  bool accept(std::span<const float> samples);
  // Applies an attempt's outcome to the buffer and the back-off.
  util::Status settle(util::Status saved);
  void cap_backlog();
  // Under `buffer_mutex_`: the buffer emptied, as a saved checkpoint leaves it.
  void clear_pending_locked();
  ffmpeg::RunLimits limits() const;

  std::filesystem::path meeting_folder_;
  std::filesystem::path checkpoint_dir_;
  std::string output_name_;
  // Guards the buffer and the checkpoint count against `write_pending_raw` on another thread; the owner's own
  // reads need no lock, as it is the only writer.
  mutable std::mutex buffer_mutex_;
  std::deque<std::vector<float>> pending_;
  std::uint64_t pending_total_ = 0;
  std::uint64_t checkpoint_samples_ = 0;
  std::uint32_t checkpoint_count_ = 0;
  std::uint32_t sample_rate_ = 16000;
  std::optional<Backoff> backoff_;
  std::shared_ptr<SaverCounters> counters_;
  std::shared_ptr<ffmpeg::RunCanceller> canceller_ = std::make_shared<ffmpeg::RunCanceller>();
  SaverTools tools_;
};

}  // namespace corvane::audio::recording
