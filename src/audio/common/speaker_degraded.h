// Process-wide markers that one side of a recording can no longer be told apart from the other, so the live
// transcription worker transcribes that side's segments without a speaker label. Written by the live pipeline
// (the echo-cancelling joiner latches a starved side; the pipeline marks channel mode that did not start), read
// by the live transcription worker, reset by it before each recording.
//
// Ordering: a writer stores the reason first and then raises the flag, both with release order; a reader that
// sees the flag with acquire order sees its reason. Nothing but the reset lowers a flag.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::audio::common {

// Reason codes, one byte each.
inline constexpr std::uint8_t DEGRADED_REASON_AEC_REFERENCE_STARVED = 0;
inline constexpr std::uint8_t DEGRADED_REASON_CHANNEL_MODE_UNAVAILABLE = 1;

extern std::atomic<bool> MIC_DEGRADED;
extern std::atomic<bool> SPK_DEGRADED;
extern std::atomic<std::uint8_t> MIC_DEGRADED_REASON;
extern std::atomic<std::uint8_t> SPK_DEGRADED_REASON;

// "aec_reference_starved", "channel_mode_unavailable"; nothing for an unknown code.
std::optional<std::string_view> degraded_reason_name(std::uint8_t reason);

// Stores the reason and then raises the flag (release), unless the flag is already raised: the first reason
// stays. Answers whether this call raised it.
bool raise_degraded(std::atomic<bool>& flag, std::atomic<std::uint8_t>& reason_slot, std::uint8_t reason);

// Lowers both flags and puts both reasons back to 0: the worker's per-session reset before a recording.
void reset_speaker_degraded();

}  // namespace corvane::audio::common
