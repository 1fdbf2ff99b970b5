/*
 * Checks a copy against its manifest in two independent ways. verify_staging works from metadata:
 * one pass checks and flushes each file, a second looks at presence and size again, and a walk of
 * the folder then compares the file count. read_back works from the data, reading each listed file
 * to its end and comparing the byte count. Both stop at the first problem and return it as a
 * VerifyError naming the file where one is concerned.
 */
#include "recordings/transfer_verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "util/durable_write.h"
#include "util/utf8.h"

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;

VerifyError verify_error(VerifyError::Kind kind, std::string message) { return VerifyError{kind, std::move(message)}; }

// A read-only descriptor is enough for fsync. A file that cannot be opened is passed over without
// an error.
void fsync_file_best_effort(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// Regular files below `folder` that a manifest could name (links not followed); the error text on a failed walk.
util::Result<std::uint64_t> count_files(const fs::path& folder) {
  // The filter below matches the one in build_manifest (regular files, no transfer artifacts); if
  // the two differed, a complete copy would fail the count comparison.
  std::uint64_t count = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
  if (ec) return util::fail(util::os_error_text(ec.value()));
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return util::fail(util::os_error_text(ec.value()));
    const auto status = it->symlink_status(ec);
    if (ec) return util::fail(util::os_error_text(ec.value()));
    if (fs::is_regular_file(status) && !is_transfer_artifact_name(it->path().filename().native())) ++count;
  }
  // As in build_manifest, a failed increment ends the loop, and without this check a broken walk
  // would return a count that is too low.
  if (ec) return util::fail(util::os_error_text(ec.value()));
  return count;
}

// The staged file's metadata (links followed) when it is present with the entry's size (and, when asked, is a
// regular file).
std::expected<struct stat, VerifyError> stat_staged(const fs::path& staged, const ManifestEntry& e, bool want_file) {
  using K = VerifyError::Kind;
  // The checks run in the order presence, type, size, so a folder at a file's path is reported as
  // such and not as a size mismatch.
  struct stat st{};
  if (::stat(staged.c_str(), &st) != 0) {
    return std::unexpected(verify_error(K::Missing, "staged file missing: " + util::utf8_lossy_path(e.relative) + " (" +
                                                        util::os_error_text(errno) + ")"));
  }
  if (want_file && !S_ISREG(st.st_mode)) {
    return std::unexpected(
        verify_error(K::NotAFile, "staged path is not a file: " + util::utf8_lossy_path(e.relative)));
  }
  if (static_cast<std::uint64_t>(st.st_size) != e.size) {
    return std::unexpected(
        verify_error(K::SizeMismatch, "staged size mismatch for " + util::utf8_lossy_path(e.relative) + ": expected " +
                                          std::to_string(e.size) + ", got " + std::to_string(st.st_size)));
  }
  return st;
}

}  // namespace

void fsync_dir_best_effort(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, VerifyError> verify_staging(const fs::path& staging,
                                                                                  const Manifest& manifest) {
  using K = VerifyError::Kind;
  for (const auto& e : manifest.entries) {
    const fs::path staged = staging / e.relative;
    auto st = stat_staged(staged, e, true);
    if (!st) return std::unexpected(st.error());
    // st_blocks counts allocated blocks, so a size with no blocks means the bytes are not on this
    // disk. Empty files own no blocks either and are exempt through the size test.
    if (st->st_size > 0 && st->st_blocks == 0) {
      return std::unexpected(verify_error(
          K::Placeholder,
          "staged file is a cloud/offline placeholder (bytes not local): " + util::utf8_lossy_path(e.relative)));
    }
    fsync_file_best_effort(staged);
  }
  fsync_dir_best_effort(staging);

  // The second pass looks again after the flushes, so a file that disappeared or changed size in
  // the meantime is still caught. The type was settled in the first pass and is not asked for
  // again.
  std::uint64_t bytes = 0;
  for (const auto& e : manifest.entries) {
    auto st = stat_staged(staging / e.relative, e, false);
    if (!st) return std::unexpected(st.error());
    bytes += static_cast<std::uint64_t>(st->st_size);
  }
  auto count = count_files(staging);
  if (!count) return std::unexpected(verify_error(K::CountWalk, "failed to walk staging for count: " + count.error()));
  // The passes above find missing files, while the count finds surplus ones: three manifest
  // entries and four staged files fail here, unless the fourth is the intent marker or a temporary
  // file.
  if (*count != manifest.file_count) {
    return std::unexpected(verify_error(K::CountMismatch, "staged file count mismatch: expected " +
                                                              std::to_string(manifest.file_count) + ", got " +
                                                              std::to_string(*count)));
  }
  return std::make_pair(*count, bytes);
}

std::expected<void, VerifyError> read_back(const fs::path& folder, const std::vector<ManifestEntry>& entries) {
  using K = VerifyError::Kind;
  // One buffer serves all files; its contents are discarded, since the number of bytes is what
  // counts.
  std::array<char, 65536> chunk{};
  for (const auto& e : entries) {
    const int fd = ::open((folder / e.relative).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::unexpected(verify_error(
          K::ReadBackFailed,
          "read-back failed for " + util::utf8_lossy_path(e.relative) + ": " + util::os_error_text(errno)));
    }
    std::uint64_t read_total = 0;
    for (;;) {
      const ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0) {
        // A signal interrupted the read before any data arrived, so it is simply repeated.
        if (errno == EINTR) continue;
        // errno is saved first because close may overwrite it.
        const int err = errno;
        ::close(fd);
        return std::unexpected(verify_error(
            K::ReadBackFailed,
            "read-back failed for " + util::utf8_lossy_path(e.relative) + ": " + util::os_error_text(err)));
      }
      if (n == 0) break;
      read_total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    // With full reads, a 70000-byte file arrives as 65536 and 4464 bytes, then 0 at its end. A
    // file that has grown since the manifest was built fails here too.
    if (read_total != e.size) {
      return std::unexpected(
          verify_error(K::ShortRead, "read-back short read for " + util::utf8_lossy_path(e.relative) + ": expected " +
                                         std::to_string(e.size) + " bytes, read " + std::to_string(read_total)));
    }
  }
  return {};
}

}  // namespace corvane::recordings
