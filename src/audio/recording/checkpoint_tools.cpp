#include "audio/recording/checkpoint_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <span>

#include <fmt/format.h>

#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace fs = std::filesystem;

namespace corvane::audio::recording {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::recording::checkpoint_tools";

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Reads exactly `out.size()` bytes at `offset`; false on any failure or a short read.
bool read_at(int fd, std::uint64_t offset, std::span<unsigned char> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::uint64_t be(std::span<const unsigned char> bytes) {
  std::uint64_t v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  return v;
}

std::string error_text(int err) { return util::os_error_text(err); }

// Opens and fsyncs `path` (for writing when `write`, else read-only); 0 or the errno.
int sync_path(const fs::path& path, int flags) {
  Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

// Whether `path` (canonical) lies inside `root` (canonical), comparing whole components.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::optional<Mp4Box> find_mp4_box(int fd, std::uint64_t start, std::uint64_t end, std::string_view box_type) {
  if (box_type.size() != 4) return std::nullopt;
  while (start <= end && end - start >= 8) {
    std::array<unsigned char, 8> header{};
    if (!read_at(fd, start, header)) return std::nullopt;
    std::uint64_t size = be(std::span(header).first(4));
    std::uint64_t header_len = 8;
    if (size == 0) {
      size = end - start;
    } else if (size == 1) {
      std::array<unsigned char, 8> large{};
      if (!read_at(fd, start + 8, large)) return std::nullopt;
      size = be(large);
      if (size < 16) return std::nullopt;
      header_len = 16;
    } else if (size < 8) {
      return std::nullopt;
    }
    if (size > end - start) return std::nullopt;
    const std::uint64_t box_end = start + size;
    if (std::string_view(reinterpret_cast<const char*>(header.data()) + 4, 4) == box_type) {
      return Mp4Box{start + header_len, box_end};
    }
    start = box_end;
  }
  return std::nullopt;
}

namespace {
// Whether the top-level boxes of the open file lie end to end from its first byte to its last: a write that the disk
// cut short leaves its last box claiming more than the file holds (or a movie header pointing past the end).
bool boxes_fill_file(int fd, std::uint64_t size) {
  std::uint64_t at = 0;
  while (at < size) {
    if (size - at < 8) return false;
    std::array<unsigned char, 8> header{};
    if (!read_at(fd, at, header)) return false;
    std::uint64_t box_size = be(std::span(header).first(4));
    // Only media data may run "to the end of the file"; zeros past the end are no box.
    if (box_size == 0) return std::string_view(reinterpret_cast<const char*>(header.data()) + 4, 4) == "mdat";
    if (box_size == 1) {
      std::array<unsigned char, 8> large{};
      if (size - at < 16 || !read_at(fd, at + 8, large)) return false;
      box_size = be(large);
      if (box_size < 16) return false;
    } else if (box_size < 8) {
      return false;
    }
    if (box_size > size - at) return false;
    at += box_size;
  }
  return at == size;
}
}  // namespace

std::optional<double> mp4_duration_secs(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size < 0) return std::nullopt;
  if (!boxes_fill_file(fd.get(), static_cast<std::uint64_t>(st.st_size))) return std::nullopt;
  auto moov = find_mp4_box(fd.get(), 0, static_cast<std::uint64_t>(st.st_size), "moov");
  if (!moov) return std::nullopt;
  auto mvhd = find_mp4_box(fd.get(), moov->payload_start, moov->box_end, "mvhd");
  if (!mvhd) return std::nullopt;
  std::array<unsigned char, 32> payload{};
  const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(mvhd->box_end - mvhd->payload_start, 32));
  if (len == 0 || !read_at(fd.get(), mvhd->payload_start, std::span(payload).first(len))) return std::nullopt;
  std::uint64_t timescale = 0;
  std::uint64_t duration = 0;
  if (payload[0] == 0 && len >= 20) {
    timescale = be(std::span(payload).subspan(12, 4));
    duration = be(std::span(payload).subspan(16, 4));
  } else if (payload[0] == 1 && len >= 32) {
    timescale = be(std::span(payload).subspan(20, 4));
    duration = be(std::span(payload).subspan(24, 8));
  } else {
    return std::nullopt;
  }
  if (timescale == 0) return std::nullopt;
  return static_cast<double>(duration) / static_cast<double>(timescale);
}

bool is_checkpoint_chunk(std::string_view name) {
  constexpr std::string_view prefix = "audio_chunk_";
  constexpr std::string_view suffix = ".mp4";
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  std::string_view number = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty() || number.front() < '0' || number.front() > '9') return false;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  return ec == std::errc() && end == number.data() + number.size();
}

namespace {
// Calls `each(path, name)` for every readable entry of `folder`; false when the folder cannot be listed.
template <class Each>
bool for_each_checkpoint(const fs::path& folder, Each each) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (is_checkpoint_chunk(path.filename().string())) each(path);
  }
  return true;
}
}  // namespace

std::uint32_t checkpoint_chunk_count(const fs::path& folder) {
  std::uint32_t count = 0;
  for_each_checkpoint(folder, [&](const fs::path&) { ++count; });
  return count;
}

std::optional<double> checkpoint_dir_secs(const fs::path& folder) {
  double total = 0.0;
  bool all_readable = true;
  if (!for_each_checkpoint(folder, [&](const fs::path& path) {
        if (auto secs = mp4_duration_secs(path)) {
          total += *secs;
        } else {
          all_readable = false;
        }
      })) {
    return std::nullopt;
  }
  if (!all_readable) return std::nullopt;
  return total;
}

std::string moved_aside_name(std::string_view file_name, util::TimePoint now) {
  return fmt::format("{}.unreadable-{}", file_name, util::format_time(now, "%Y%m%dT%H%M%S%.3fZ"));
}

util::Status publish_merged_audio(const fs::path& partial, const fs::path& target) {
  if (!mp4_duration_secs(partial)) {
    return util::fail(fmt::format("the merged file {} has no readable MP4 header", partial.string()));
  }
  if (int err = sync_path(partial, O_WRONLY)) {
    return util::fail(fmt::format("syncing {} failed: {}", partial.string(), error_text(err)));
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && !mp4_duration_secs(target)) {
    fs::path aside = target.parent_path() / moved_aside_name(target.filename().string(), util::now_utc());
    if (::rename(target.c_str(), aside.c_str()) != 0) {
      return util::fail(fmt::format("moving the unreadable {} aside failed: {}", target.string(), error_text(errno)));
    }
    CZ_WARN("[RECOVER_AUDIO] moved an unreadable {} aside to {}", util::redact_path(target), util::redact_path(aside));
  }
  if (::rename(partial.c_str(), target.c_str()) != 0) {
    return util::fail(fmt::format("publishing {} failed: {}", target.string(), error_text(errno)));
  }
  if (target.has_parent_path()) {
    if (int err = sync_path(target.parent_path(), O_RDONLY | O_DIRECTORY)) {
      return util::fail(fmt::format("syncing the folder of {} failed: {}", target.string(), error_text(err)));
    }
  }
  return util::ok();
}

std::expected<CleanupCounts, std::error_code> remove_checkpoint_dir(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  std::error_code root_ec;
  fs::path real_root = fs::canonical(root, root_ec);
  if (root_ec) real_root = root.lexically_normal();
  CleanupCounts counts;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    std::error_code entry_ec;
    auto status = fs::symlink_status(path, entry_ec);
    if (entry_ec || status.type() != fs::file_type::regular) {
      ++counts.failed;
      continue;
    }
    fs::path real = fs::canonical(path, entry_ec);
    if (entry_ec || !inside(real, real_root)) {
      ++counts.failed;
      continue;
    }
    if (::unlink(real.c_str()) == 0) {
      ++counts.removed;
    } else {
      ++counts.failed;
    }
  }
  if (::rmdir(folder.c_str()) != 0) ++counts.failed;
  return counts;
}

}  // namespace corvane::audio::recording
