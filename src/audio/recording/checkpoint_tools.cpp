#include "audio/recording/checkpoint_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "util/meeting_folder_guard.h"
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

namespace {
struct BoxAt {
  std::array<unsigned char, 8> header{};
  Mp4Box box;
};

// The box that starts at `start` and lies within [start, end); none when its header cannot be read or it claims
// more than the range holds.
std::optional<BoxAt> box_at(int fd, std::uint64_t start, std::uint64_t end) {
  if (end - start < 8) return std::nullopt;
  BoxAt at;
  if (!read_at(fd, start, at.header)) return std::nullopt;
  std::uint64_t size = be(std::span(at.header).first(4));
  std::uint64_t header_len = 8;
  if (size == 0) {
    size = end - start;
  } else if (size == 1) {
    std::array<unsigned char, 8> large{};
    if (end - start < 16 || !read_at(fd, start + 8, large)) return std::nullopt;
    size = be(large);
    if (size < 16) return std::nullopt;
    header_len = 16;
  } else if (size < 8) {
    return std::nullopt;
  }
  if (size > end - start) return std::nullopt;
  at.box = Mp4Box{start + header_len, start + size};
  return at;
}
}  // namespace

std::optional<Mp4Box> find_mp4_box(int fd, std::uint64_t start, std::uint64_t end, std::string_view box_type) {
  if (box_type.size() != 4) return std::nullopt;
  while (start <= end && end - start >= 8) {
    auto at = box_at(fd, start, end);
    if (!at) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(at->header.data()) + 4, 4) == box_type) return at->box;
    start = at->box.box_end;
  }
  return std::nullopt;
}

namespace {
// How the top-level walk treats bytes that do not form whole boxes. `Whole`: the boxes must lie end to end from
// the first byte to the last, the mark of a file as this program writes it (a write that the disk cut short leaves
// its last box claiming more than the file holds, or a movie header pointing past the end). `Playable`: a found
// file plays up to its last whole box, so bytes after it (zero padding, a stray tail) are no harm, and a fragmented
// file plays its whole fragments; only media data of a plain file that runs past the end is a cut write.
enum class Walk { Whole, Playable };

struct Mp4Reading {
  std::optional<double> secs;
  bool fragmented = false;
};

std::string_view type_of(const std::array<unsigned char, 8>& header) {
  return {reinterpret_cast<const char*>(header.data()) + 4, 4};
}

// Calls `each(type, box)` for every child box in [start, end) in order; false at a malformed box or a read failure.
template <class Each>
bool for_each_box(int fd, std::uint64_t start, std::uint64_t end, Each each) {
  while (start < end) {
    auto at = box_at(fd, start, end);
    if (!at) return false;
    each(type_of(at->header), at->box);
    start = at->box.box_end;
  }
  return true;
}

// Up to `max` bytes of a box's payload; none when it cannot be read.
std::optional<std::vector<unsigned char>> payload_of(int fd, const Mp4Box& box, std::uint64_t max) {
  const std::uint64_t len = std::min(box.box_end - box.payload_start, max);
  std::vector<unsigned char> bytes(static_cast<std::size_t>(len));
  if (!read_at(fd, box.payload_start, bytes)) return std::nullopt;
  return bytes;
}

std::uint64_t be_at(const std::vector<unsigned char>& bytes, std::size_t at, std::size_t len) {
  if (at + len > bytes.size()) return 0;
  return be(std::span(bytes).subspan(at, len));
}

// A fragmented track's clock: its timescale, the default sample duration of its movie-extends box, and where its
// samples have reached so far.
struct TrackClock {
  std::uint64_t timescale = 0;
  std::uint64_t default_duration = 0;
  std::uint64_t reached = 0;
};

// A trun's payload is at most this large in any file worth reading (a sample table of millions of entries).
constexpr std::uint64_t kMaxTrunBytes = std::uint64_t{64} << 20;

// The tracks of the movie header box `moov` (timescale by track id), with their fragment defaults.
std::map<std::uint64_t, TrackClock> track_clocks(int fd, const Mp4Box& moov) {
  std::map<std::uint64_t, TrackClock> tracks;
  for_each_box(fd, moov.payload_start, moov.box_end, [&](std::string_view type, const Mp4Box& box) {
    if (type == "trak") {
      std::uint64_t id = 0, timescale = 0;
      for_each_box(fd, box.payload_start, box.box_end, [&](std::string_view t, const Mp4Box& child) {
        if (t == "tkhd") {
          if (auto p = payload_of(fd, child, 32)) id = be_at(*p, (*p)[0] == 1 ? 20 : 12, 4);
        } else if (t == "mdia") {
          for_each_box(fd, child.payload_start, child.box_end, [&](std::string_view m, const Mp4Box& mdhd) {
            if (m != "mdhd") return;
            if (auto p = payload_of(fd, mdhd, 32)) timescale = be_at(*p, (*p)[0] == 1 ? 20 : 12, 4);
          });
        }
      });
      if (id != 0 && timescale != 0) tracks[id].timescale = timescale;
    } else if (type == "mvex") {
      for_each_box(fd, box.payload_start, box.box_end, [&](std::string_view t, const Mp4Box& trex) {
        if (t != "trex") return;
        if (auto p = payload_of(fd, trex, 16)) tracks[be_at(*p, 4, 4)].default_duration = be_at(*p, 12, 4);
      });
    }
  });
  return tracks;
}

// Adds the samples of one movie fragment to the clocks of its tracks.
void add_fragment(int fd, const Mp4Box& moof, std::map<std::uint64_t, TrackClock>& tracks) {
  for_each_box(fd, moof.payload_start, moof.box_end, [&](std::string_view type, const Mp4Box& traf) {
    if (type != "traf") return;
    TrackClock* clock = nullptr;
    std::uint64_t default_duration = 0;
    std::optional<std::uint64_t> base;
    std::uint64_t ticks = 0;
    for_each_box(fd, traf.payload_start, traf.box_end, [&](std::string_view t, const Mp4Box& box) {
      if (t == "tfhd") {
        auto p = payload_of(fd, box, 32);
        if (!p) return;
        const std::uint64_t flags = be_at(*p, 1, 3);
        auto found = tracks.find(be_at(*p, 4, 4));
        if (found == tracks.end()) return;
        clock = &found->second;
        default_duration = clock->default_duration;
        std::size_t at = 8 + ((flags & 0x01) ? 8 : 0) + ((flags & 0x02) ? 4 : 0);
        if (flags & 0x08) default_duration = be_at(*p, at, 4);
      } else if (t == "tfdt") {
        if (auto p = payload_of(fd, box, 12)) base = (*p)[0] == 1 ? be_at(*p, 4, 8) : be_at(*p, 4, 4);
      } else if (t == "trun") {
        auto p = payload_of(fd, box, kMaxTrunBytes);
        if (!p) return;
        const std::uint64_t flags = be_at(*p, 1, 3);
        const std::uint64_t count = be_at(*p, 4, 4);
        if (!(flags & 0x100)) {
          ticks += count * default_duration;
          return;
        }
        std::size_t at = 8 + ((flags & 0x01) ? 4 : 0) + ((flags & 0x04) ? 4 : 0);
        std::size_t stride = 0;
        for (std::uint64_t bit : {0x100, 0x200, 0x400, 0x800}) stride += (flags & bit) ? 4 : 0;
        for (std::uint64_t i = 0; i < count && at + 4 <= p->size(); ++i, at += stride) ticks += be_at(*p, at, 4);
      }
    });
    if (!clock) return;
    clock->reached = base.value_or(clock->reached) + ticks;
  });
}

Mp4Reading read_mp4(const fs::path& file, Walk walk) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size < 0) return {};
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const bool whole = walk == Walk::Whole;
  std::optional<Mp4Box> moov;
  std::vector<Mp4Box> fragments;   // each movie fragment followed by its whole media data
  std::optional<Mp4Box> open_moof;  // the last movie fragment, until its media data is seen whole
  std::uint64_t at = 0;
  while (at < size) {
    std::array<unsigned char, 8> header{};
    if (size - at < 8 || !read_at(fd.get(), at, header)) {
      if (whole) return {};
      break;
    }
    const std::string_view type = type_of(header);
    std::uint64_t box_size = be(std::span(header).first(4));
    std::uint64_t header_len = 8;
    // Only media data may run "to the end of the file"; zeros past the end are no box.
    if (box_size == 0 && type == "mdat") box_size = size - at;
    if (box_size == 1) {
      std::array<unsigned char, 8> large{};
      box_size = size - at >= 16 && read_at(fd.get(), at + 8, large) ? be(large) : 0;
      header_len = 16;
    }
    if (box_size < header_len || box_size > size - at) {
      // A plain file whose media data runs past its end was cut while written: it plays no further than its
      // header can tell, so it has no length. A fragmented file loses only the fragment being written.
      if (whole || (type == "mdat" && !open_moof && fragments.empty())) return {};
      break;
    }
    const Mp4Box box{at + header_len, at + box_size};
    if (type == "moov" && !moov) moov = box;
    if (type == "mdat" && open_moof) fragments.push_back(*open_moof);
    open_moof = type == "moof" ? std::optional<Mp4Box>(box) : std::nullopt;
    at += box_size;
  }
  if (!moov) return {};
  auto mvhd = find_mp4_box(fd.get(), moov->payload_start, moov->box_end, "mvhd");
  if (!mvhd) return {};
  std::array<unsigned char, 32> payload{};
  const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(mvhd->box_end - mvhd->payload_start, 32));
  if (len == 0 || !read_at(fd.get(), mvhd->payload_start, std::span(payload).first(len))) return {};
  std::uint64_t timescale = 0;
  std::uint64_t duration = 0;
  if (payload[0] == 0 && len >= 20) {
    timescale = be(std::span(payload).subspan(12, 4));
    duration = be(std::span(payload).subspan(16, 4));
    if (duration == 0xffffffffu) duration = 0;  // "unknown", as a fragmented file may say
  } else if (payload[0] == 1 && len >= 32) {
    timescale = be(std::span(payload).subspan(20, 4));
    duration = be(std::span(payload).subspan(24, 8));
    if (duration == ~std::uint64_t{0}) duration = 0;
  } else {
    return {};
  }
  if (timescale == 0) return {};
  Mp4Reading out{static_cast<double>(duration) / static_cast<double>(timescale), !fragments.empty()};
  if (fragments.empty()) return out;
  // A fragmented file's movie header names only what lies before its fragments (nothing, for an empty one): it
  // lasts as long as its longest track's fragments reach.
  auto tracks = track_clocks(fd.get(), *moov);
  for (const auto& moof : fragments) add_fragment(fd.get(), moof, tracks);
  for (const auto& [id, clock] : tracks) {
    if (clock.timescale == 0) continue;
    out.secs = std::max(*out.secs, static_cast<double>(clock.reached) / static_cast<double>(clock.timescale));
  }
  return out;
}
}  // namespace

std::optional<double> mp4_duration_secs(const fs::path& file) { return read_mp4(file, Walk::Whole).secs; }

std::optional<double> mp4_playable_secs(const fs::path& file) { return read_mp4(file, Walk::Playable).secs; }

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
  // A fragmented file is not one of ours (the program writes its index in front): like an unreadable one, it is
  // kept aside rather than replaced.
  if (const auto found = ::stat(target.c_str(), &st) == 0 ? std::optional(read_mp4(target, Walk::Whole)) : std::nullopt;
      found && (!found->secs || found->fragmented)) {
    fs::path aside = target.parent_path() / moved_aside_name(target.filename().string(), util::now_utc());
    if (::rename(target.c_str(), aside.c_str()) != 0) {
      return util::fail(fmt::format("moving the unreadable {} aside failed: {}", target.string(), error_text(errno)));
    }
    CZ_WARN("[RECOVER_AUDIO] moved {} {} aside to {}", found->secs ? "a fragmented" : "an unreadable",
            util::redact_path(target), util::redact_path(aside));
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

bool unlink_regular_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::regular) return false;
  const fs::path real = fs::canonical(path, ec);
  return !ec && util::strictly_inside(real, root) && ::unlink(real.c_str()) == 0;
}

}  // namespace corvane::audio::recording
