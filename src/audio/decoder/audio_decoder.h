// Decodes an audio or video file on disk into one block of interleaved 32-bit floats at the file's own rate and
// channel count, on the FFmpeg libraries. The file is opened by us and read through a 64 KiB I/O context (no path
// reaches the libraries' protocols), the container must be one of the formats we support (MP4 family, Matroska
// and WebM, Ogg, WAV, bare MP3, FLAC and ADTS AAC), and the libraries' gapless trimming is off: for the MP4 family
// the timeline rules of canonical_timeline.h alone decide where each sample lands. Every other file is the
// concatenation of its decoded packets. webm, mkv and wma files are first converted to a temporary 16-bit WAV by
// the ffmpeg program in <app data>/decode-tmp; that file is removed on every way out.
//
// Errors: `Failed` with a message for anything before the packet loop (and for channel-count faults), `Aborted`
// when the job's pause or cancel flag is seen between packets (or the cancel flag after the last one), `TooLarge`
// when the output would pass the caller's ceiling. Damaged packets are skipped with a warning.
//
// Blocking, one call per thread; starts no threads. The progress callback runs on the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "audio/decoder/sample_file.h"
#include "audio/pipeline/decoded_audio.h"
#include "audio/pipeline/mono_downmix.h"
#include "util/result.h"

namespace corvane::audio::decoder {

using pipeline::DecodedAudio;
using pipeline::DecodedAudioInfo;
using pipeline::ResampleAbort;
using AbortFlags = pipeline::StopFlags;
using ProgressCallback = std::function<void(std::uint32_t percent, const std::string& message)>;

// The ceiling the import passes: 4 GiB of samples.
inline constexpr std::uint64_t IMPORT_MAX_DECODED_BYTES = 4'294'967'296ULL;
inline constexpr std::string_view DECODE_TMP_DIR_NAME = "decode-tmp";

struct DecodeFailed {
  std::string message;
};
struct DecodeTooLarge {
  std::uint64_t bytes = 0;
  std::uint64_t limit = 0;
};
using DecodeError = std::variant<ResampleAbort, DecodeFailed, DecodeTooLarge>;

std::expected<DecodedAudio, DecodeError> decode_audio_file_with_abort(const std::filesystem::path& path,
                                                                      ProgressCallback progress = {},
                                                                      const AbortFlags* abort = nullptr,
                                                                      std::optional<std::uint64_t> max_decoded_bytes = {});

// The same decode with the samples in an unnamed scratch file in `scratch_dir` (sample_file.h) instead of memory:
// the same samples in the same order, for files longer than memory should hold. A failed write to the file is
// `Failed` "Failed to store decoded audio: <e>"; the ceiling counts the file's samples as the decode counts its
// buffer's.
struct DecodedFile {
  SampleFile samples;  // interleaved as decoded
  DecodedAudioInfo info;
  double duration_seconds() const {
    if (info.channels == 0 || info.sample_rate == 0) return 0.0;
    return static_cast<double>(samples.size() / info.channels) / info.sample_rate;
  }
};
std::expected<DecodedFile, DecodeError> decode_audio_file_to_disk(const std::filesystem::path& path,
                                                                  const std::filesystem::path& scratch_dir,
                                                                  ProgressCallback progress = {},
                                                                  const AbortFlags* abort = nullptr,
                                                                  std::optional<std::uint64_t> max_decoded_bytes = {});

// Without flags or ceiling; every error worded as one message.
util::Result<DecodedAudio> decode_audio_file_with_progress(const std::filesystem::path& path,
                                                           ProgressCallback progress = {});

// The length of a file as the decoder would give it, without its samples.
struct DecodedLength {
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // Frames ÷ rate; 0 without a rate.
  double duration_seconds() const { return sample_rate == 0 ? 0.0 : static_cast<double>(frames) / sample_rate; }
};

// The decode of `decode_audio_file_with_progress` (pre-conversion, placement, priming and trim alike) that only
// counts where the samples would lie: memory stays at one packet's worth, whatever the file's length.
util::Result<DecodedLength> count_decoded_frames(const std::filesystem::path& path);

// The length the container declares for its first audio track, read from its headers without decoding: the
// track's duration at its rate (the declared length the decoder pins MP4-family files to), else the length the
// container states for all its tracks (a Matroska segment's); never one guessed from the bitrate. Errors: "Failed
// to open audio file: <os error>", "Failed to probe audio format: <e>", "No audio track found in file", "Unknown
// sample rate", "Frame count not available in metadata" (no declared length).
struct DeclaredLength {
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
};
util::Result<DeclaredLength> probe_declared_length(const std::filesystem::path& path);

// <app data>/decode-tmp, created owner-only; the pre-conversion's temporary WAVs live here.
util::Result<std::filesystem::path> decode_tmp_dir();

// Pre-conversion of one file to a temporary WAV in `tmp_dir` with the ffmpeg at `ffmpeg`; the cancel flag of
// `abort` kills the child. Returns the temporary file's path; on failure nothing is left behind.
std::expected<std::filesystem::path, DecodeError> convert_to_wav_with_ffmpeg(const std::filesystem::path& input,
                                                                             const std::filesystem::path& ffmpeg,
                                                                             const std::filesystem::path& tmp_dir,
                                                                             const ProgressCallback& progress,
                                                                             const AbortFlags* abort);

}  // namespace corvane::audio::decoder
