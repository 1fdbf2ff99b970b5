/*
 * Checks the property sets built for usage events: which keys each one holds, how values are
 * written, and how values that could identify someone are reduced to fixed words or count buckets.
 * Sets that carry a timestamp are first passed to expect_now, then the timestamp is erased so the
 * rest can be compared exactly, which also catches an extra key. The diarization tests add an
 * attempt object with state, whose finish can be claimed once.
 */
#include "util/usage_properties.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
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
  // A failed assertion leaves this helper but not the calling test, which goes on with its own
  // checks.
  ASSERT_TRUE(parsed) << stamp;
  // The difference is taken as an absolute value, so a clock read slightly before or after the
  // stamp passes alike.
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

  // The last argument is the largest 64-bit unsigned value; a detour through a signed or floating
  // type would change its digits.
  auto chunked = summary_chunked_properties("openai", "gpt-4o", 4, 1, 18446744073709551615ULL);
  expect_now(chunked);
  chunked.erase("timestamp");
  EXPECT_EQ(chunked, (UsageProperties{{"model_provider", "openai"}, {"model_name", "gpt-4o"}, {"chunk_count", "4"},
                                      {"dropped_chunks", "1"}, {"est_total_tokens", "18446744073709551615"}}));

  // A zero is a real value here and is written as "0", not left out.
  auto truncated = summary_truncated_properties("openai", "gpt-4o", 900, 0, 4096, false);
  expect_now(truncated);
  truncated.erase("timestamp");
  EXPECT_EQ(truncated, (UsageProperties{{"model_provider", "openai"}, {"model_name", "gpt-4o"},
                                        {"est_transcript_tokens", "900"}, {"num_ctx_sent", "0"},
                                        {"output_budget", "4096"}, {"chunked", "false"}}));
  EXPECT_EQ(summary_truncated_properties("p", "m", 1, 2, 3, true).at("chunked"), "true");
}

TEST(UsageProperties, BoundedVersionKeepsOnlyPlainVersions) {
  // A kept version is dotted numbers, with at most one suffix after a dash.
  for (std::string_view kept : {"1.11.2", "2.0.0-beta.1", "10", "1.2-rc1"}) {
    EXPECT_EQ(bounded_version(kept), kept);
  }
  // The long entry is well formed in every part and is still refused, so the form alone isn't
  // enough. Empty text and an empty part at either end fail too.
  for (std::string_view refused : {"1..2", "v1.2", "1.2-", "1.2-rc-1", ".1", "1.", "", "1.2-rc/1",
                                   "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15"}) {
    EXPECT_EQ(bounded_version(refused), "invalid") << refused;
  }
  EXPECT_EQ(app_updated_properties("1.0.0", "~/me"),
            (UsageProperties{{"from_version", "1.0.0"}, {"to_version", "invalid"}}));
}

TEST(UsageProperties, SettingValuesThatCouldIdentifyTheUserAreRedacted) {
  // The empty value is kept as it is, in contrast to an empty version, which becomes "invalid".
  for (std::string_view kept : {"dark", "en-US", "true", "whisper-large-v3", ""}) {
    EXPECT_EQ(bounded_setting_value(kept), kept);
  }
  // Slashes, backslashes, `@` and colons mark paths, addresses and links. The last entry has none
  // of these and is caught by its long unbroken run of letters and digits.
  for (std::string_view refused : {"/home/anna/Recordings", "C:\\Users", "anna@example.com", "https://x", "a:b",
                                   "sk-abcdefghijklmnopqrstuvwxyz0123456789"}) {
    EXPECT_EQ(bounded_setting_value(refused), "redacted") << refused;
  }
  EXPECT_EQ(bounded_setting_value(std::string(64, 'a') + ""), "redacted");  // a run of 32 letters
  // Exactly 64 characters without a long run of letters or digits still pass; one more, in the
  // next check, is redacted whatever it holds.
  EXPECT_EQ(bounded_setting_value(std::string(32, '-') + std::string(32, '.')), std::string(32, '-') + std::string(32, '.'));
  EXPECT_EQ(bounded_setting_value(std::string(65, '-')), "redacted");
  // The name of the setting stays readable while its value goes through the same redaction.
  auto changed = settings_changed_properties("recordings_folder", "/home/anna");
  EXPECT_EQ(changed.at("setting_type"), "recordings_folder");
  EXPECT_EQ(changed.at("new_value"), "redacted");
  expect_now(changed);
}

TEST(UsageProperties, CountBuckets) {
  // An absent count is "unknown" and must stay apart from a known count of zero. Both edges of the
  // ranges are listed, since a shifted limit would show there first: 4 is "3-4" and 5 is "5-8".
  const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> small = {
      {std::nullopt, "unknown"}, {0, "0"}, {1, "1"}, {2, "2"}, {3, "3-4"}, {4, "3-4"}, {5, "5-8"}, {8, "5-8"},
      {9, "9+"}, {12, "9+"}};
  for (const auto& [count, text] : small) EXPECT_EQ(small_count_bucket(count), text);
  const std::vector<std::pair<std::optional<std::uint64_t>, std::string>> large = {
      {std::nullopt, "unknown"}, {0, "0"}, {1, "1-10"}, {10, "1-10"}, {11, "11-50"}, {50, "11-50"},
      {51, "51-200"}, {200, "51-200"}, {201, "201+"}};
  for (const auto& [count, text] : large) EXPECT_EQ(large_count_bucket(count), text);
}

TEST(UsageProperties, SummaryCompletedAndDailySets) {
  // The three absent values leave no key behind, not even an empty one, as the exact comparison
  // shows.
  auto bare = summary_generation_completed_properties("ollama", "llama3", false, std::nullopt, std::nullopt,
                                                      std::nullopt);
  expect_now(bare);
  bare.erase("timestamp");
  EXPECT_EQ(bare, (UsageProperties{{"model_provider", "ollama"}, {"model_name", "llama3"}, {"success", "false"}}));
  // A duration of 0 is present, so it's written; testing the number instead of its presence would
  // lose it.
  auto full = summary_generation_completed_properties("openai", "gpt", true, 0, "E1", "de");
  EXPECT_EQ(full.at("duration_seconds"), "0");
  EXPECT_EQ(full.at("error_code"), "E1");
  EXPECT_EQ(full.at("summary_language"), "de");
  EXPECT_EQ(full.at("success"), "true");

  auto daily = daily_active_user_properties();
  expect_now(daily);
  // The date is the first ten characters of the same set's timestamp, so the two can't name
  // different days around midnight.
  EXPECT_EQ(daily.at("date"), daily.at("timestamp").substr(0, 10));
}

TEST(UsageProperties, MeetingEndedWritesDurationsShortestAndTotalOnlyWhenGiven) {
  // The values are given by position, so reordering the fields would silently mix up neighbours of
  // the same type. The empty one is the total duration.
  MeetingEndedValues values{"localWhisper", "large-v3", "ollama", "llama3", std::nullopt, 3600.0, 12.75,
                            "Wired", "Bluetooth", 42, 7, false};
  auto props = meeting_ended_properties(values);
  // Eleven given values and the timestamp; the absent total adds no key, and filling it in below
  // makes thirteen.
  EXPECT_EQ(props.size(), 12u);
  EXPECT_FALSE(props.contains("total_duration_seconds"));
  // Whole seconds carry no ".0", while 12.75 keeps its decimals.
  EXPECT_EQ(props.at("active_duration_seconds"), "3600");
  EXPECT_EQ(props.at("pause_duration_seconds"), "12.75");
  EXPECT_EQ(props.at("had_fatal_error"), "false");
  EXPECT_EQ(props.at("chunks_processed"), "42");
  EXPECT_EQ(props.at("transcript_segments_count"), "7");
  EXPECT_EQ(props.at("microphone_device_type"), "Wired");
  expect_now(props);
  values.total_duration_seconds = 90.5;
  props = meeting_ended_properties(values);
  EXPECT_EQ(props.size(), 13u);
  EXPECT_EQ(props.at("total_duration_seconds"), "90.5");
}

TEST(UsageProperties, AccelerationClassifiesTheGpuErrorWithoutSendingIt) {
  // Matching finds phrases inside a longer text and ignores case, as "Device Lost" shows. A text
  // with no known phrase, such as "-38", falls to the general code, so the raw text never becomes
  // the value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"failed to allocate buffer", "out_of_memory"},
      {"CUDA error: out of memory", "out_of_memory"},
      {"no room left", "out_of_memory"},
      {"Device Lost", "device_lost"},
      {"no usable adapter", "no_device"},
      {"backend not found", "no_device"},
      {"operation not supported", "unsupported"},
      {"-38", "gpu_init_failed"},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(gpu_error_code(text), code) << text;

  // The GPU wasn't used and an error text is present, so the backend is reported as "cpu" despite
  // "cuda" in the facts, and the error appears as its code.
  AccelerationFacts fallback{"cuda", "discrete", "high", false, "Device Lost", "base"};
  EXPECT_EQ(acceleration_properties(fallback),
            (UsageProperties{{"feature_area", "whisper_acceleration"}, {"backend", "cpu"}, {"gpu_class", "discrete"},
                             {"status", "cpu_fallback"}, {"perf_tier", "high"}, {"model", "base"},
                             {"error_code", "device_lost"}}));
  AccelerationFacts gpu{"unknown", "unknown", "ultra", true, std::nullopt, "custom"};
  EXPECT_EQ(acceleration_properties(gpu).at("backend"), "unknown");
  EXPECT_EQ(acceleration_properties(gpu).at("status"), "gpu");
  // Unused GPU and no error text: the status is "cpu_only", not a fallback, and the error key is
  // missing.
  AccelerationFacts cpu{"metal", "integrated", "low", false, std::nullopt, "tiny"};
  EXPECT_EQ(acceleration_properties(cpu).at("status"), "cpu_only");
  EXPECT_FALSE(acceleration_properties(cpu).contains("error_code"));
}

TEST(UsageProperties, DiarizationAttemptReportsOnceWithBuckets) {
  DiarizationAnalyticsAttempt attempt;
  // Six requested and five found fall in the same bucket, "5-8", yet the underproduced flag is
  // "true": it's worked out from the exact counts before they're bucketed.
  attempt.requested_speaker_count = 6;
  attempt.source = DiarizationSource::Import;
  attempt.attempt = DiarizationAttemptKind::Rerun;
  DiarizationTerminalOutcome outcome{5, 0, DiarizationStatus::Degraded, DiarizationReason::PartialEmbeddingLoss};
  auto first = attempt.claim_finish(outcome);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (UsageProperties{{"feature_area", "speaker_diarization"}, {"lifecycle_stage", "execution"},
                                     {"source", "import"}, {"attempt", "rerun"}, {"status", "degraded"},
                                     {"reason", "partial_embedding_loss"}, {"speaker_count_bucket", "5-8"},
                                     {"requested_speaker_count_bucket", "5-8"},
                                     {"requested_speaker_count_underproduced", "true"},
                                     {"assigned_segment_count_bucket", "0"}}));
  // The first claim used the attempt up, so the same outcome now gives nothing.
  EXPECT_FALSE(attempt.claim_finish(outcome));

  DiarizationAnalyticsAttempt exact;
  exact.requested_speaker_count = 6;
  EXPECT_EQ(exact.claim_finish({6, 3, DiarizationStatus::Success, DiarizationReason::Completed})
                ->at("requested_speaker_count_underproduced"),
            "false");
  DiarizationAnalyticsAttempt unrequested;
  // With no requested count there's nothing to compare against, so the flag is "unknown", not
  // "false". The absent segment count is "unknown" as well, unlike the zero above.
  auto open = *unrequested.claim_finish({12, std::nullopt, DiarizationStatus::Timeout, DiarizationReason::Timeout});
  EXPECT_EQ(open.at("requested_speaker_count_underproduced"), "unknown");
  EXPECT_EQ(open.at("requested_speaker_count_bucket"), "unknown");
  EXPECT_EQ(open.at("speaker_count_bucket"), "9+");
  EXPECT_EQ(open.at("assigned_segment_count_bucket"), "unknown");

  // Two threads racing to the end report once.
  DiarizationAnalyticsAttempt raced;
  std::atomic<int> claimed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // Threads that lose the race get an empty result and add nothing, so the total equals the
      // number of reports that would be sent.
      if (raced.claim_finish({1, 1, DiarizationStatus::Success, DiarizationReason::Completed})) ++claimed;
    });
  }
  // All threads must be finished before the count is read, or a late claim could be missed.
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed.load(), 1);
}

TEST(UsageProperties, DiarizationSummaryBodyAndEditsReset) {
  DiarizationTerminalOutcome outcome{3, 120, DiarizationStatus::Success, DiarizationReason::Completed};
  // The body holds buckets in place of the exact counts: 3 becomes "3-4" and 120 becomes "51-200".
  // The comparison is on text, so the key order matters.
  EXPECT_EQ(outcome.summary().body(),
            R"({"status":"success","reason":"completed","speakerCountBucket":"3-4","assignedSegmentCountBucket":"51-200"})");
  // No edits reset means no event at all, not an event with a zero bucket.
  EXPECT_FALSE(speaker_edits_reset_properties(0));
  EXPECT_EQ(speaker_edits_reset_properties(1)->at("reset_assignment_count_bucket"), "1-10");
  EXPECT_EQ(*speaker_edits_reset_properties(201),
            (UsageProperties{{"feature_area", "speaker_diarization"}, {"lifecycle_stage", "correction"},
                             {"source", "retranscription"}, {"reset_assignment_count_bucket", "201+"}}));
}

}  // namespace
}  // namespace corvane::util
