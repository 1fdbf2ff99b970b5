/*
 * Finds a meeting's audio file, decodes it into the waveform for diarization, and hashes it. The
 * lookup tries fixed names first and searches the folder only when none exists. Decoding and
 * hashing each take the resulting path and work independently; failures come back as error texts
 * that name the path.
 */
#include "diarization/audio_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>
#include <variant>

#include "audio/decoder/audio_decoder.h"
#include "audio/decoder/whisper_format.h"
#include "audio/recording/truth_session.h"
#include "util/durable_write.h"
#include "util/hash.h"
#include "util/utf8.h"

namespace corvane::diarization {
namespace {

namespace fs = std::filesystem;

// The order is the priority: with both audio.wav and audio.mp4 in a folder, audio.mp4 is taken.
// Reordering can change which file is hashed, and so whether a stored artifact still matches.
constexpr std::array<std::string_view, 10> kMeetingAudioNames = {
    "audio.mp4", "audio.m4a", "audio.wav", "audio.mp3", "audio.flac",
    "audio.ogg", "recording.mp4", "audio.mkv", "audio.webm", "audio.wma"};

// The extensions a whole-meeting file of another name may have; a bare AAC stream is not taken for one.
constexpr std::array<std::string_view, 9> kMeetingAudioExtensions = {".mp4", ".m4a", ".wav", ".mp3", ".ogg",
                                                                     ".mkv", ".flac", ".webm", ".wma"};

// The error_code form does not throw; a missing or unreadable path simply counts as no regular
// file.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The extension is lowered before the comparison, so "Talk.MP4" qualifies; a name without an
// extension yields an empty text, which is not in the list.
bool is_meeting_audio_candidate(const fs::path& p) {
  if (!regular_file(p)) return false;
  const std::string ext = util::ascii_lower(util::utf8_lossy(p.extension().string()));
  return std::find(kMeetingAudioExtensions.begin(), kMeetingAudioExtensions.end(), ext) !=
         kMeetingAudioExtensions.end();
}

constexpr std::size_t kHashBlock = 65'536;

}  // namespace

util::Result<fs::path> resolve_meeting_audio_path(const fs::path& meeting_folder) {
  for (auto name : kMeetingAudioNames) {
    fs::path candidate = meeting_folder / name;
    if (regular_file(candidate)) return candidate;
  }
  // Three results are told apart: a failed search, a search that found nothing, and a path.
  auto first = audio::recording::first_whole_meeting_file(meeting_folder, is_meeting_audio_candidate);
  if (!first) return util::fail(fmt::format("{}: {}", first.error(), meeting_folder.string()));
  if (*first) return **first;
  return util::fail(fmt::format("no meeting audio file found in {}", meeting_folder.string()));
}

util::Result<DecodedDiarizationAudio> decode_meeting_waveform(const fs::path& audio_path) {
  auto decoded = audio::decoder::decode_audio_file_with_progress(audio_path);
  if (!decoded) return util::fail(fmt::format("failed to decode {}: {}", audio_path.string(), decoded.error()));
  auto converted = audio::decoder::to_whisper_format_with_progress(*decoded);
  if (!converted) {
    // Without abort flags the conversion stops only on its own message.
    const auto* message = std::get_if<std::string>(&converted.error());
    return util::fail(fmt::format("failed to decode {}: {}", audio_path.string(),
                                  message ? *message : std::string("conversion stopped")));
  }
  if (converted->empty()) return util::fail(fmt::format("decoded waveform for {} is empty", audio_path.string()));
  // The rate is attached as a constant, not measured, so it has to stay equal to the rate the
  // conversion above produces.
  return DecodedDiarizationAudio{std::move(*converted), DIARIZATION_SAMPLE_RATE};
}

// Hashes the file's bytes, not its sound, so re-encoding the same recording gives another hash.
util::Result<std::string> hash_meeting_audio(const fs::path& audio_path) {
  // The pointer closes the file on every return; the "e" in the mode asks for close-on-exec, so
  // child programs do not inherit it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(audio_path.c_str(), "rbe"), &std::fclose);
  if (!file) {
    return util::fail(fmt::format("failed to open meeting audio for hashing: {}: {}", audio_path.string(),
                                  util::os_error_text(errno)));
  }
  util::Sha256Stream digest;
  std::vector<char> block(kHashBlock);
  for (;;) {
    const std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
    digest.update(std::string_view(block.data(), n));
    // Only a short read can mean the end or an error. 100,000 bytes come as 65,536 and 34,464; a
    // file of exactly 65,536 takes a second read of 0 bytes, which adds nothing to the digest.
    if (n == block.size()) continue;
    if (std::ferror(file.get())) {
      return util::fail(fmt::format("failed to read meeting audio for hashing: {}: {}", audio_path.string(),
                                    util::os_error_text(errno)));
    }
    break;  // the end of the file
  }
  return util::hex_encode(digest.finish());
}

}  // namespace corvane::diarization
