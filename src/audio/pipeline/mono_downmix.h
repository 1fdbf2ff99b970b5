// Down-mixing of interleaved audio to mono: each frame of c samples becomes their mean. Used by the track threads
// and by the decoder of imported files, which pass the job's stop flags so that a long file can be abandoned;
// the flags are checked before every 65,536 frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace corvane::audio::pipeline {

// Why a loop over a job's audio stopped early; Cancelled wins when both flags are set.
enum class ResampleAbort { Paused, Cancelled };
const char* debug_name(ResampleAbort reason);  // "Paused", "Cancelled"

struct StopFlags {
  const std::atomic<bool>* pause = nullptr;
  const std::atomic<bool>* cancel = nullptr;
};

// Why the loop should stop now, if it should: Cancelled when the cancel flag is set, else Paused when the pause
// flag is; none without flags.
std::optional<ResampleAbort> stop_requested(const StopFlags* stop);

// ceil(n / channels) samples; a last incomplete frame is summed and divided by `channels` as well.
// `channels` must be at least 1.
std::expected<std::vector<float>, ResampleAbort> audio_to_mono_with_abort(std::span<const float> interleaved,
                                                                          std::uint16_t channels,
                                                                          const StopFlags* stop = nullptr);

}  // namespace corvane::audio::pipeline
