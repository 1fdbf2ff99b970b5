/*
 * Writes each counter event as a single log record. No running sum is kept, so a total has to be
 * worked out from the records, and the counter and provider names pass through unchecked.
 */
#include "speech/telemetry.h"

#include "util/log.h"

namespace corvane::speech::telemetry {

namespace {
constexpr std::string_view kLogTarget = "corvane::audio::transcription::telemetry";
}  // namespace

void emit_total(std::string_view counter, std::string_view provider, std::uint64_t word_count) {
  CZ_DEBUG("word_timestamps transcription counted counter={} provider={} word_count={}", counter, provider,
           word_count);
}

void emit_degraded(std::string_view counter, std::string_view provider, std::string_view reason) {
  CZ_WARN("word_timestamps degraded to None: {} counter={} provider={}", reason, counter, provider);
}

}  // namespace corvane::speech::telemetry
