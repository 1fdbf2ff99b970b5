#include "util/usage_properties.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvane::util
