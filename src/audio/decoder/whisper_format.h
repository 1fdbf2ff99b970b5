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

// Cuts or zero-pads `samples` to `expected` when within the tolerance; otherwise leaves them with a warning.
void pin_length(std::vector<float>& samples, std::uint64_t expected, std::uint32_t source_rate);

}  // namespace corvane::audio::decoder
