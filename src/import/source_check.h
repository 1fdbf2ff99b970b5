// The checks a file passes before it becomes a meeting, and its description for the interface.
//
// `validate_source_file_for_import` runs when the interface asks for a file's description and again when an
// import starts: the path must name a regular file (links followed) with one of the ten supported extensions
// (compared lower-cased), not empty and at most 20 GiB. Its messages name the file only by its final component
// (`import_error_file_label`), never by its folders:
//   "Cannot read file '<label>': <os error>", "Source path must be a file: <label>",
//   "Unsupported format: .<ext>. Supported: mp4, m4a, wav, mp3, flac, ogg, aac, mkv, webm, wma",
//   "Audio file is empty: <label>", "File too large: <GiB, two decimals>GB. Maximum supported size is 20GB".
//
// `validate_audio_file` adds the duration: the length the container declares (audio/decoder: no audio decoded),
// else, with the warning "Metadata extraction failed: <why>, falling back to full decode", the length a full
// decode would give, counted without keeping the samples (a browser's WebM declares none). The decoder's failure
// is then the answer.
//
// Blocking file I/O (and possibly a long decode or an ffmpeg run): call from a blocking worker. No state.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace corvane::import {

// The supported extensions, in the order the messages and the file dialog list them.
inline constexpr std::array<std::string_view, 10> SUPPORTED_EXTENSIONS = {"mp4", "m4a", "wav", "mp3",  "flac",
                                                                          "ogg", "aac", "mkv", "webm", "wma"};
inline constexpr std::uint64_t MAX_SOURCE_BYTES = 21'474'836'480ULL;  // 20 GiB

struct SourceFile {
  std::string extension;  // lower-cased
  std::uint64_t size = 0;
};

// The final component of the path (invalid UTF-8 replaced); the whole path when it has none.
std::string import_error_file_label(const std::filesystem::path& path);

util::Result<SourceFile> validate_source_file_for_import(const std::filesystem::path& path);

// The description the validate commands answer.
struct AudioFileInfo {
  std::string path;      // as given, invalid UTF-8 replaced
  std::string filename;  // the file stem; "Imported Audio" when there is none or it is not UTF-8
  double duration_seconds = 0.0;
  std::uint64_t size_bytes = 0;
  std::string format;  // the extension in upper case: "MP3"
};
// {"path", "filename", "duration_seconds", "size_bytes", "format"} in this order.
util::OrderedJson to_json(const AudioFileInfo& info);

util::Result<AudioFileInfo> validate_audio_file(const std::filesystem::path& path);

}  // namespace corvane::import
