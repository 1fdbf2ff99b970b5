// What the local file servers (the audio server, the shell's asset scheme) share when they stream a file to the
// page's media players: reading a request's Range header against the file's size, and the content type of a
// media file by its extension. Each server keeps its own answer for a range that does not fit the file, passed
// in as RangeRules.
//
// Pure functions without errors: a header that is not one single byte range reads as a request for the whole
// file, which a server may always answer. Safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::util {

// What a server does with a range that does not lie within the file: a first byte at or past the end, a last
// byte past it, a suffix of 0 bytes, any range of an empty file.
enum class RangeOutsideFile {
  WholeFile,        // answered as if there were no Range header
  ShortenOrRefuse,  // a last byte past the end is shortened to the file's last byte; the others are refused (416)
};

struct RangeRules {
  RangeOutsideFile outside_file = RangeOutsideFile::WholeFile;
  bool plus_sign = false;       // a number may carry one leading "+" ("bytes=+5-" reads as "bytes=5-")
  std::uint64_t max_bytes = 0;  // a longer range is shortened to this many bytes from its first; 0: no cap
};

// The answer to a Range header for a file of a given size: the whole file, the bytes first..last (inclusive), or
// a refusal (416).
struct ByteRange {
  enum class Kind { Whole, Partial, Unsatisfiable } kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const ByteRange&) const = default;
};

// Reads "bytes=first-last", "bytes=first-" (to the end) and "bytes=-n" (the last n bytes) for a file of `size`
// bytes. Whole for anything else: no "bytes=" unit, a list of ranges, a last byte before the first, numbers that
// are not decimal digits (with a "+" as `rules` allow) or that overflow 64 bits.
ByteRange parse_byte_range(std::string_view header, std::uint64_t size, const RangeRules& rules);

// The content type of a media file by its extension (".mp4", compared in any case): "audio/mp4" for ".mp4" and
// ".m4a", "audio/wav", "audio/mpeg" (".mp3"), "audio/flac", "audio/ogg" (".ogg", ".opus"), "audio/aac",
// "video/x-matroska" (".mkv"), "audio/webm", "audio/x-ms-wma", "image/webp"; none for any other extension.
std::optional<std::string_view> media_content_type(std::string_view extension);

}  // namespace corvane::util
