#include "util/usage_properties.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "util/time_format.h"

namespace corvane::util {
namespace {

// The timestamp is the current UTC time in RFC 3339 with +00:00; the other values as given.
void expect_now(const UsageProperties& properties) {
  const auto& stamp = properties.at("timestamp");
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  auto parsed = parse_rfc3339(stamp);
  ASSERT_TRUE(parsed) << stamp;
  EXPECT_LT(std::chrono::abs(now_utc() - *parsed), std::chrono::minutes(1));
}

TEST(UsageProperties, SummarySets) {
  EXPECT_EQ(summary_result_properties("failed", "openai"),
            (UsageProperties{{"outcome", "failed"}, {"model_provider", "openai"}}));

  auto failed = summary_failed_properties("ollama", "llama3", "provider_5xx");
  expect_now(failed);
  failed.erase("timestamp");
  EXPECT_EQ(failed, (UsageProperties{{"model_provider", "ollama"}, {"model_name", "llama3"},
                                     {"failure_reason", "provider_5xx"}}));

  auto chunked = summary_chunked_properties("openai", "gpt-4o", 4, 1, 18446744073709551615ULL);
  expect_now(chunked);
  chunked.erase("timestamp");
  EXPECT_EQ(chunked, (UsageProperties{{"model_provider", "openai"}, {"model_name", "gpt-4o"}, {"chunk_count", "4"},
                                      {"dropped_chunks", "1"}, {"est_total_tokens", "18446744073709551615"}}));

  auto truncated = summary_truncated_properties("openai", "gpt-4o", 900, 0, 4096, false);
  expect_now(truncated);
  truncated.erase("timestamp");
  EXPECT_EQ(truncated, (UsageProperties{{"model_provider", "openai"}, {"model_name", "gpt-4o"},
                                        {"est_transcript_tokens", "900"}, {"num_ctx_sent", "0"},
                                        {"output_budget", "4096"}, {"chunked", "false"}}));
  EXPECT_EQ(summary_truncated_properties("p", "m", 1, 2, 3, true).at("chunked"), "true");
}

TEST(UsageProperties, CountBucketsAtTheirEdges) {
  const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> small = {
      {std::nullopt, "unknown"}, {0, "0"}, {1, "1"}, {2, "2"}, {3, "3-4"}, {4, "3-4"}, {5, "5-8"}, {8, "5-8"},
      {9, "9+"}, {12, "9+"}};
  for (const auto& [count, bucket] : small) EXPECT_EQ(small_count_bucket(count), bucket);
  const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> large = {
      {std::nullopt, "unknown"}, {0, "0"},        {1, "1-10"},    {10, "1-10"}, {11, "11-50"},
      {50, "11-50"},             {51, "51-200"}, {200, "51-200"}, {201, "201+"}};
  for (const auto& [count, bucket] : large) EXPECT_EQ(large_count_bucket(count), bucket);
}

TEST(UsageProperties, DiarizationSessionEnd) {
  auto underproduced = diarization_session_finished_properties(
      {"import", "rerun", "success", "completed", 5, 6, 120});
  EXPECT_EQ(underproduced, (UsageProperties{{"feature_area", "speaker_diarization"},
                                            {"lifecycle_stage", "execution"},
                                            {"source", "import"},
                                            {"attempt", "rerun"},
                                            {"status", "success"},
                                            {"reason", "completed"},
                                            {"speaker_count_bucket", "5-8"},
                                            {"requested_speaker_count_bucket", "5-8"},
                                            {"requested_speaker_count_underproduced", "true"},
                                            {"assigned_segment_count_bucket", "51-200"}}));
  EXPECT_EQ(diarization_session_finished_properties({"recording", "initial", "success", "completed", 6, 6, 0})
                .at("requested_speaker_count_underproduced"),
            "false");
  auto unknown = diarization_session_finished_properties({"recording", "initial", "failed", "diarization_failed",
                                                          std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(unknown.at("requested_speaker_count_underproduced"), "unknown");
  EXPECT_EQ(unknown.at("requested_speaker_count_bucket"), "unknown");
  EXPECT_EQ(unknown.at("speaker_count_bucket"), "unknown");
  EXPECT_EQ(unknown.at("assigned_segment_count_bucket"), "unknown");
}

}  // namespace
}  // namespace corvane::util
