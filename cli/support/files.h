// Reading files for the command-line client: whole small files (token files, inline-or-file option values) and
// large ones piece by piece (uploads). Blocking, no shared state. Errors are the operating system's description
// of the failure ("No such file or directory").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::cli::support {

// Any readable file, pipes included (a token file may be a process substitution).
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// Why a replacement failed: writing the temporary file (created, written, synced) or putting it in place.
struct ReplaceError {
  enum class Stage { Write, Rename } stage;
  std::string description;
};

// Replaces `path` with `bytes` so that a reader sees the old or the new content whole and two writers never mix
// their bytes: a temporary file of a unique name beside it (created 0600, never through a symbolic link), synced,
// renamed over `path`, the folder synced. The temporary file is removed on failure. The last rename wins.
std::expected<void, ReplaceError> replace_file_durably(const std::filesystem::path& path, std::string_view bytes);

// A regular file open for reading, with the size it had when it was opened. Owns its descriptor (closed on
// destruction); movable, not copyable. One reader at a time.
class InputFile {
 public:
  // Refuses what cannot be sent with a known length: a folder ("Is a directory") or another non-regular file
  // ("not a regular file"), at once, also a FIFO that nobody writes to.
  static std::expected<InputFile, std::string> open(const std::filesystem::path& path);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t size() const { return size_; }
  // Up to `capacity` bytes from the current position; 0 at the end of the file.
  std::expected<std::size_t, std::string> read_some(char* buffer, std::size_t capacity);

 private:
  InputFile(int fd, std::filesystem::path path, std::uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

}  // namespace corvane::cli::support
