/*
 * Keeps one append-only log file within a size limit by renaming the full file to a dated name and
 * starting afresh. After open() has prepared the folder and file, each write() compares the
 * tracked size_ with the limit and may call rotate(), which prunes, renames and reopens through
 * open_current(). rotate() and open_current() take no lock themselves: their callers hold mutex_,
 * which is not recursive.
 */
#include "app/logging_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "util/durable_write.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;

// "YYYY-MM-DD_HH-MM-SS": digits everywhere but the separators.
bool is_stamp(std::string_view s) {
  static constexpr std::string_view kShape = "dddd-dd-dd_dd-dd-dd";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kShape[i] == 'd') {
      if (s[i] < '0' || s[i] > '9') return false;
    } else if (s[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

util::Status make_private_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  // Create each missing level ourselves so every folder we add is owner-only.
  fs::path partial;
  // For /a/b this tries /, /a and /a/b in turn and leaves the modes of existing levels alone.
  // EEXIST is accepted because another process may create a level between the check and mkdir.
  for (const auto& piece : folder) {
    partial /= piece;
    if (fs::is_directory(partial, ec)) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(fmt::format("Failed to create log folder: {}", util::os_error_text(errno)));
    }
  }
  return {};
}

}  // namespace

RotatingLogFile::RotatingLogFile(LogFileOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

util::Result<std::unique_ptr<RotatingLogFile>> RotatingLogFile::open(LogFileOptions options) {
  if (auto st = make_private_folder(options.folder); !st) return std::unexpected(st.error());
  std::unique_ptr<RotatingLogFile> file(new RotatingLogFile(std::move(options)));
  // The guard is declared after file, so an early return unlocks the mutex before the object
  // containing it is destroyed.
  std::lock_guard lock(file->mutex_);
  if (auto st = file->open_current(); !st) return std::unexpected(st.error());
  if (file->size_ >= file->options_.max_bytes) {
    if (auto st = file->rotate(); !st) return std::unexpected(st.error());
  }
  file->prune(file->options_.keep);
  return file;
}

fs::path RotatingLogFile::current_path() const { return options_.folder / (options_.base_name + ".log"); }

util::Status RotatingLogFile::open_current() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(current_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return std::unexpected(fmt::format("Failed to open log file: {}", util::os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    return std::unexpected(fmt::format("Failed to open log file: {}", util::os_error_text(errno)));
  }
  // A file left by an older build may carry wider permissions.
  if ((st.st_mode & 0777) != 0600) ::fchmod(fd_, 0600);
  size_ = static_cast<std::uint64_t>(st.st_size);
  return {};
}

std::string RotatingLogFile::dated_name() const {
  std::time_t t = std::chrono::system_clock::to_time_t(options_.clock());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", options_.base_name, tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::vector<fs::path> RotatingLogFile::dated_files() const {
  std::vector<fs::path> out;
  const std::string prefix = options_.base_name + "_";
  std::error_code ec;
  for (fs::directory_iterator it(options_.folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test keeps the subtraction below from wrapping. With base name app,
    // app_2024-01-31_08-05-09.log has 27 characters, and 27 - 4 - 4 leaves the stamp's 19.
    if (name.size() <= prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".log")) continue;
    if (!is_stamp(std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4))) continue;
    out.push_back(it->path());
  }
  // The stamp orders by time, so name order is age order.
  std::sort(out.begin(), out.end());
  return out;
}

void RotatingLogFile::prune(std::size_t keep_count) const {
  auto files = dated_files();
  if (files.size() <= keep_count) return;
  // The return above keeps this unsigned difference from wrapping. Seven files with a keep_count
  // of 5 lose indices 0 and 1, the oldest.
  for (std::size_t i = 0; i < files.size() - keep_count; ++i) {
    std::error_code ec;
    fs::remove(files[i], ec);
  }
}

util::Status RotatingLogFile::rotate() {
  // Makes room for the file about to be dated: with keep at 5, four stay and the rename adds the
  // fifth. Zero is handled apart because 0 - 1 would wrap.
  prune(options_.keep > 0 ? options_.keep - 1 : 0);
  const fs::path dated = options_.folder / dated_name();
  std::error_code ec;
  // rename() replaces an existing target, so a second rotation within the same second would
  // overwrite the first one's file if it were not moved aside.
  if (fs::exists(dated, ec)) {
    fs::path bak = dated;
    bak += ".bak";
    fs::rename(dated, bak, ec);
  }
  // On failure fd_ and size_ are untouched, so write() can carry on with the old file and try
  // again next time.
  if (::rename(current_path().c_str(), dated.c_str()) != 0) {
    return std::unexpected(fmt::format("Failed to rotate log file: {}", util::os_error_text(errno)));
  }
  return open_current();
}

util::Status RotatingLogFile::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  // With a limit of 10,000,000 and size_ at 9,999,990, 10 bytes still fit and 11 cause a rotation.
  // An empty file is not rotated, so text larger than the limit goes into it whole.
  if (size_ > 0 && size_ + text.size() > options_.max_bytes) {
    if (auto st = rotate(); !st) {
      // Keep logging into the old file rather than losing lines.
      if (fd_ < 0) return st;
    }
  }
  if (fd_ < 0) return std::unexpected("log file is not open");
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // A call may accept only part of the text, so the loop advances by what was taken; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("Failed to write log file: {}", util::os_error_text(errno)));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace corvane::app
