/*
 * Moves a job's decoded samples between memory and a file on disk, and clears away files that
 * outlived their process. A DecodedSpill holds its audio as a shared buffer or as a path: `spill`
 * writes the buffer out and then lets go of it, `arc` reads the file back, deletes it and keeps
 * the result, and the destructor unlinks a path still held. Metadata and sample count stay in
 * memory throughout, since the file has no header and its expected size comes from the count. The
 * sweep ignores file names, so it has to run before the current process spills anything.
 */
#include "audio/pipeline/spill.h"

#include "audio/decoder/audio_decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "shell/shell.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/uuid.h"

namespace fs = std::filesystem;

namespace corvane::audio::pipeline {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::pipeline::spill";

// Four bytes per sample in units of 1048576 bytes: 262144 samples give 1.0.
double megabytes(std::uint64_t samples) { return static_cast<double>(samples) * 4.0 / 1048576.0; }

// The file's bytes: the floats themselves on a little-endian host, a converted copy elsewhere.
std::string_view le_bytes(const std::vector<float>& samples, std::string& scratch) {
  // The view points into `samples` or `scratch`, so both must stay alive and unchanged while it is
  // used.
  if constexpr (std::endian::native == std::endian::little) {
    return {reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float)};
  } else {
    scratch.resize(samples.size() * 4);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      auto v = std::byteswap(std::bit_cast<std::uint32_t>(samples[i]));
      std::memcpy(scratch.data() + 4 * i, &v, 4);
    }
    return scratch;
  }
}

// Reads a whole file of exactly `expected` bytes into floats. On a size mismatch `size` holds the actual size.
util::Result<std::vector<float>> read_samples(const fs::path& path, std::uint64_t expected, std::uint64_t& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::fail(util::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    ::close(fd);
    return util::fail(util::os_error_text(err));
  }
  size = static_cast<std::uint64_t>(st.st_size);
  std::vector<float> samples;
  // A mismatch is returned as a success without samples; the caller has to compare `size` with
  // `expected` to notice it.
  if (size != expected) {
    ::close(fd);
    return samples;
  }
  samples.resize(expected / 4);
  auto* out = reinterpret_cast<char*>(samples.data());
  std::uint64_t done = 0;
  // read may deliver fewer bytes than asked for, so the loop continues from `done`; a call
  // interrupted by a signal is simply repeated.
  while (done < expected) {
    ssize_t n = ::read(fd, out + done, expected - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      // End of file before `expected` bytes is reported as a size mismatch, after which `arc`
      // deletes the file; a read error leaves the file in place.
      if (n == 0) {
        size = done;  // the file shrank while it was read
        return std::vector<float>{};
      }
      return util::fail(util::os_error_text(err));
    }
    done += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if constexpr (std::endian::native != std::endian::little) {
    for (float& s : samples) s = std::bit_cast<float>(std::byteswap(std::bit_cast<std::uint32_t>(s)));
  }
  return samples;
}

}  // namespace

util::Result<fs::path> spill_dir(shell::Shell& shell) {
  auto base = shell.app_data_dir();
  if (!base) return util::fail(fmt::format("Failed to resolve app data dir: {}", base.error()));
  return *base / SPILL_DIR_NAME;
}

std::size_t sweep_spill_dir(const fs::path& dir) {
  std::error_code ec;
  // A folder that does not exist yet is normal before the first spill and gives 0 without a
  // warning.
  if (!fs::exists(fs::symlink_status(dir, ec))) return 0;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    CZ_WARN("Failed to read spill dir {} for sweep: {}", util::redact_path(dir), ec.message());
    return 0;
  }
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // is_regular_file follows symbolic links, so a link to a file passes it and needs the separate
    // is_symlink test. Links, sub-folders and entries that cannot be examined stay.
    if (!it->is_regular_file(entry_ec) || entry_ec || it->is_symlink(entry_ec)) continue;
    if (::unlink(it->path().c_str()) == 0) {
      ++removed;
    } else {
      CZ_WARN("Failed to remove orphan spill {}: {}", util::redact_path(it->path()), util::os_error_text(errno));
    }
  }
  if (removed > 0) CZ_INFO("Swept {} orphaned spill file(s) from {}", removed, util::redact_path(dir));
  return removed;
}

void sweep_orphaned_spills(shell::Shell& shell) {
  auto dir = spill_dir(shell);
  // Both folders are derived from the app-data folder, so without it neither is swept.
  if (!dir) {
    CZ_WARN("Skipping orphan-spill sweep: {}", dir.error());
    return;
  }
  sweep_spill_dir(*dir);
  // The decoder's temporary WAVs of a run that never finished.
  sweep_spill_dir(dir->parent_path() / decoder::DECODE_TMP_DIR_NAME);
}

// The initialisers read the metadata and the count before the body moves `audio` away; reading the
// count after the move would lose it.
DecodedSpill::DecodedSpill(DecodedAudio audio)
    : metadata_(audio.info), sample_count_(audio.samples.size()) {
  in_memory_ = std::make_shared<const DecodedAudio>(std::move(audio));
}

// A moved-from optional still holds a value, so the path is exchanged for nullopt; otherwise the
// source's destructor would unlink the file that now belongs to this object.
DecodedSpill::DecodedSpill(DecodedSpill&& other) noexcept
    : spill_path_(std::exchange(other.spill_path_, std::nullopt)),
      in_memory_(std::move(other.in_memory_)),
      metadata_(other.metadata_),
      sample_count_(other.sample_count_) {}

DecodedSpill& DecodedSpill::operator=(DecodedSpill&& other) noexcept {
  if (this != &other) {
    // The file held so far goes first: its path is overwritten next, and after that only a sweep
    // could find it.
    remove_file();
    spill_path_ = std::exchange(other.spill_path_, std::nullopt);
    in_memory_ = std::move(other.in_memory_);
    metadata_ = other.metadata_;
    sample_count_ = other.sample_count_;
  }
  return *this;
}

DecodedSpill::~DecodedSpill() { remove_file(); }

void DecodedSpill::remove_file() {
  if (!spill_path_) return;
  // Clearing the path before the unlink means deletion is tried once per file. A file that is
  // already missing is not worth a warning.
  fs::path path = *std::exchange(spill_path_, std::nullopt);
  if (::unlink(path.c_str()) == 0) {
    CZ_DEBUG("Removed spill file {} on drop", util::redact_path(path));
  } else if (errno != ENOENT) {
    CZ_WARN("Failed to remove spill file {} on drop: {}", util::redact_path(path), util::os_error_text(errno));
  }
}

util::Status DecodedSpill::spill(const fs::path& dir) {
  if (spill_path_) return util::ok();
  if (!in_memory_) return util::fail("Nothing to spill");
  if (auto made = util::create_private_dirs(dir); !made) {
    return util::fail(fmt::format("Failed to create spill dir {}: {}", dir.string(), made.error()));
  }
  // A new uuid per spill keeps the jobs' files apart in the shared folder, also when one buffer is
  // spilled, restored and spilled again.
  const std::string uuid = util::random_uuid_v4();
  const fs::path path = dir / fmt::format("decoded-{}.bin", uuid);
  std::string scratch;
  if (auto written = util::durable_atomic_write_retrying(path, fmt::format("decoded-{}.bin.tmp", uuid),
                                                         le_bytes(in_memory_->samples, scratch));
      !written) {
    return util::fail(fmt::format("Failed to write spill file {}: {}", path.string(), written.error()));
  }
  CZ_INFO("Spilled decoded buffer to {} ({:.1f} MB)", util::redact_path(path), megabytes(sample_count_));
  // Released only once the write has succeeded, so a failed spill leaves the audio usable in
  // memory. The memory itself is freed when the last pointer handed out by `arc` is gone too.
  in_memory_.reset();
  spill_path_ = path;
  return util::ok();
}

util::Result<std::shared_ptr<const DecodedAudio>> DecodedSpill::arc() {
  if (in_memory_) return in_memory_;
  // With the path taken out first, a failed read leaves this object empty and its destructor does
  // not delete the file.
  auto taken = std::exchange(spill_path_, std::nullopt);
  if (!taken) return util::fail("DecodedSpill in spilled state but spill path missing");
  const fs::path path = *taken;
  // For example, 48000 samples must come back as exactly 192000 bytes.
  const std::uint64_t expected = sample_count_ * 4;
  std::uint64_t size = 0;
  auto samples = read_samples(path, expected, size);
  if (!samples) return util::fail(fmt::format("Failed to read spill file {}: {}", path.string(), samples.error()));
  ::unlink(path.c_str());
  if (size != expected) {
    return util::fail(fmt::format("Spill file size mismatch: expected {} bytes, got {}", expected, size));
  }
  auto audio = std::make_shared<const DecodedAudio>(DecodedAudio{std::move(*samples), metadata_});
  // Kept so that further calls share this buffer without touching the disk, and a later pause can
  // spill it again.
  in_memory_ = audio;
  CZ_INFO("Restored decoded buffer from disk ({} samples, {:.1f} MB)", sample_count_, megabytes(sample_count_));
  return audio;
}

}  // namespace corvane::audio::pipeline
