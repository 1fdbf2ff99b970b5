// AAC encoding through ffmpeg: `encode_single_audio` pipes a block of raw 32-bit float samples (little-endian,
// interleaved, no header) into an ffmpeg child and checks that a plausible MP4 came out: one AAC-LC track at
// 192 kbit/s with its index in front ("+faststart"), overwriting any file at the output path.
//
// Errors are texts, in this order of precedence: "No audio data provided for encoding", "FFmpeg not found.
// Please install FFmpeg to save recordings.", "Failed to spawn FFmpeg at \"<path>\": <e>", "Writing audio to
// FFmpeg failed: <e>" (wins over the exit status), "FFmpeg process failed with status: <status>: <ffmpeg's last
// error line>" (the line that says why, else its last line; paths in it redacted; no ": ..." when ffmpeg wrote
// nothing), "FFmpeg
// reported success but the output \"<path>\" is missing: <e>", "... is only <n> bytes (expected at least 512);
// the audio was not saved", "... (<n> bytes) has no readable length; the audio was not saved" (cut short by a full
// disk), "... holds <m> s of the <g> s given; the audio was not saved"; these checks of the output end in
// " (FFmpeg: <the line that says why>)" when ffmpeg wrote one: ffmpeg that exits 0 on a full disk ends its output
// with the encoder's statistics, after "Error closing file …: No space left on device". A run past its limit is killed: "FFmpeg did not
// finish within <n> ms and was stopped"; a cancelled one: "the save was abandoned". A failed encode may leave a
// partial file at the output.
//
// Blocking (call it on a blocking worker); calls are independent and may run in parallel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/ffmpeg/ffmpeg_run.h"
#include "util/result.h"

namespace corvane::audio::ffmpeg {

inline constexpr std::uint64_t MIN_ENCODED_BYTES = 512;

// The last line of ffmpeg's error output that holds text (its reason; the banner comes first), trimmed; "" for none.
std::string last_error_line(std::string_view stderr_text);
// The last line of ffmpeg's error output that says why it failed (an error, a refusal, "No space left on
// device"), trimmed; "" when no line does (its statistics and progress say nothing of a failure).
std::string failure_line(std::string_view stderr_text);

// The twenty arguments after the program, in order.
std::vector<std::string> encode_arguments(std::uint32_t sample_rate, std::uint16_t channels,
                                          const std::filesystem::path& output);

// How far a written file's length may fall short of what it was given: two AAC frames at 16 kHz.
inline constexpr double WRITTEN_SLACK_SECONDS = 0.128;

// The output exists, holds at least MIN_ENCODED_BYTES, is not cut short (its length can be read,
// checkpoint_tools.h) and covers `given_secs` within WRITTEN_SLACK_SECONDS.
util::Status verify_encoded_output(const std::filesystem::path& output, double given_secs);

// With `ffmpeg` as the program (none: "FFmpeg not found...").
util::Status encode_single_audio(std::string_view samples, std::uint32_t sample_rate, std::uint16_t channels,
                                 const std::filesystem::path& output,
                                 const std::optional<std::filesystem::path>& ffmpeg, const RunLimits& limits = {});

// With the process-wide ffmpeg.
util::Status encode_single_audio(std::string_view samples, std::uint32_t sample_rate, std::uint16_t channels,
                                 const std::filesystem::path& output);

// The byte view of mono or interleaved f32 samples as the encoder takes them (little-endian hosts only).
std::string_view sample_bytes(std::span<const float> samples);

}  // namespace corvane::audio::ffmpeg
