// The two word-timestamp counters of the transcription path, written as log records (nothing leaves the
// machine; neither can fail). The Whisper callers pass WHISPER_* and the remote provider OPENAI_COMPATIBLE_*.
//   emit_total     debug:   "word_timestamps transcription counted counter=… provider=… word_count=N"
//   emit_degraded  warning: "word_timestamps degraded to None: <reason> counter=… provider=…"
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::speech::telemetry {

inline constexpr std::string_view WHISPER_TOTAL_COUNTER = "transcription.word_timestamps.total_count.whisper";
inline constexpr std::string_view WHISPER_DEGRADED_COUNTER = "transcription.word_timestamps.degraded_count.whisper";
inline constexpr std::string_view WHISPER_PROVIDER = "whisper";
inline constexpr std::string_view OPENAI_COMPATIBLE_TOTAL_COUNTER =
    "transcription.word_timestamps.total_count.openai_compatible";
inline constexpr std::string_view OPENAI_COMPATIBLE_DEGRADED_COUNTER =
    "transcription.word_timestamps.degraded_count.openai_compatible";
inline constexpr std::string_view OPENAI_COMPATIBLE_PROVIDER = "openai_compatible";

void emit_total(std::string_view counter, std::string_view provider, std::uint64_t word_count);
void emit_degraded(std::string_view counter, std::string_view provider, std::string_view reason);

}  // namespace corvane::speech::telemetry
