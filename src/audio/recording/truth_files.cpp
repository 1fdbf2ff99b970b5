/*
 * Builds the fixed WAV and journal headers and the journal records, reads a journal back, and
 * supplies the POSIX file object that writes bytes to disk. Numbers wider than a byte pass through
 * one pair of little-endian helpers, so parse_journal finds each record field at the offset where
 * append_record put it. An OsFile owns its descriptor and goes back to the end of the file after a
 * write elsewhere or a truncation, so that write_all keeps appending.
 */
#include "audio/recording/truth_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fmt/format.h>

#include "util/durable_write.h"
#include "util/log.h"

namespace corvane::audio::recording {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::truth";
constexpr std::string_view kMagic = "CZRANCH1";

// The byte count defaults to the width of T, so the argument's type decides how much is written:
// 16000 as a std::uint32_t becomes 80 3E 00 00.
template <class T>
void put_le(std::uint8_t* at, T value, std::size_t bytes = sizeof(T)) {
  for (std::size_t i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
}
std::uint64_t get_le(const std::uint8_t* at, std::size_t bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(at[i]) << (8 * i);
  return v;
}
void put_text(std::uint8_t* at, std::string_view text) { std::memcpy(at, text.data(), text.size()); }

class OsFile final : public TruthFile {
 public:
  explicit OsFile(int fd) : fd_(fd) {}
  ~OsFile() override { ::close(fd_); }
  util::Status write_all(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      // write may take fewer bytes than offered, so the loop goes on with the rest; an error
      // midway leaves the earlier part in the file.
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return util::fail(util::os_error_text(errno));
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
  }
  util::Status write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    if (::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0) return util::fail(util::os_error_text(errno));
    auto written = write_all(bytes);
    // The position goes back to the end even after a failed write, because the next write_all
    // would otherwise overwrite what follows the patched bytes. The write's own error wins over
    // the seek's.
    if (::lseek(fd_, 0, SEEK_END) < 0 && written) return util::fail(util::os_error_text(errno));
    return written;
  }
  util::Status truncate(std::uint64_t length) override {
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return util::fail(util::os_error_text(errno));
    // ftruncate does not move the position: after a shortening, the next write would start beyond
    // the new end and leave a gap of zeros.
    if (::lseek(fd_, 0, SEEK_END) < 0) return util::fail(util::os_error_text(errno));
    return {};
  }
  util::Status sync_data() override {
    if (::fdatasync(fd_) != 0) return util::fail(util::os_error_text(errno));
    return {};
  }
  std::optional<int> sync_handle() override {
    // The duplicate stays valid after the destructor closes fd_, so whoever receives it has to
    // close it.
    int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return std::nullopt;
    return dup;
  }

 private:
  int fd_;
};
}  // namespace

std::string_view truth_track_name(std::uint8_t track) { return track == 0 ? "mic" : "system"; }
std::string truth_wav_name(std::uint8_t track) { return fmt::format("audio_truth_{}.wav", truth_track_name(track)); }
std::string truth_journal_name(std::uint8_t track) {
  return fmt::format("audio_truth_{}.anchors", truth_track_name(track));
}

std::array<std::uint8_t, WAV_HEADER_BYTES> wav_header(std::uint64_t version) {
  std::array<std::uint8_t, WAV_HEADER_BYTES> h{};
  put_text(&h[0], "RIFF");
  put_le<std::uint32_t>(&h[4], 0xFFFFFFFFu);
  put_text(&h[8], "WAVE");
  put_text(&h[12], "fmt ");
  put_le<std::uint32_t>(&h[16], 16);
  put_le<std::uint16_t>(&h[20], 1);
  put_le<std::uint16_t>(&h[22], 1);
  put_le<std::uint32_t>(&h[24], TRUTH_RATE);
  put_le<std::uint32_t>(&h[28], TRUTH_RATE * 2);
  put_le<std::uint16_t>(&h[32], 2);
  put_le<std::uint16_t>(&h[34], 16);
  put_text(&h[36], "czr1");
  put_le<std::uint32_t>(&h[40], 8);
  // Only six bytes of the version are stored, at 44 to 49; bytes 50 and 51 stay zero and complete
  // the chunk's declared eight.
  put_le<std::uint64_t>(&h[44], version, 6);
  put_text(&h[52], "data");
  put_le<std::uint32_t>(&h[56], 0xFFFFFFFFu);
  return h;
}

std::array<std::uint8_t, JOURNAL_HEADER_BYTES> journal_header(std::uint8_t track) {
  std::array<std::uint8_t, JOURNAL_HEADER_BYTES> h{};
  put_text(&h[0], kMagic);
  put_le<std::uint16_t>(&h[8], 1);
  put_le<std::uint16_t>(&h[10], JOURNAL_RECORD_BYTES);
  put_le<std::uint32_t>(&h[12], TRUTH_RATE);
  h[16] = track;
  return h;
}

std::int16_t to_pcm16(float sample) {
  // Clamping would let not-a-number through, and lround has no defined result for it. Past this
  // point 0.5 gives 16383.5 and so 16384, and -1 gives -32767, so -32768 is never produced.
  if (std::isnan(sample)) return 0;
  const double clamped = std::clamp(static_cast<double>(sample), -1.0, 1.0);
  return static_cast<std::int16_t>(std::lround(clamped * 32767.0));
}

void append_record(std::vector<std::uint8_t>& out, const AnchorRecord& r) {
  const std::size_t at = out.size();
  // The zero fill matters: bytes 2 and 3 of a record are not written below.
  out.resize(at + JOURNAL_RECORD_BYTES, 0);
  std::uint8_t* p = out.data() + at;
  p[0] = r.kind;
  p[1] = r.detail;
  put_le(p + 4, r.position);
  put_le(p + 8, r.word_a);
  put_le(p + 16, r.word_b);
  put_le(p + 24, r.word_c);
}

util::Result<Journal> parse_journal(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < JOURNAL_HEADER_BYTES || std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0) {
    return util::fail("not a truth anchors journal");
  }
  const auto version = get_le(&bytes[8], 2);
  if (version != 1) return util::fail(fmt::format("anchors journal version {} is not supported", version));
  Journal journal;
  journal.track = bytes[16];
  if (journal.track > 1) return util::fail(fmt::format("anchors journal names unknown track {}", journal.track));
  const std::size_t body = bytes.size() - JOURNAL_HEADER_BYTES;
  // A body of 70 bytes holds two whole records and a torn tail of 6, which is counted but is no
  // error.
  journal.torn_tail = body % JOURNAL_RECORD_BYTES;
  for (std::size_t i = 0; i < body / JOURNAL_RECORD_BYTES; ++i) {
    const std::uint8_t* p = &bytes[JOURNAL_HEADER_BYTES + i * JOURNAL_RECORD_BYTES];
    // One unknown kind rejects the whole journal, including the records already read.
    if (p[0] < 1 || p[0] > 7) return util::fail(fmt::format("record {} has an unknown kind {}", i, p[0]));
    journal.records.push_back({p[0], p[1], static_cast<std::uint32_t>(get_le(p + 4, 4)), get_le(p + 8, 8),
                               get_le(p + 16, 8), get_le(p + 24, 8)});
  }
  return journal;
}

util::Result<std::unique_ptr<TruthFile>> OsFs::create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return util::fail(util::os_error_text(errno));
  // The mode given to open applies only to a file it creates, so one that already existed would
  // keep its wider permissions without this call.
  if (::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return util::fail(util::os_error_text(err));
  }
  return std::unique_ptr<TruthFile>(std::make_unique<OsFile>(fd));
}

// Both flags stay set once raised, so the caller must keep one DiskWatch across its checks; an
// unknown free size changes nothing.
void DiskWatch::check(std::optional<std::uint64_t> free_bytes, const NoticeCallback* notice) {
  if (!free_bytes) return;
  const std::uint64_t f = *free_bytes;
  if (f < 500'000'000 && !full_noticed) {
    full_noticed = true;
    CZ_WARN("[TRUTH] disk almost full: {} bytes free", f);
    if (notice != nullptr && *notice) {
      (*notice)(session::RecordingNotice{"disk_low", session::NoticeSeverity::Warn, std::nullopt,
                                         "Under 500 MB free. Free up space so the recording can be kept.",
                                         fmt::format("{} bytes free", f)});
    }
  } else if (f < 1'000'000'000 && !low_logged) {
    low_logged = true;
    CZ_WARN("[TRUTH] disk space low: {} bytes free", f);
  }
}

}  // namespace corvane::audio::recording
