/*
 * Checks the window planning, then runs the whole engine on small test models over a minute of two
 * alternating tones, through the chunk pipeline, the per-signal one or both. The suite renders
 * turns and audio once and shares them; tests that alter the audio work on a copy. Recorded,
 * PrintCapture and LogCapture take a run's progress, printed lines and warnings, and yes_times
 * stops a run at a chosen check. Thread counts before and after show that stopped and failed runs
 * leave no worker behind.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "diarize_core/batch_plan.h"
#include "diarize_core/segmentor_diarizer.h"
#include "fixture_support.h"
#include "tone_support.h"
#include "util/testing/log_capture.h"

namespace corvane::diarize_core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::alternating_turns;
using testing::E2eModels;
using testing::e2e_engine;
using testing::expect_turns;
using testing::render_turns;

// Linux lists one directory for each thread of the process here, the calling thread included.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The thread count once the threads a run joined are gone. A joined thread can stay listed under /proc/self/task
// for a moment after its join returned (the kernel wakes the joiner before it has finished the thread's exit),
// longer on a loaded machine; a thread the run left running stays listed and fails the comparison.
std::size_t settled_thread_count(std::size_t expected) {
  std::size_t n = thread_count();
  // Waits at most 400 * 5 ms = 2 s, and ends at once when the count is already down.
  for (int i = 0; i < 400 && n > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = thread_count();
  }
  return n;
}

// What a run reported: progress lines with the thread they came on.
struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<unsigned, std::string>> progress;
  std::vector<std::thread::id> progress_threads;

  ProgressCallback callback() {
    // Captures this, so the object must outlive the run. The text is copied because the view need
    // only be valid during the call.
    return [this](unsigned percent, std::string_view text) {
      std::lock_guard lock(mutex);
      progress.emplace_back(percent, std::string(text));
      progress_threads.push_back(std::this_thread::get_id());
    };
  }
};

// A keep-going check that answers yes `yes` times, then no.
KeepGoing yes_times(std::shared_ptr<std::atomic<int>> calls, int yes) {
  // fetch_add answers the count before this call: with yes = 2 the first two calls pass and the
  // third stops. The counter is atomic and shared because std::function copies the check and more
  // than one thread may ask it.
  return [calls, yes] { return calls->fetch_add(1) < yes; };
}

// An empty backbone name selects the per-signal pipeline.
const E2eModels PER_SIGNAL{.backbone = ""};

// Chunks are 480000 samples (30 s) starting every 336000 (21 s), so neighbours share 9 s. A chunk
// that reaches the end is the last one: 480000 samples need no second chunk, although 336000 lies
// inside them.
TEST(BatchPlan, ChunksAndWindows) {
  EXPECT_TRUE(chunk_plan(0).empty());
  EXPECT_THAT(chunk_plan(1), ElementsAre(ChunkSpan{0, 1}));
  EXPECT_THAT(chunk_plan(480000), ElementsAre(ChunkSpan{0, 480000}));
  EXPECT_THAT(chunk_plan(480001), ElementsAre(ChunkSpan{0, 480000}, ChunkSpan{336000, 480001}));
  EXPECT_THAT(chunk_plan(960000),
              ElementsAre(ChunkSpan{0, 480000}, ChunkSpan{336000, 816000}, ChunkSpan{672000, 960000}));
  EXPECT_TRUE(signal_window_starts(0, 16000).empty());
  EXPECT_THAT(signal_window_starts(1, 16000), ElementsAre(0u));
  EXPECT_THAT(signal_window_starts(159999, 16000), ElementsAre(0u));
  // The windows that fit, then one partial window while its start is inside.
  EXPECT_THAT(signal_window_starts(160000, 16000), ElementsAre(0u, 16000u));
  EXPECT_THAT(signal_window_starts(176000, 16000), ElementsAre(0u, 16000u, 32000u));
  // With a step longer than the window, the next start, 200000, is already past the end.
  EXPECT_THAT(signal_window_starts(160000, 200000), ElementsAre(0u));
}

class BatchRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    turns_ = new std::vector<testing::Turn>(alternating_turns(60.0));
    audio_ = new std::vector<float>(render_turns(*turns_, 60.0));
  }
  static void TearDownTestSuite() {
    delete turns_;
    delete audio_;
  }
  static const std::vector<testing::Turn>& turns() { return *turns_; }
  static const std::vector<float>& audio() { return *audio_; }

 private:
  inline static std::vector<testing::Turn>* turns_ = nullptr;
  inline static std::vector<float>* audio_ = nullptr;
};

// Empty input has to return before any progress or printed line, in both pipelines, and the result
// is a success, not an error.
TEST_F(BatchRunTest, NoSamplesGiveAnEmptyResultWithoutCallbacksOrThreads) {
  for (const E2eModels& models : {E2eModels{}, PER_SIGNAL}) {
    auto engine = e2e_engine(models);
    testing::PrintCapture prints;
    Recorded recorded;
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto result = engine.process_cancellable({}, recorded.callback(), yes_times(calls, 100));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_TRUE(result->segments.empty());
    EXPECT_EQ(result->duration, 0.0);
    EXPECT_EQ(result->total_embeddings, 0u);
    EXPECT_TRUE(recorded.progress.empty());
    EXPECT_EQ(*calls, 1);  // only the entry check
    EXPECT_TRUE(prints.take().empty());
  }
}

TEST_F(BatchRunTest, TwoTonesAreTwoSpeakersWithTheirTurnsInTheChunkPipeline) {
  struct Case {
    unsigned seg_workers, embed_workers;
  };
  // The number of workers may change the order of the work but not the turns, so all three layouts
  // face the same expectation.
  for (const Case c : {Case{1, 1}, Case{4, 1}, Case{4, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.seg_workers << " seg, " << c.embed_workers << " embed workers");
    auto engine = e2e_engine({}, c.seg_workers, c.embed_workers);
    testing::PrintCapture prints;
    Recorded recorded;
    auto result = engine.process_cancellable(audio(), recorded.callback(), {});
    ASSERT_TRUE(result) << result.error().chain();
    expect_turns(*result, turns(), 0.1);
    EXPECT_EQ(result->duration, 60.0);
    EXPECT_EQ(result->rejected_embeddings, 0u);
    const auto lines = prints.take();
    // 60 s is 960000 samples, which the chunk plan splits into three.
    EXPECT_THAT(lines, ::testing::Contains(fmt::format("[segmentor] 30s chunk mode: 3 chunks (60s audio), {} seg "
                                                       "workers, {} embed workers",
                                                       c.seg_workers, c.embed_workers)));
  }
}

TEST_F(BatchRunTest, TwoTonesAreTwoSpeakersWithTheirTurnsInThePerSignalPipeline) {
  auto engine = e2e_engine(PER_SIGNAL);
  auto result = engine.process_cancellable(audio(), {}, {});
  ASSERT_TRUE(result) << result.error().chain();
  expect_turns(*result, turns(), 0.1, true);
  EXPECT_EQ(result->duration, 60.0);
  EXPECT_GT(result->total_embeddings, 0u);
}

// Three chunks give 1 + k * 64 / 3 in whole numbers: 22, 43 and 65. The texts stay in order even
// with two embedding workers, since they count finished chunks and not chunk indices.
TEST_F(BatchRunTest, ProgressRunsOnTheCallingThreadChunkByChunk) {
  auto engine = e2e_engine({}, 2, 2);
  Recorded recorded;
  auto result = engine.process_cancellable(audio(), recorded.callback(), [] { return true; });
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_THAT(recorded.progress,
              ElementsAre(std::pair<unsigned, std::string>{1, "Running neural segmentation..."},
                          std::pair<unsigned, std::string>{22, "Processed 1/3 chunks"},
                          std::pair<unsigned, std::string>{43, "Processed 2/3 chunks"},
                          std::pair<unsigned, std::string>{65, "Processed 3/3 chunks"},
                          std::pair<unsigned, std::string>{70, "PLDA + VBx clustering..."},
                          std::pair<unsigned, std::string>{85, "Building timeline..."},
                          std::pair<unsigned, std::string>{100, "Diarization complete"}));
  for (auto id : recorded.progress_threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// 60 s holds 51 full windows at a 1 s step and one partial window. The percentages are 1 + 20 * 64
// / 52 = 25, 1 + 40 * 64 / 52 = 50 and, for the last, 65.
TEST_F(BatchRunTest, PerSignalProgressEveryTwentyWindowsAndTheLast) {
  auto engine = e2e_engine(PER_SIGNAL);
  Recorded recorded;
  ASSERT_TRUE(engine.process_cancellable(audio(), recorded.callback(), {}));
  std::vector<unsigned> percents;
  for (auto& [p, text] : recorded.progress) percents.push_back(p);
  // 52 windows (0 … 51 s): 20, 40, 52.
  EXPECT_THAT(percents, ElementsAre(1, 25, 50, 65, 70, 85, 100));
  EXPECT_EQ(recorded.progress[1].second, "Seg+embed 20/52 chunks");
  EXPECT_EQ(recorded.progress[3].second, "Seg+embed 52/52 chunks");
}

// Stops the run at different depths by the number of checks answered yes. Each number must stay
// below the checks a full run makes, or the run would finish and ASSERT_FALSE would fail.
TEST_F(BatchRunTest, StoppingEndsEveryThreadAndTheEngineRunsAgain) {
  for (const E2eModels& models : {E2eModels{}, PER_SIGNAL}) {
    auto engine = e2e_engine(models, 2, 2);
    // Taken after the engine is built, so any threads its sessions own belong to the baseline.
    const std::size_t threads_before = thread_count();
    for (int yes : {0, 1, 2, 3, 5, 8, 13, 30}) {
      SCOPED_TRACE(::testing::Message() << (models.backbone.empty() ? "per-signal" : "chunks") << ", no after "
                                        << yes);
      Recorded recorded;
      auto calls = std::make_shared<std::atomic<int>>(0);
      auto result = engine.process_cancellable(audio(), recorded.callback(), yes_times(calls, yes));
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is_cancelled()) << result.error().chain();
      EXPECT_EQ(settled_thread_count(threads_before), threads_before);
      if (yes == 0) {
        EXPECT_TRUE(recorded.progress.empty());
      }
    }
    // A cancelled run must leave nothing behind in the engine that spoils a later full run.
    auto again = engine.process_cancellable(audio(), {}, {});
    ASSERT_TRUE(again) << again.error().chain();
    EXPECT_EQ(again->speaker_count, 2u);
  }
}

// The answer turns to no only when 100 is reported, so every earlier check passes and the one
// after it has to discard the finished result. The flag is atomic because the producer thread
// reads it too.
TEST_F(BatchRunTest, PerSignalStopAfterTheTimelineCancelsTheFinishedRun) {
  auto engine = e2e_engine(PER_SIGNAL);
  std::atomic<bool> complete{false};
  auto result = engine.process_cancellable(
      audio(), [&](unsigned percent, std::string_view) { complete = complete || percent == 100; },
      [&] { return !complete.load(); });
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_TRUE(complete);
}

// The other two chunks are enough to find both speakers, so the run succeeds with one warning.
// Chunk 0 ends at 30 s and chunk 2 starts at 42 s, so neither sees the click.
TEST_F(BatchRunTest, OneFailingChunkIsLoggedAndSkipped) {
  auto engine = e2e_engine({.backbone = "e2e_backbone_click.onnx"});
  std::vector<float> samples = audio();
  testing::add_click(samples, 35.5);  // only chunk 1 ([21 s, 51 s)) holds it
  util::testing::LogCapture logs;
  Recorded recorded;
  auto result = engine.process_cancellable(samples, recorded.callback(), {});
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(result->speaker_count, 2u);
  const auto warnings = logs.messages(util::LogLevel::Warn, SEGMENTOR_LOG_TARGET);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], ::testing::StartsWith("[segmentor] embed_30s_chunk error (chunk 1): "));
  // A failed chunk still counts as processed, so progress reaches 65.
  EXPECT_EQ(recorded.progress[3], (std::pair<unsigned, std::string>{65, "Processed 3/3 chunks"}));
}

// The clicks at 5.5, 35.5 and 59.5 s each lie in one chunk alone: 0 (0 to 30 s), 1 (21 to 51 s)
// and 2 (42 to 60 s). With two embedding workers another chunk may fail first, but the error
// returned is chunk 0's.
TEST_F(BatchRunTest, EveryChunkFailingFailsTheRunWithTheFirstChunksError) {
  auto engine = e2e_engine({.backbone = "e2e_backbone_click.onnx"}, 2, 2);
  std::vector<float> samples = audio();
  for (double at : {5.5, 35.5, 59.5}) testing::add_click(samples, at);
  util::testing::LogCapture logs;
  auto result = engine.process_cancellable(samples, {}, {});
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().is_cancelled());
  const auto warnings = logs.messages(util::LogLevel::Warn, SEGMENTOR_LOG_TARGET);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_THAT(warnings, ::testing::Contains("[segmentor] embed_30s_chunk error (chunk 0): " + result.error().chain()));
}

// Unlike a single chunk's embedding error, a segmentation error is not skipped: it fails the run
// in both pipelines, and its text must mention waveform.
TEST_F(BatchRunTest, ASegmentationErrorFailsTheRunOnceEveryWorkerEnded) {
  for (const E2eModels& models : {E2eModels{.seg = "seg_renamed.onnx"}, E2eModels{.seg = "seg_renamed.onnx",
                                                                                  .backbone = ""}}) {
    auto engine = e2e_engine(models, 3, 2);
    const std::size_t threads_before = thread_count();
    auto result = engine.process_cancellable(audio(), {}, {});
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().is_cancelled());
    EXPECT_THAT(result.error().chain(), HasSubstr("waveform"));
    EXPECT_EQ(settled_thread_count(threads_before), threads_before);
  }
}

// Rejecting all embeddings is an error, while silence, which yields none, is a success with no
// speakers.
TEST_F(BatchRunTest, PerSignalNonFiniteEmbeddingsAndSilence) {
  auto nan_engine = e2e_engine({.backbone = "", .embedding = "e2e_embedding_nan.onnx"});
  util::testing::LogCapture logs;
  auto all_nan = nan_engine.process_cancellable(audio(), {}, {});
  ASSERT_FALSE(all_nan);
  EXPECT_THAT(all_nan.error().message(),
              ::testing::MatchesRegex("all [0-9]+ speaker embeddings are non-finite; aborting diarization "
                                      "\\(corrupt embedding model output\\)"));

  const std::vector<float> silence(16000 * 25, 0.0f);
  for (const E2eModels& models : {E2eModels{}, PER_SIGNAL}) {
    auto engine = e2e_engine(models);
    auto result = engine.process_cancellable(silence, {}, {});
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_TRUE(result->segments.empty());
    EXPECT_EQ(result->speaker_count, 0u);
    EXPECT_EQ(result->duration, 25.0);
  }
}

// 0.00005 s * 16000 = 0.8 samples, which truncates to a step of 0. Windows could never advance by
// that, so the run is refused before any progress.
TEST_F(BatchRunTest, APerSignalStepUnderOneSampleFailsAtOnce) {
  auto engine = e2e_engine(PER_SIGNAL);
  engine.stride_secs = 0.00005;
  Recorded recorded;
  auto result = engine.process_cancellable(audio(), recorded.callback(), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "stride_secs 5e-05 gives a window step under one sample");
  EXPECT_TRUE(recorded.progress.empty());
}

}  // namespace
}  // namespace corvane::diarize_core
