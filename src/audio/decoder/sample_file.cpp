/*
 * Keeps float samples in an unnamed file and serves them by logical sample index. Every transfer
 * turns an index into a byte offset by adding base_ and multiplying by the sample size, so
 * dropping the front is mere arithmetic. The object owns its descriptor: moves hand it over, and
 * closing it releases the storage.
 */
#include "audio/decoder/sample_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace corvane::audio::decoder {
namespace {

// Reads errno, so it must run before another call can overwrite it.
std::string os_error() { return std::strerror(errno); }

constexpr std::uint64_t kSampleBytes = sizeof(float);

}  // namespace

util::Result<SampleFile> SampleFile::create(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return util::fail(fmt::format("Failed to create sample file in {}: {}", dir.string(), os_error()));
  return SampleFile(fd);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
SampleFile::SampleFile(SampleFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), base_(std::exchange(other.base_, 0)), size_(std::exchange(other.size_, 0)) {}

SampleFile& SampleFile::operator=(SampleFile&& other) noexcept {
  // Without this test a self-move would close the file and then keep its dead descriptor.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    base_ = std::exchange(other.base_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SampleFile::~SampleFile() {
  if (fd_ >= 0) ::close(fd_);
}

// size_ changes only after all bytes are written, so a failed write leaves the logical length as
// it was. With base_ 100 and at 10 the first byte goes to offset 440.
util::Status SampleFile::write_at(std::uint64_t at, std::span<const float> samples) {
  const auto* bytes = reinterpret_cast<const char*>(samples.data());
  std::uint64_t left = samples.size() * kSampleBytes;
  auto offset = static_cast<off_t>((base_ + at) * kSampleBytes);
  while (left > 0) {
    const ssize_t n = ::pwrite(fd_, bytes, left, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(fmt::format("Failed to write sample file: {}", os_error()));
    }
    bytes += n;
    left -= static_cast<std::uint64_t>(n);
    offset += n;
  }
  // A write past the end leaves a hole, which reads as zeros.
  size_ = std::max(size_, at + samples.size());
  return util::ok();
}

util::Status SampleFile::resize(std::uint64_t count) {
  // The physical length includes the dropped front, hence base_ + count.
  if (::ftruncate(fd_, static_cast<off_t>((base_ + count) * kSampleBytes)) != 0) {
    return util::fail(fmt::format("Failed to resize sample file: {}", os_error()));
  }
  size_ = count;
  return util::ok();
}

// Does no I/O, and the dropped samples keep their disk space until the file is closed.
void SampleFile::drop_front(std::uint64_t count) {
  const std::uint64_t n = std::min(count, size_);
  base_ += n;
  size_ -= n;
}

util::Status SampleFile::read(std::uint64_t at, std::span<float> out) const {
  // Compared in two steps because at + out.size() could wrap.
  if (at > size_ || out.size() > size_ - at) return util::fail("Failed to read sample file: range past its end");
  auto* bytes = reinterpret_cast<char*>(out.data());
  std::uint64_t left = out.size() * kSampleBytes;
  auto offset = static_cast<off_t>((base_ + at) * kSampleBytes);
  while (left > 0) {
    const ssize_t n = ::pread(fd_, bytes, left, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail(fmt::format("Failed to read sample file: {}", os_error()));
    }
    if (n == 0) {
      // Past the written bytes of an extended file: the rest is zeros.
      std::memset(bytes, 0, left);
      break;
    }
    bytes += n;
    left -= static_cast<std::uint64_t>(n);
    offset += n;
  }
  return util::ok();
}

}  // namespace corvane::audio::decoder
