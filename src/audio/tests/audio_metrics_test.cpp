/*
 * Checks how audio metrics are batched into summaries on a background executor. Records sent to
 * the batcher come out as a summary once a batch is full, when the timeout passes or when it is
 * closed, so the tests poll for the results. The calculation is also checked on empty and
 * zero-rate input.
 */
#include "audio/pipeline/audio_metrics.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/runtime.h"

namespace corvane::audio::pipeline {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls until `done` holds, for at most two seconds.
template <class Pred>
bool eventually(Pred done) {
  // 400 waits of 5 ms make the two seconds; one last check follows the final wait.
  for (int i = 0; i < 400; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

AudioMetric metric(std::uint64_t id, Clock::time_point at) {
  std::vector<float> samples(160, 0.5f);
  return make_audio_metric(id, samples, 16000, at);
}

TEST(AudioMetricsBatcher, FullBatchesAtOnceTheRestAfterTheTimeout) {
  shell::Runtime runtime(2, 1);
  AudioMetricsBatcher batcher(runtime.executor(), 50, 50ms);
  auto start = Clock::now();
  for (std::uint64_t i = 0; i < 120; ++i) ASSERT_TRUE(batcher.send(metric(i, start + std::chrono::milliseconds(i))));
  ASSERT_TRUE(eventually([&] { return batcher.summaries().size() >= 2; }));
  ASSERT_TRUE(eventually([&] { return batcher.summaries().size() == 3; }));
  auto s = batcher.summaries();
  EXPECT_EQ(s[0].count, 50u);
  EXPECT_EQ(s[1].count, 50u);
  EXPECT_EQ(s[2].count, 20u);
  EXPECT_EQ(s[0].total_samples, 50u * 160);
  EXPECT_DOUBLE_EQ(s[0].total_duration_ms, 500.0);
  EXPECT_FLOAT_EQ(s[0].mean_level, 0.5f);
  // Records are 1 ms apart, so 50 of them span 49 ms. Each holds 160 samples at 16 kHz, or 10 ms,
  // which gives 500 ms of audio.
  EXPECT_EQ(s[0].window, 49ms);
  EXPECT_DOUBLE_EQ(s[0].chunks_per_second, 50.0 / 0.049);
}

TEST(AudioMetricsBatcher, ClosingSummarisesTheRestAtOnce) {
  shell::Runtime runtime(2, 1);
  // With a timeout of an hour, only close() can release the last 20 records.
  AudioMetricsBatcher batcher(runtime.executor(), 50, std::chrono::hours(1));
  auto at = Clock::now();
  for (std::uint64_t i = 0; i < 120; ++i) batcher.send(metric(i, at));
  ASSERT_TRUE(eventually([&] { return batcher.summaries().size() == 2; }));
  batcher.close();
  EXPECT_FALSE(batcher.send(metric(999, at)));
  ASSERT_TRUE(eventually([&] { return batcher.summaries().size() == 3; }));
  auto s = batcher.summaries();
  EXPECT_EQ(s[2].count, 20u);
  EXPECT_EQ(s[0].chunks_per_second, 0.0);  // every record at the same instant
}

TEST(AudioMetrics, SummaryOfNothingIsZero) {
  auto s = summarize_audio_metrics({});
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(s.chunks_per_second, 0.0);
  EXPECT_EQ(make_audio_metric(1, std::vector<float>(10, 1.0f), 0).duration_ms, 0.0);
}

}  // namespace
}  // namespace corvane::audio::pipeline
