/*
 * Reads a file whole through one descriptor: open, check type and size, then read to the end while
 * counting against the cap again. An absent path is a success holding nullopt, so callers can tell
 * it from a file that could not be read.
 */
#include "util/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/durable_write.h"

namespace corvane::util {

Result<std::optional<std::string>> read_bounded_regular_file(const std::filesystem::path& file,
                                                             std::size_t max_bytes) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return fail(os_error_text(errno));
  }
  // The message argument is built before the body runs, so close cannot change the errno it
  // reports.
  auto failed = [fd](std::string message) -> Result<std::optional<std::string>> {
    ::close(fd);
    return fail(std::move(message));
  };
  struct stat st{};
  // Asks the descriptor, not the path, so the checks hold for the very file that is read even if
  // the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return failed(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return failed("not a regular file");
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return failed(too_large);
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(os_error_text(errno));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) return failed(too_large);
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::string>> read_meeting_file(const std::filesystem::path& file) {
  return read_bounded_regular_file(file, MAX_MEETING_FILE_BYTES);
}

}  // namespace corvane::util
