// The application's log file: "<base>.log" in one folder, appended to line by line and rotated before a write
// would take it past the size limit. A rotated file is renamed "<base>_YYYY-MM-DD_HH-MM-SS.log" (UTC); at most
// `keep` such dated files stay beside the current one, the oldest are deleted. Folder 0700, files 0600.
// Thread-safe: writes from many threads are serialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvane::app {

inline constexpr std::uint64_t LOG_FILE_MAX_BYTES = 10'000'000;
inline constexpr std::size_t LOG_FILES_KEPT = 5;

struct LogFileOptions {
  std::filesystem::path folder;
  std::string base_name = "Corvane Zyle";
  std::uint64_t max_bytes = LOG_FILE_MAX_BYTES;
  std::size_t keep = LOG_FILES_KEPT;
  // Gives the UTC time used in dated names; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
};

class RotatingLogFile {
 public:
  // Creates the folder (with parents) when missing and opens "<base>.log" for appending. A file that already
  // holds max_bytes or more is rotated first; then only the `keep` newest dated files remain.
  static util::Result<std::unique_ptr<RotatingLogFile>> open(LogFileOptions options);

  ~RotatingLogFile();
  RotatingLogFile(const RotatingLogFile&) = delete;
  RotatingLogFile& operator=(const RotatingLogFile&) = delete;

  // Appends text (one or more whole lines). When the file is not empty and the text would take it past
  // max_bytes, the file is rotated first so that the text starts the new file.
  util::Status write(std::string_view text);

  std::filesystem::path current_path() const;
  // The dated files of this log, oldest first.
  std::vector<std::filesystem::path> dated_files() const;

 private:
  explicit RotatingLogFile(LogFileOptions options);
  util::Status open_current();
  util::Status rotate();
  void prune(std::size_t keep_count) const;
  std::string dated_name() const;

  LogFileOptions options_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace corvane::app
