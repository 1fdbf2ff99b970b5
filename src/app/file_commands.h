// The interface's file commands: save bytes or text to a path the page chose (replacing an existing file only
// once the new content is complete on disk), propose a free file name beside an existing one, and read a file's
// bytes for the page's audio player. Paths are taken as given: these commands do not restrict them to the
// recordings root.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dispatcher.h"
#include "util/result.h"

namespace corvane::app {

// read_audio_file refuses larger files: its answer is a JSON list of numbers, several bytes of text per byte.
inline constexpr std::uint64_t READ_AUDIO_FILE_LIMIT = 64ull * 1024 * 1024;
inline constexpr int UNIQUE_PATH_ATTEMPTS = 10000;

// Creates the parent folder when missing and replaces the file through the durable atomic write. `kind` is
// "binary" or "text" and names the write in the error ("Failed to write text file: {}").
util::Status save_file(const std::string& path, std::string_view data, std::string_view kind);

// The path itself when nothing exists there; else "<stem> (n)<.ext>" beside it for the first free n.
util::Result<std::string> get_unique_file_path(const std::string& path);

util::Result<std::vector<std::uint8_t>> read_audio_file(const std::string& path,
                                                        std::uint64_t limit = READ_AUDIO_FILE_LIMIT);

// save_binary_file, save_text_file, get_unique_file_path, read_audio_file.
std::vector<shell::CommandEntry> file_commands();

}  // namespace corvane::app
