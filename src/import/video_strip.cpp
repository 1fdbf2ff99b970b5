/*
 * Replaces an imported video copy with an audio-only file of the same name.
 * `strip_video_stream_with` does the work in a strict order: run ffmpeg into a temporary file,
 * check its end and its size, sync it, rename it over the copy, then sync the folder. Until the
 * rename the copy is only read, so each early return leaves it unchanged while `TempFileGuard`
 * removes the temporary file.
 */
#include "import/video_strip.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audio/ffmpeg/ffmpeg_locator.h"
#include "audio/ffmpeg/ffmpeg_run.h"
#include "config/batch_abort_flags.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::import {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::import::video_strip";

// Removes the temporary file on every way out unless disarmed; errors of the removal are ignored.
class TempFileGuard {
 public:
  explicit TempFileGuard(fs::path path) : path_(std::move(path)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (!armed_) return;
    // The overload with an error code does not throw, which matters in a destructor; a file that
    // was never created is not an error.
    std::error_code ec;
    fs::remove(path_, ec);
  }
  void disarm() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

util::Status sync_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::fail(util::os_error_text(errno));
  const int rc = ::fsync(fd);
  // Saved at once because `close` may overwrite `errno`.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return util::fail(util::os_error_text(err));
  return util::ok();
}

}  // namespace

// Expects the extension without its dot: "MP4" matches, ".mp4" does not.
bool should_strip_video_stream_for_import(std::string_view extension) {
  return util::ascii_iequals(extension, "mp4") || util::ascii_iequals(extension, "mkv") ||
         util::ascii_iequals(extension, "webm");
}

// The real extension stays last because ffmpeg picks the output container from it. The file shares
// the copy's folder, which keeps the later rename within one file system.
fs::path strip_temp_path(const fs::path& copy, std::string_view extension) {
  return fs::path(copy).replace_extension(fmt::format(".tmp.{}", extension));
}

void strip_video_stream_for_import(const fs::path& copy, std::string_view extension) {
  strip_video_stream_with(audio::ffmpeg::ffmpeg_path(), copy, extension, &config::IMPORT_CANCELLED);
}

void strip_video_stream_with(const std::optional<fs::path>& ffmpeg, const fs::path& copy, std::string_view extension,
                             const std::atomic<bool>* cancel) {
  if (!ffmpeg) {
    CZ_DEBUG("ffmpeg not available, keeping original file");
    return;
  }
  const fs::path temp = strip_temp_path(copy, extension);
  // Set up before ffmpeg starts, so a partly written file is removed too. The `-y` below lets
  // ffmpeg overwrite a leftover of the same name instead of asking.
  TempFileGuard guard(temp);
  // "file:" keeps a name that looks like a protocol or an option from being read as one.
  const std::vector<std::string> argv{ffmpeg->string(), "-i",   "file:" + fs::absolute(copy).string(),
                                      "-vn",            "-acodec", "copy",
                                      "-y",             "file:" + fs::absolute(temp).string()};
  std::error_code ec;
  const auto input_size = fs::file_size(copy, ec);
  audio::ffmpeg::RunLimits limits;
  // A copy whose size cannot be read counts as 0 bytes for the time limit; the strip still goes
  // ahead.
  limits.limit = audio::ffmpeg::limit_for_input_bytes(ec ? 0 : input_size);
  limits.cancel_flag = cancel;
  limits.registry_owner = "import";
  auto run = audio::ffmpeg::run_bounded(argv, std::nullopt, limits);
  if (!run) {
    CZ_WARN("ffmpeg execution failed: {}", util::redact_paths_in_text(run.error()));
    return;
  }
  if (run->end == audio::ffmpeg::RunOutcome::End::Cancelled) {
    CZ_INFO("ffmpeg video strip stopped: the import was cancelled");
    return;
  }
  if (run->end == audio::ffmpeg::RunOutcome::End::TimedOut) {
    CZ_WARN("ffmpeg execution failed: timed out after {} s", limits.limit.count() / 1000);
    return;
  }
  // A child ended by a signal has no exit code, so `exited()` is tested first.
  if (!run->status.exited() || run->status.code() != 0) {
    CZ_DEBUG("ffmpeg video strip exited non-zero (file may be audio-only already): {}",
             util::redact_paths_in_text(util::utf8_lossy(run->stderr_data)));
    return;
  }
  // A missing output sets `ec` and is treated like an empty one.
  const auto size = fs::file_size(temp, ec);
  if (ec || size == 0) {
    CZ_WARN("ffmpeg produced empty output — source file may have no audio stream");
    return;
  }
  // Synced before the rename: otherwise a crash could leave the copy's name pointing at data that
  // never reached the disk.
  if (auto synced = sync_file(temp); !synced) {
    CZ_WARN("Failed to replace with audio-only file: {}", synced.error());
    return;
  }
  fs::rename(temp, copy, ec);
  if (ec) {
    CZ_WARN("Failed to replace with audio-only file: {}", ec.message());
    return;
  }
  // The temporary name no longer exists after the rename, so there is nothing left to remove.
  guard.disarm();
  util::sync_parent_directory(copy.parent_path());
  CZ_INFO("Stripped video stream for WebKit compatibility ({}KB)", size >> 10);
}

}  // namespace corvane::import
