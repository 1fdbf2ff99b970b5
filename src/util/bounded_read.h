// Reading a file that the program keeps its settings or a meeting's data in, checking what was opened before
// trusting it: the file is opened without blocking (a FIFO put in its place cannot hang the reader), must be a
// regular file, and may hold at most a fixed number of bytes (a device such as /dev/zero cannot exhaust memory).
// Settings files are small; a meeting folder's `transcripts.json` and `metadata.json` grow with the meeting (a
// long meeting with word timings runs to tens of megabytes), so they have a cap of their own.
//
// Errors are texts for the caller's own prefix: "not a regular file", "larger than {n} bytes", or the
// operating-system error ("<strerror> (os error <code>)"). Thread-safe; blocks only on the read itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "util/result.h"

namespace corvane::util {

// The largest settings file the program reads.
inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = std::size_t{16} << 20;

// The largest meeting data file (`transcripts.json`, `metadata.json`) the program reads.
inline constexpr std::size_t MAX_MEETING_FILE_BYTES = std::size_t{1} << 30;

// The whole file; nullopt when nothing is at the path (or a folder on the way is missing).
Result<std::optional<std::string>> read_bounded_regular_file(const std::filesystem::path& file,
                                                             std::size_t max_bytes = MAX_SETTINGS_FILE_BYTES);

// A meeting folder's data file, read as above with the meeting-file cap.
Result<std::optional<std::string>> read_meeting_file(const std::filesystem::path& file);

}  // namespace corvane::util
