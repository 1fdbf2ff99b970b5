// The property sets that usage events carry. Each builder copies its text arguments unchanged, writes numbers as
// unsigned decimal text and flags as "true" or "false", and stamps "timestamp" with the current UTC time in
// RFC 3339 form (offset +00:00, a fraction only when it is not zero). Pure apart from reading the clock: no
// state, no lock, no failure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::util {

using UsageProperties = std::map<std::string, std::string>;

// "outcome" ("completed" or "failed"), "model_provider".
UsageProperties summary_result_properties(std::string_view outcome, std::string_view provider);
// "model_provider", "model_name", "failure_reason", "timestamp".
UsageProperties summary_failed_properties(std::string_view provider, std::string_view model,
                                          std::string_view failure_reason);
// "model_provider", "model_name", "chunk_count", "dropped_chunks", "est_total_tokens", "timestamp".
UsageProperties summary_chunked_properties(std::string_view provider, std::string_view model,
                                           std::uint64_t chunk_count, std::uint64_t dropped_chunks,
                                           std::uint64_t est_total_tokens);
// "model_provider", "model_name", "est_transcript_tokens", "num_ctx_sent", "output_budget", "chunked",
// "timestamp".
UsageProperties summary_truncated_properties(std::string_view provider, std::string_view model,
                                             std::uint64_t est_transcript_tokens, std::uint64_t num_ctx_sent,
                                             std::uint64_t output_budget, bool chunked);

// Count buckets that keep counts coarse. Small (speakers): none "unknown", 0, 1, 2, "3-4", "5-8", "9+". Large
// (segments, assignments): none "unknown", "0", "1-10", "11-50", "51-200", "201+".
std::string small_count_bucket(std::optional<std::uint64_t> count);
std::string large_count_bucket(std::optional<std::uint64_t> count);

// One diarization attempt's end, as "speaker_diarization_session_finished" carries it: the texts of its source,
// attempt kind, status and reason, and its counts as buckets.
struct DiarizationSessionEnd {
  std::string_view source;
  std::string_view attempt;
  std::string_view status;
  std::string_view reason;
  std::optional<std::uint64_t> speaker_count;
  std::optional<std::uint64_t> requested_speaker_count;
  std::optional<std::uint64_t> assigned_segment_count;
};
// "feature_area" "speaker_diarization", "lifecycle_stage" "execution", "source", "attempt", "status", "reason",
// "speaker_count_bucket", "requested_speaker_count_bucket", "requested_speaker_count_underproduced" ("true" when
// fewer speakers were found than requested, "false", or "unknown" without both counts),
// "assigned_segment_count_bucket". No timestamp.
UsageProperties diarization_session_finished_properties(const DiarizationSessionEnd& end);

}  // namespace corvane::util
