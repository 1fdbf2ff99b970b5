#include "util/usage_properties.h"

#include "util/time_format.h"

namespace corvane::util {
namespace {

std::string timestamp_now() { return rfc3339(now_utc(), FractionDigits::Auto); }

}  // namespace

UsageProperties summary_result_properties(std::string_view outcome, std::string_view provider) {
  return {{"outcome", std::string(outcome)}, {"model_provider", std::string(provider)}};
}

UsageProperties summary_failed_properties(std::string_view provider, std::string_view model,
                                          std::string_view failure_reason) {
  return {{"model_provider", std::string(provider)},
          {"model_name", std::string(model)},
          {"failure_reason", std::string(failure_reason)},
          {"timestamp", timestamp_now()}};
}

UsageProperties summary_chunked_properties(std::string_view provider, std::string_view model,
                                           std::uint64_t chunk_count, std::uint64_t dropped_chunks,
                                           std::uint64_t est_total_tokens) {
  return {{"model_provider", std::string(provider)},
          {"model_name", std::string(model)},
          {"chunk_count", std::to_string(chunk_count)},
          {"dropped_chunks", std::to_string(dropped_chunks)},
          {"est_total_tokens", std::to_string(est_total_tokens)},
          {"timestamp", timestamp_now()}};
}

UsageProperties summary_truncated_properties(std::string_view provider, std::string_view model,
                                             std::uint64_t est_transcript_tokens, std::uint64_t num_ctx_sent,
                                             std::uint64_t output_budget, bool chunked) {
  return {{"model_provider", std::string(provider)},
          {"model_name", std::string(model)},
          {"est_transcript_tokens", std::to_string(est_transcript_tokens)},
          {"num_ctx_sent", std::to_string(num_ctx_sent)},
          {"output_budget", std::to_string(output_budget)},
          {"chunked", chunked ? "true" : "false"},
          {"timestamp", timestamp_now()}};
}

std::string small_count_bucket(std::optional<std::uint64_t> count) {
  if (!count) return "unknown";
  if (*count <= 2) return std::to_string(*count);
  if (*count <= 4) return "3-4";
  if (*count <= 8) return "5-8";
  return "9+";
}

std::string large_count_bucket(std::optional<std::uint64_t> count) {
  if (!count) return "unknown";
  if (*count == 0) return "0";
  if (*count <= 10) return "1-10";
  if (*count <= 50) return "11-50";
  if (*count <= 200) return "51-200";
  return "201+";
}

UsageProperties diarization_session_finished_properties(const DiarizationSessionEnd& end) {
  std::string underproduced = "unknown";
  if (end.speaker_count && end.requested_speaker_count) {
    underproduced = *end.speaker_count < *end.requested_speaker_count ? "true" : "false";
  }
  return {{"feature_area", "speaker_diarization"},
          {"lifecycle_stage", "execution"},
          {"source", std::string(end.source)},
          {"attempt", std::string(end.attempt)},
          {"status", std::string(end.status)},
          {"reason", std::string(end.reason)},
          {"speaker_count_bucket", small_count_bucket(end.speaker_count)},
          {"requested_speaker_count_bucket", small_count_bucket(end.requested_speaker_count)},
          {"requested_speaker_count_underproduced", std::move(underproduced)},
          {"assigned_segment_count_bucket", large_count_bucket(end.assigned_segment_count)}};
}

}  // namespace corvane::util
