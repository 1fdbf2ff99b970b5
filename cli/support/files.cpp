#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace corvane::cli::support {

namespace {

std::expected<std::size_t, std::string> read_some_of(int fd, char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, capacity);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
  }
}

}  // namespace

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string content;
  char buffer[65536];
  for (;;) {
    auto n = read_some_of(fd, buffer, sizeof buffer);
    if (!n) {
      ::close(fd);
      return std::unexpected(n.error());
    }
    if (*n == 0) break;
    content.append(buffer, *n);
  }
  ::close(fd);
  return content;
}

std::expected<void, ReplaceError> replace_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  const auto fail = [](ReplaceError::Stage stage, int error) {
    return std::unexpected(ReplaceError{stage, std::strerror(error)});
  };
  std::string temporary = path.string() + ".XXXXXX";
  // mkstemp opens with O_CREAT | O_EXCL (no link is followed) and mode 0600.
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail(ReplaceError::Stage::Write, errno);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return fail(ReplaceError::Stage::Write, error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail(ReplaceError::Stage::Write, error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail(ReplaceError::Stage::Rename, error);
  }
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

std::expected<InputFile, std::string> InputFile::open(const std::filesystem::path& path) {
  // Opening a FIFO for reading waits for a writer, and a device may wait too: without blocking, the check on
  // what was opened refuses them at once (and the file checked is the file read).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const auto refuse = [fd](std::string reason) {
    ::close(fd);
    return std::unexpected(std::move(reason));
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return refuse(S_ISDIR(info.st_mode) ? std::strerror(EISDIR) : "not a regular file");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return refuse(std::strerror(errno));
  return InputFile(fd, path, static_cast<std::uint64_t>(info.st_size));
}

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), size_(other.size_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<std::size_t, std::string> InputFile::read_some(char* buffer, std::size_t capacity) {
  return read_some_of(fd_, buffer, capacity);
}

}  // namespace corvane::cli::support
