// Turns a decoded file (any rate, any channel count) into what the speech detector and the engines take: 16 kHz
// mono in -1 … 1. Channels are averaged, over-range audio is scaled down to a peak of 1 (never amplified), NaN and
// infinities become silence, the result is resampled with the windowed-sinc resampler and pinned to the length
// the source implies when within 4,000 samples of it. Inputs above 14,400,000 mono samples are resampled in
// chunks of about five seconds, so the job can be paused or cancelled between chunks and sees progress.
//
// Errors: the abort reason when the job's flags stop a loop (a pause is ignored in the last clamp), or a message:
// "Unknown sample rate" for a rate of 0, "Resampling failed: {}" when the resampler cannot run.
//
// Blocking, one call per thread; the input is only read. The progress callback runs on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "audio/decoder/audio_decoder.h"

namespace corvane::audio::decoder {

// The rate the speech engines take. Not named WHISPER_SAMPLE_RATE: whisper.h defines that as a macro.
inline constexpr std::uint32_t WHISPER_INPUT_RATE = 16'000;
inline constexpr std::size_t SINGLE_PASS_MAX_SAMPLES = 14'400'000;
inline constexpr std::uint64_t LENGTH_PIN_TOLERANCE = 4'000;

using ConversionError = std::variant<ResampleAbort, std::string>;

std::expected<std::vector<float>, ConversionError> to_whisper_format_with_progress(const DecodedAudio& audio,
                                                                                   const ProgressCallback& progress = {},
                                                                                   const AbortFlags* abort = nullptr);

// The same conversion for a decoded file on disk (decode_audio_file_to_disk), with the 16 kHz output in a new
// scratch file in `scratch_dir`: the same samples, bit for bit, as the conversion above gives for the same audio
// in memory. Memory stays at a few blocks whatever the length: the down-mix goes to a scratch file of its own
// while the peak is measured, and the chunked resampling reads it back a chunk at a time (a mono file up to the
// single-pass size, at most 14,400,000 samples, is converted in memory as above). The scratch files' write and
// read errors are messages.
std::expected<SampleFile, ConversionError> to_whisper_format_on_disk(const DecodedFile& audio,
                                                                     const std::filesystem::path& scratch_dir,
                                                                     const ProgressCallback& progress = {},
                                                                     const AbortFlags* abort = nullptr);

// Cuts or zero-pads `samples` to `expected` when within the tolerance; otherwise leaves them with a warning.
// The length to pin to: `expected` when within the tolerance of `actual`, otherwise none (with a warning).
std::optional<std::uint64_t> pinned_length(std::uint64_t actual, std::uint64_t expected, std::uint32_t source_rate);
void pin_length(std::vector<float>& samples, std::uint64_t expected, std::uint32_t source_rate);

}  // namespace corvane::audio::decoder
