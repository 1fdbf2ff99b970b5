/*
 * Turns a stream of float samples into numbered checkpoint files and finally into one joined file.
 * A chunk goes through accept, which buffers it and decides whether an attempt is due, then
 * save_checkpoint, which encodes and renames, then settle, which updates the back-off. finalize
 * saves the rest without settle, merges by index and only then deletes the pieces.
 * checkpoint_count_ ties the stages together: it names the next file and tells the merge how many
 * to expect, so it may grow only after a rename has succeeded.
 */
#include "audio/recording/incremental_saver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <system_error>

#include "audio/ffmpeg/encode.h"
#include "audio/ffmpeg/ffmpeg_locator.h"
#include "audio/recording/checkpoint_tools.h"
#include "audio/recording/metrics_time.h"
#include "audio/recording/raw_checkpoint.h"
#include "util/debug_format.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_guard.h"
#include "util/utf8.h"

namespace corvane::audio::recording {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kLogTarget = "corvane::audio::incremental_saver";

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// errno is copied before close, which may overwrite it. O_CLOEXEC keeps the descriptor out of
// programs started meanwhile, such as an ffmpeg run.
util::Status sync_one(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return util::fail(util::os_error_text(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return util::fail(util::os_error_text(err));
  return util::ok();
}

std::string run_failure(const ffmpeg::RunOutcome& run, const ffmpeg::RunLimits& limits) {
  if (run.end == ffmpeg::RunOutcome::End::Cancelled) return std::string(ABANDONED);
  return fmt::format("FFmpeg did not finish within {} ms and was stopped", limits.limit.count());
}

}  // namespace

std::string checkpoint_file_name(std::uint32_t index) { return fmt::format("audio_chunk_{:03}.mp4", index); }

std::optional<SaveChannel> channel_for_output(std::string_view output_name) {
  if (output_name == "audio.mp4") return SaveChannel::Mixed;
  if (output_name == "audio_mic.mp4") return SaveChannel::Mic;
  if (output_name == "audio_system.mp4") return SaveChannel::Sys;
  if (output_name == "audio_mic_post_aec.mp4") return SaveChannel::Aec;
  return std::nullopt;
}

// Inside single quotes the concat list has no escape, so a quote closes the string, adds an
// escaped quote and opens it again: it's.mp4 becomes 'it'\''s.mp4'. A bare quote would end the
// name early.
std::string concat_list_line(const fs::path& path) {
  std::string escaped;
  for (char c : path.string()) {
    if (c == '\'') {
      escaped += "'\\''";
    } else {
      escaped += c;
    }
  }
  return "file '" + escaped + "'\n";
}

util::Status concat_checkpoints(const fs::path& ffmpeg, const fs::path& list, const fs::path& output,
                                const ffmpeg::RunLimits& limits) {
  // -safe 0 lets the list hold absolute paths, which the demuxer otherwise refuses. -f mp4 is
  // needed because merge_checkpoint_files passes a name ending in .partial, from which ffmpeg
  // cannot tell the format. -y overwrites a partial left by an earlier run instead of asking.
  const std::vector<std::string> argv{ffmpeg.string(), "-f",   "concat", "-safe", "0",  "-i",
                                      list.string(),   "-c",   "copy",   "-f",    "mp4", "-y", output.string()};
  auto run = ffmpeg::run_bounded(argv, std::nullopt, limits);
  if (!run) return util::fail(run.error());
  if (run->end != ffmpeg::RunOutcome::End::Exited) return util::fail(run_failure(*run, limits));
  // The log gets the text with paths redacted, but the returned error carries it whole, so a
  // caller that logs the error has to redact it itself.
  if (!run->status.exited() || run->status.code() != 0) {
    const std::string text = util::utf8_lossy(run->stderr_data);
    CZ_ERROR("FFmpeg merge failed: {}", util::redact_paths_in_text(text));
    return util::fail("FFmpeg concat failed: " + text);
  }
  std::error_code ec;
  if (!fs::exists(output, ec)) return util::fail("Merged audio file was not created: " + output.string());
  ::chmod(output.c_str(), 0600);
  return util::ok();
}

util::Status merge_checkpoint_files(const fs::path& checkpoint_dir, const fs::path& output, std::uint32_t count,
                                    const std::optional<fs::path>& ffmpeg, const ffmpeg::RunLimits& limits,
                                    const MergeMeasures& measures) {
  CZ_INFO("Merging {} checkpoints into final audio file...", count);
  std::string list_text;
  // Indexes must run without gaps: count 3 needs 000, 001 and 002. A missing file ends the merge
  // before ffmpeg starts, so the output cannot silently skip a stretch of audio.
  for (std::uint32_t i = 0; i < count; ++i) {
    const fs::path file = checkpoint_dir / checkpoint_file_name(i);
    std::error_code ec;
    if (!fs::exists(file, ec)) return util::fail("Checkpoint file missing: " + file.string());
    // ffmpeg resolves relative entries against the list's own folder, not the working directory;
    // canonical absolute paths avoid that difference.
    const fs::path real = fs::canonical(file, ec);
    if (ec) return util::fail(util::os_error_text(ec.value()));
    list_text += concat_list_line(real);
  }
  const fs::path list = checkpoint_dir / CONCAT_LIST_NAME;
  if (auto written = util::durable_atomic_write(list, ".concat_list.txt.tmp", list_text); !written) return written;
  if (!ffmpeg) return util::fail("FFmpeg not found. Please install FFmpeg to finalize recordings.");
  CZ_INFO("Using FFmpeg at: {}", util::debug_str(util::redact_path(*ffmpeg)));
  // The join is written beside its checkpoints and takes the final name only once it is whole: a full disk can
  // cut it while ffmpeg still exits 0.
  const fs::path partial = checkpoint_dir / (output.filename().string() + ".partial");
  auto unpublished = [&partial](util::Status failed) {
    std::error_code ec;
    fs::remove(partial, ec);  // our own join, never a checkpoint
    return failed;
  };
  if (auto merged = concat_checkpoints(*ffmpeg, list, partial, limits); !merged) return unpublished(merged);
  const auto c = (measures.checkpoints_secs ? measures.checkpoints_secs : checkpoint_dir_secs)(checkpoint_dir);
  if (!c) {
    return unpublished(util::fail(fmt::format("a checkpoint in {} has no readable length; {} was not published",
                                              checkpoint_dir.filename().string(), output.filename().string())));
  }
  const auto m = (measures.output_secs ? measures.output_secs : mp4_duration_secs)(partial);
  // The join may be shorter than its checkpoints by at most the slack, and a longer one passes. An
  // unreadable length counts as 0.0 in the report: checkpoints of 95.0 s then log short_s=95.0.
  if (!m || *m + ffmpeg::WRITTEN_SLACK_SECONDS < *c) {
    const double merged_s = m.value_or(0.0);
    CZ_WARN("[SAVE] checkpoints_kept file={} merged_s={:.1f} checkpoints_s={:.1f} short_s={:.1f}",
            output.filename().string(), merged_s, *c, *c - merged_s);
    return unpublished(util::fail(fmt::format("the merged {} covers {:.1f} s of the {:.1f} s of its checkpoints{}",
                                              output.filename().string(), merged_s, *c,
                                              m ? "" : " (its length cannot be read)")));
  }
  if (auto published = publish_merged_audio(partial, output); !published) return unpublished(published);
  CZ_INFO("Successfully merged {} checkpoints → {}", count, util::redact_path(output));
  return util::ok();
}

// The folder is flushed too because the file's name lives in the directory, which an fsync of the
// file need not store. A bare file name has no parent path, so only the file is flushed.
util::Status sync_to_disk(const fs::path& path) {
  if (auto file = sync_one(path, O_WRONLY); !file) return file;
  if (path.has_parent_path()) return sync_one(path.parent_path(), O_RDONLY | O_DIRECTORY);
  return util::ok();
}

util::Result<std::unique_ptr<IncrementalAudioSaver>> IncrementalAudioSaver::new_with_paths(
    const fs::path& meeting_folder, std::uint32_t sample_rate, std::string_view checkpoint_subfolder,
    std::string_view output_name, SaverTools tools) {
  const fs::path dir = meeting_folder / checkpoint_subfolder;
  std::error_code ec;
  if (ec || !fs::exists(dir, ec)) return util::fail("Checkpoints directory does not exist: " + dir.string());
  std::unique_ptr<IncrementalAudioSaver> saver(new IncrementalAudioSaver());
  saver->meeting_folder_ = meeting_folder;
  saver->checkpoint_dir_ = dir;
  saver->output_name_ = std::string(output_name);
  saver->sample_rate_ = sample_rate;
  // At 16000 Hz this is 16000 * 30 = 480000 samples. Widening before the multiplication keeps a
  // high rate from overflowing 32 bits.
  saver->checkpoint_samples_ = static_cast<std::uint64_t>(sample_rate) * CHECKPOINT_SECONDS;
  saver->counters_ = SaverCounters::create(channel_for_output(output_name));
  saver->counters_->sample_rate.store(sample_rate);
  // Must come before the default encoder is built, since that lambda copies tools.ffmpeg. With
  // find_ffmpeg false an empty path stays empty, and merge_checkpoint_files then reports FFmpeg as
  // not found.
  if (tools.find_ffmpeg && !tools.ffmpeg) tools.ffmpeg = ffmpeg::ffmpeg_path();
  if (!tools.encode) {
    tools.encode = [ffmpeg = tools.ffmpeg](std::span<const float> samples, std::uint32_t rate, const fs::path& out,
                                           const ffmpeg::RunLimits& limits) {
      return ffmpeg::encode_single_audio(ffmpeg::sample_bytes(samples), rate, 1, out, ffmpeg, limits);
    };
  }
  if (!tools.checkpoints_secs) tools.checkpoints_secs = checkpoint_dir_secs;
  if (!tools.output_secs) tools.output_secs = mp4_duration_secs;
  // finalize dereferences this optional without a check, so it has to be filled here.
  if (!tools.recordings_root) tools.recordings_root = meeting_folder.parent_path();
  saver->tools_ = std::move(tools);
  return saver;
}

ffmpeg::RunLimits IncrementalAudioSaver::limits() const { return {tools_.run_limit, canceller_}; }

// Both members must be emptied together: save_checkpoint goes by the total, finalize by the deque.
void IncrementalAudioSaver::clear_pending_locked() {
  pending_.clear();
  pending_total_ = 0;
}

// Drops the oldest samples until the total is within the cap, 16000 * 300 = 4800000 at 16 kHz.
// With 4801000 buffered, a front block of 1600 loses its first 1000 samples; a front block of 600
// goes whole and leaves 400 to cut from the next. The caller holds buffer_mutex_.
void IncrementalAudioSaver::cap_backlog() {
  const std::uint64_t cap = static_cast<std::uint64_t>(sample_rate_) * BACKLOG_SECONDS;
  while (pending_total_ > cap && !pending_.empty()) {
    const std::uint64_t excess = pending_total_ - cap;
    auto& front = pending_.front();
    if (excess >= front.size()) {
      pending_total_ -= front.size();
      pending_.pop_front();
    } else {
      front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(excess));
      pending_total_ -= excess;
    }
  }
}

bool IncrementalAudioSaver::accept(std::span<const float> samples) {
  counters_->record_received(samples.size(), metrics_ms());
  std::lock_guard lock(buffer_mutex_);
  pending_.emplace_back(samples.begin(), samples.end());
  pending_total_ += samples.size();
  // While backing off, newly arrived audio decides when to retry, not the buffer's size: a buffer
  // already past the 30 s mark would otherwise start an encode for each chunk. The min stops the
  // unsigned wait at zero when a chunk exceeds what is left.
  if (backoff_) {
    cap_backlog();
    backoff_->wait_samples -= std::min<std::uint64_t>(backoff_->wait_samples, samples.size());
    return backoff_->wait_samples == 0;
  }
  return pending_total_ >= checkpoint_samples_;
}

// Follows each attempt made by add_chunk, add_chunk_async and checkpoint_pending. Success empties
// the buffer again, so no samples may be accepted between the save and this call; they would be
// dropped unsaved.
util::Status IncrementalAudioSaver::settle(util::Status saved) {
  if (saved) {
    {
      std::lock_guard lock(buffer_mutex_);
      clear_pending_locked();
    }
    backoff_.reset();
    return saved;
  }
  // One line per episode of failures: a full disk fails every retry the same way.
  if (!backoff_) {
    CZ_ERROR("Saving checkpoint {} failed, retrying with back-off: {}", checkpoint_count_ + 1,
             util::redact_paths_in_text(saved.error()));
  }
  const std::uint32_t failures =
      backoff_ ? (backoff_->failures == std::numeric_limits<std::uint32_t>::max() ? backoff_->failures
                                                                                   : backoff_->failures + 1)
               : 1;
  // The shift is limited to 16 because the failure count keeps growing, and shifting a 64-bit
  // value by 64 or more is undefined. The sixth failure gives 1 << 5 = 32, cut to 30 s, or 480000
  // samples at 16 kHz.
  const std::uint64_t seconds = std::min<std::uint64_t>(std::uint64_t{1} << std::min<std::uint32_t>(failures - 1, 16),
                                                        CHECKPOINT_SECONDS);
  backoff_ = Backoff{failures, static_cast<std::uint64_t>(sample_rate_) * seconds};
  return saved;
}

util::Status IncrementalAudioSaver::add_chunk(std::span<const float> samples) {
  if (canceller_->cancelled()) return util::fail(std::string(ABANDONED));
  if (!accept(samples)) return util::ok();
  return settle(save_checkpoint());
}

shell::Task<util::Status> IncrementalAudioSaver::add_chunk_async(shell::Runtime& runtime, std::vector<float> samples) {
  if (canceller_->cancelled()) co_return util::fail(std::string(ABANDONED));
  if (!accept(samples)) co_return util::ok();
  // The lambda holds a raw this, so the saver must outlive the awaited work. No other chunk may be
  // fed until this task ends, because the worker reads pending_ without the lock.
  auto work = [this] { return save_checkpoint(); };
  auto pending = runtime.spawn_blocking(std::move(work));
  util::Status saved = co_await std::move(pending);
  co_return settle(std::move(saved));
}

util::Status IncrementalAudioSaver::save_checkpoint() {
  if (canceller_->cancelled()) return util::fail(std::string(ABANDONED));
  if (pending_total_ == 0) {
    CZ_WARN("Attempted to save empty checkpoint, skipping");
    return util::ok();
  }
  // The blocks are copied, not moved, so a failed encode leaves the buffer as it was for the next
  // attempt.
  std::vector<float> samples;
  samples.reserve(pending_total_);
  for (const auto& block : pending_) samples.insert(samples.end(), block.begin(), block.end());
  const fs::path path = checkpoint_dir_ / checkpoint_file_name(checkpoint_count_);
  fs::path partial = path;
  partial += ".partial";
  const auto started = Clock::now();
  util::Status encoded = tools_.encode(samples, sample_rate_, partial, limits());
  // ffmpeg creates its output with the process's mask; recordings stay owner-only.
  if (encoded) ::chmod(partial.c_str(), 0600);
  // The final name appears only after the encode has succeeded. A failed rename is turned into a
  // failed encode, so it takes the same cleanup and counting path below.
  if (encoded && ::rename(partial.c_str(), path.c_str()) != 0) {
    encoded = util::fail("placing checkpoint " + path.filename().string() + " failed: " + util::os_error_text(errno));
  }
  const std::uint64_t ms = elapsed_ms(started);
  // Log numbers start at 1 while file indexes start at 0, so checkpoint 1 is audio_chunk_000.mp4.
  const std::uint64_t number = static_cast<std::uint64_t>(checkpoint_count_) + 1;
  log_save(counters_->save_channel(), number, samples.size(), ms, encoded.has_value());
  if (!encoded) {
    std::error_code ec;
    fs::remove(partial, ec);  // our own half-written temporary, never a checkpoint
    counters_->failed_saves.fetch_add(1);
    return encoded;
  }
  counters_->samples_saved.fetch_add(samples.size());
  counters_->checkpoints_saved.fetch_add(1);
  counters_->record_encode(ms);
  {
    // The checkpoint and the buffer's end change together: a raw copy taken from another thread names either
    // the samples still buffered as this checkpoint, or none.
    std::lock_guard lock(buffer_mutex_);
    ++checkpoint_count_;
    clear_pending_locked();
  }
  CZ_DEBUG("Saved checkpoint {}: {:.2f}s of audio ({} samples)", checkpoint_count_,
           static_cast<float>(samples.size()) / static_cast<float>(sample_rate_), samples.size());
  return util::ok();
}

util::Status IncrementalAudioSaver::checkpoint_pending() {
  if (canceller_->cancelled()) return util::fail(std::string(ABANDONED));
  if (pending_total_ == 0) return util::ok();
  return settle(save_checkpoint());
}

// Samples and index are copied under one lock so that they belong together. The write happens
// after the lock is released, so accept on the owner's side does not wait for the disk.
util::Result<std::uint64_t> IncrementalAudioSaver::write_pending_raw() const {
  std::vector<float> samples;
  std::uint32_t index = 0;
  {
    std::lock_guard lock(buffer_mutex_);
    if (pending_total_ == 0) return std::uint64_t{0};
    samples.reserve(pending_total_);
    for (const auto& block : pending_) samples.insert(samples.end(), block.begin(), block.end());
    index = checkpoint_count_;
  }
  if (auto written = write_raw_checkpoint(checkpoint_dir_, index, samples, sample_rate_); !written) {
    return util::fail(written.error());
  }
  return static_cast<std::uint64_t>(samples.size());
}

util::Result<fs::path> IncrementalAudioSaver::finalize() {
  if (canceller_->cancelled()) return util::fail(std::string(ABANDONED));
  CZ_INFO("Finalizing incremental recording...");
  // The last save ignores any back-off wait. If it fails, the merge is not reached, and earlier
  // checkpoints and the buffered samples stay. Empty chunks also make pending_ non-empty;
  // save_checkpoint then succeeds without writing, and the count check below decides.
  if (!pending_.empty()) {
    CZ_INFO("Saving final checkpoint with remaining {} chunks", pending_.size());
    counters_->final_checkpoint.store(true);
    if (auto saved = save_checkpoint(); !saved) {
      counters_->failed.store(true);
      return util::fail(saved.error());
    }
  }
  if (checkpoint_count_ == 0) {
    // A channel that never saved a checkpoint leaves no empty folder behind; a folder with anything in it stays.
    if (auto folder = util::guard_meeting_folder(meeting_folder_, *tools_.recordings_root)) {
      const fs::path dir = *folder / checkpoint_dir_.filename();
      if (::rmdir(dir.c_str()) == 0) CZ_DEBUG("Removed the empty checkpoint folder {}", util::redact_path(dir));
    }
    return util::fail("No audio checkpoints to merge - recording may have failed");
  }
  const fs::path output = meeting_folder_ / output_name_;
  const auto started = Clock::now();
  auto merged = merge_checkpoint_files(checkpoint_dir_, output, checkpoint_count_, tools_.ffmpeg, limits(),
                                       {tools_.checkpoints_secs, tools_.output_secs});
  counters_->merge_ms.store(elapsed_ms(started));
  if (!merged) {
    counters_->failed.store(true);
    return util::fail(merged.error());
  }
  // The merge covers its checkpoints and is on stable storage (publish_merged_audio): they go.
  CZ_INFO("Cleaning up {} checkpoint files", checkpoint_count_);
  // The output is already published, so cleanup trouble is only logged and the call still
  // succeeds. The guard has to accept the meeting folder before anything in it is deleted.
  auto folder = util::guard_meeting_folder(meeting_folder_, *tools_.recordings_root);
  if (!folder) {
    CZ_WARN("Failed to clean up checkpoints directory: {}", util::redact_paths_in_text(folder.error()));
  } else if (auto removed = remove_checkpoint_dir(*folder, *folder / checkpoint_dir_.filename()); !removed) {
    CZ_WARN("Failed to clean up checkpoints directory: {}", util::os_error_text(removed.error().value()));
  } else if (removed->failed > 0) {
    CZ_WARN("Failed to clean up checkpoints directory: {} entries left", removed->failed);
  }
  CZ_INFO("Finalized recording: {}", util::redact_path(output));
  counters_->finalized.store(true);
  return output;
}

shell::Task<util::Result<fs::path>> IncrementalAudioSaver::finalize_async(shell::Runtime& runtime) {
  auto work = [this] { return finalize(); };
  // An exception thrown while starting or awaiting the work becomes an ordinary error, so callers
  // have one failure path.
  try {
    auto pending = runtime.spawn_blocking(std::move(work));
    co_return co_await std::move(pending);
  } catch (const std::exception& e) {
    co_return util::fail(std::string("the finalize task failed: ") + e.what());
  }
}

// Nothing here resets the canceller, so the saver is finished after this call: samples still
// buffered can leave it only through write_pending_raw, which does not test for cancellation.
void IncrementalAudioSaver::abandon() { canceller_->cancel(); }

}  // namespace corvane::audio::recording
