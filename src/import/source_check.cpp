/*
 * Turns a path into a description or an error text, cheapest checks first: file status, extension
 * and size, and only then the duration, which may need a decode. `validate_audio_file` builds on
 * `validate_source_file_for_import` and passes its error on unchanged, so both entry points refuse
 * a file with the same words. The label is built before the first check because several refusals
 * use it.
 */
#include "import/source_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "audio/decoder/audio_decoder.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::import {
namespace {

constexpr std::string_view kLogTarget = "corvane::import::source_check";

// Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 intact. The `unsigned char`
// parameter matters: `std::toupper` is undefined for negative values.
std::string ascii_upper(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return c < 0x80 ? std::toupper(c) : c; });
  return text;
}

// The extension without its dot, lower-cased; empty when there is none or it is not UTF-8.
std::string lower_extension(const std::filesystem::path& path) {
  // "Talk.MP3" gives ".MP3" and then "mp3". "Talk." gives a lone dot and ".mp3" counts as a name
  // without extension, so both end up empty and are refused as unsupported.
  std::string ext = path.extension().string();
  if (ext.size() < 2 || !util::is_valid_utf8(ext)) return {};
  return util::ascii_lower(ext.substr(1));
}

std::string supported_list() { return fmt::format("{}", fmt::join(SUPPORTED_EXTENSIONS, ", ")); }

}  // namespace

std::string import_error_file_label(const std::filesystem::path& path) {
  // A path ending in a slash has an empty file name.
  const auto name = path.filename();
  return util::utf8_lossy(name.empty() ? path.string() : name.string());
}

util::Result<SourceFile> validate_source_file_for_import(const std::filesystem::path& path) {
  const std::string label = import_error_file_label(path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return util::fail(fmt::format("Cannot read file '{}': {}", label, util::os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return util::fail("Source path must be a file: " + label);
  std::string extension = lower_extension(path);
  if (std::ranges::find(SUPPORTED_EXTENSIONS, extension) == SUPPORTED_EXTENSIONS.end())
    return util::fail(fmt::format("Unsupported format: .{}. Supported: {}", extension, supported_list()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0) return util::fail("Audio file is empty: " + label);
  // Exactly 20 GiB still passes. The message divides by 2^30, so 32,212,254,720 bytes read as
  // 30.00GB.
  if (size > MAX_SOURCE_BYTES)
    return util::fail(fmt::format("File too large: {:.2f}GB. Maximum supported size is 20GB",
                                  static_cast<double>(size) / static_cast<double>(1ULL << 30)));
  return SourceFile{std::move(extension), size};
}

util::OrderedJson to_json(const AudioFileInfo& info) {
  util::OrderedJson out = util::OrderedJson::object();
  out["path"] = info.path;
  out["filename"] = info.filename;
  out["duration_seconds"] = info.duration_seconds;
  out["size_bytes"] = info.size_bytes;
  out["format"] = info.format;
  return out;
}

util::Result<AudioFileInfo> validate_audio_file(const std::filesystem::path& path) {
  auto source = validate_source_file_for_import(path);
  if (!source) return std::unexpected(source.error());
  AudioFileInfo info;
  info.path = util::utf8_lossy(path.string());
  const std::string stem = path.stem().string();
  // The title is replaced rather than repaired when its bytes are invalid, unlike the path above.
  info.filename = stem.empty() || !util::is_valid_utf8(stem) ? std::string("Imported Audio") : stem;
  info.size_bytes = source->size;
  info.format = ascii_upper(source->extension);

  auto declared = audio::decoder::probe_declared_length(path);
  if (declared) {
    // The cast keeps the division from truncating: 66,150 frames at 44,100 Hz are 1.5 s, not 1.
    info.duration_seconds = static_cast<double>(declared->frames) / declared->sample_rate;
    CZ_DEBUG("Extracted metadata: {}Hz, {} frames, {:.2f}s", declared->sample_rate, declared->frames,
             info.duration_seconds);
    CZ_DEBUG("Got duration from metadata: {:.2f}s (fast path)", info.duration_seconds);
    return info;
  }
  CZ_WARN("Metadata extraction failed: {}, falling back to full decode", declared.error());
  // The slow route reads the whole file; its error is returned as it stands because nothing else
  // can supply a length.
  auto counted = audio::decoder::count_decoded_frames(path);
  if (!counted) return std::unexpected(counted.error());
  info.duration_seconds = counted->duration_seconds();
  return info;
}

}  // namespace corvane::import
