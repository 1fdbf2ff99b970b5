/*
 * Drives the last stage of diarization, from a list of window embeddings to labelled segments,
 * using two synthetic speakers whose right answer is known. The fixture builds the embeddings and
 * runs finalize_speaker_embeddings while recording the reported percentages; the tests then look
 * at the segments, the counts, the log lines and the errors. Progress goes 70, 85, 100, and the
 * cancellation tests depend on where the keep-going callback is asked between those reports.
 * Assigning embeddings to centroids is tested separately, on two-dimensional vectors.
 */
#include "diarize_core/finalize_embeddings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "diarize_core/timeline_frames.h"
#include "fixture_support.h"
#include "util/testing/log_capture.h"

namespace corvane::diarize_core {
namespace {

class FinalizeTest : public testing::PldaSpaceTest {
 protected:
  // Embeddings of two well-separated speakers in windows 0, 10, 20, … (no two windows overlap), alternating
  // between them, each active over its whole window.
  static std::vector<SpeakerEmbResult> alternating(std::size_t count, float clean_ratio = 0.5f) {
    // The fixed seed gives the same centres and noise on each call with the same count. Even
    // indices belong to one speaker and odd ones to the other, which the tests rely on.
    std::mt19937 rng(5);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> centres(2, std::vector<float>(256));
    for (auto& c : centres) {
      for (float& v : c) v = normal(rng);
    }
    std::vector<SpeakerEmbResult> out;
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<float> e = centres[i % 2];
      // The centre is scaled to ten times the noise, which keeps the two speakers far apart.
      for (float& v : e) v = 3.0f * v + 0.3f * normal(rng);
      out.push_back({.embedding = std::move(e), .activity = std::vector<float>(589, 1.0f), .global_window = 10 * i,
                     .local_speaker = 0, .clean_ratio = clean_ratio});
    }
    return out;
  }

  struct Run {
    DiarizeResult<DiarizationResult> result;
    std::vector<unsigned> percents;
  };
  static Run finalize(std::vector<SpeakerEmbResult> embeddings, double duration, KeepGoing keep_going = {}) {
    // percents has to exist before the call because the progress callback fills it by reference;
    // the result set here is just a start value.
    Run run{DiarizationResult{}, {}};
    run.result = finalize_speaker_embeddings(
        setup(), FrameVoteParams{}, std::move(embeddings),
        [&](unsigned percent, std::string_view) { run.percents.push_back(percent); }, keep_going, duration);
    return run;
  }
};

TEST_F(FinalizeTest, AnEmptyListGivesAnEmptyResultWithoutProgress) {
  int asked = 0;
  // Lets the run go on whenever it is asked, while counting the questions.
  auto run = finalize({}, 12.3456, [&] { return ++asked > 0; });
  ASSERT_TRUE(run.result);
  EXPECT_TRUE(run.result->segments.empty());
  EXPECT_TRUE(run.result->speaker_embeddings.empty());
  // The duration is rounded to milliseconds even when there is nothing to finalize.
  EXPECT_EQ(run.result->duration, 12.346);
  EXPECT_EQ(run.result->speaker_count, 0u);
  EXPECT_EQ(run.result->total_embeddings, 0u);
  EXPECT_TRUE(run.percents.empty());
  EXPECT_EQ(asked, 0);
}

TEST_F(FinalizeTest, SeparatedSpeakersInAlternatingWindowsGiveAlternatingSegments) {
  util::testing::LogCapture logs;
  // Given out of order: the finalisation sorts by window.
  auto embeddings = alternating(10);
  std::reverse(embeddings.begin(), embeddings.end());
  auto run = finalize(std::move(embeddings), 100.0);
  ASSERT_TRUE(run.result) << run.result.error().chain();
  EXPECT_EQ(run.percents, (std::vector<unsigned>{70, 85, 100}));
  EXPECT_EQ(run.result->speaker_count, 2u);
  EXPECT_EQ(run.result->speaker_embeddings.size(), 2u);
  EXPECT_EQ(run.result->duration, 100.0);
  EXPECT_EQ(run.result->total_embeddings, 10u);
  EXPECT_EQ(run.result->rejected_embeddings, 0u);
  const auto& segments = run.result->segments;
  ASSERT_EQ(segments.size(), 10u);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Which speaker gets which number is left open; just the alternation is fixed.
    EXPECT_EQ(segments[i].speaker_index, segments[i % 2].speaker_index) << i;
    // Window 10 * i starts at a whole frame, 0, 589, 1178 and so on, which is turned into seconds
    // and then rounded to milliseconds.
    EXPECT_EQ(segments[i].start, round_millis(std::floor(10.0 * i * 58.9) * TIMELINE_FRAME_SECONDS)) << i;
  }
  EXPECT_NE(segments[0].speaker_index, segments[1].speaker_index);
  EXPECT_EQ(logs.count_containing("[segmentor] Total=10, trainable(>0.19)=10"), 1u);
  EXPECT_EQ(logs.count_containing("[segmentor] Done: 2 speakers, 10 segments. Timeline: "), 1u);
}

TEST_F(FinalizeTest, NonFiniteEmbeddingsAreRejectedAndCounted) {
  util::testing::LogCapture logs;
  auto embeddings = alternating(10);
  // One NaN among the 256 values is enough to reject the whole embedding.
  for (std::size_t i : {1, 4, 7}) embeddings[i].embedding[3] = NAN;
  auto run = finalize(std::move(embeddings), 100.0);
  ASSERT_TRUE(run.result) << run.result.error().chain();
  EXPECT_EQ(run.result->rejected_embeddings, 3u);
  // The result's total still includes the rejected embeddings, whereas the log line checked below
  // counts the 7 that are left.
  EXPECT_EQ(run.result->total_embeddings, 10u);
  EXPECT_EQ(logs.messages(util::LogLevel::Warn, SEGMENTOR_LOG_TARGET),
            std::vector<std::string>{"[segmentor] rejecting 3 of 10 speaker embeddings with non-finite values "
                                     "(corrupt embedding model output)"});
  EXPECT_EQ(logs.count_containing("[segmentor] Total=7, trainable(>0.19)=7"), 1u);
  // The rejected windows have no segment.
  EXPECT_EQ(run.result->segments.size(), 7u);
}

TEST_F(FinalizeTest, AllNonFiniteFails) {
  auto embeddings = alternating(10);
  for (auto& e : embeddings) e.embedding[0] = INFINITY;
  auto run = finalize(std::move(embeddings), 100.0);
  ASSERT_FALSE(run.result);
  // A caller can tell this failure from a run that was stopped on request.
  EXPECT_FALSE(run.result.error().is_cancelled());
  EXPECT_EQ(run.result.error().message(),
            "all 10 speaker embeddings are non-finite; aborting diarization (corrupt embedding model output)");
  // The rejection comes before the first progress report.
  EXPECT_TRUE(run.percents.empty());
}

TEST_F(FinalizeTest, OnlyTheCleanEmbeddingsAreClusteredButAllAreLabelled) {
  util::testing::LogCapture logs;
  auto embeddings = alternating(10);
  // The limit is strict, so a ratio of 0.19 itself does not pass.
  embeddings[9].clean_ratio = 0.19f;  // not trainable
  auto run = finalize(std::move(embeddings), 100.0);
  ASSERT_TRUE(run.result) << run.result.error().chain();
  EXPECT_EQ(logs.count_containing("[segmentor] Total=10, trainable(>0.19)=9"), 1u);
  EXPECT_EQ(logs.count_containing("[segmentor] AHC: 9 embeddings"), 1u);
  const auto& segments = run.result->segments;
  ASSERT_EQ(segments.size(), 10u);
  // The embedding of window 90 took no part in the clustering, yet it gets the label of its own
  // speaker, the one of window 10.
  EXPECT_EQ(segments[9].speaker_index, segments[1].speaker_index);

  // None trainable: all of them are clustered.
  util::testing::LogCapture none_logs;
  auto unclean = finalize(alternating(10, 0.1f), 100.0);
  ASSERT_TRUE(unclean.result);
  EXPECT_EQ(none_logs.count_containing("[segmentor] Total=10, trainable(>0.19)=0"), 1u);
  // The log still reports 0 trainable, but the clustering falls back to the full list.
  EXPECT_EQ(none_logs.count_containing("[segmentor] AHC: 10 embeddings"), 1u);
  EXPECT_EQ(unclean.result->segments.size(), 10u);
}

TEST_F(FinalizeTest, StoppingAfterTheClusteringCancelsBeforeTheEnd) {
  // Set in the progress callback and read in the keep-going one, so the stop falls between the
  // reports of 85 and 100.
  bool building = false;
  Run run{DiarizationResult{}, {}};
  run.result = finalize_speaker_embeddings(
      setup(), FrameVoteParams{}, alternating(6),
      [&](unsigned percent, std::string_view text) {
        run.percents.push_back(percent);
        if (percent == 85) {
          EXPECT_EQ(text, "Building timeline...");
          building = true;
        }
      },
      [&] { return !building; }, 60.0);
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().is_cancelled());
  EXPECT_EQ(run.percents, (std::vector<unsigned>{70, 85}));
  // Stopping at once ends right after the first report.
  auto at_once = finalize(alternating(6), 60.0, [] { return false; });
  ASSERT_FALSE(at_once.result);
  EXPECT_TRUE(at_once.result.error().is_cancelled());
  // The 70 is reported before the answer of the keep-going callback can stop the run.
  EXPECT_EQ(at_once.percents, (std::vector<unsigned>{70}));
}

}  // namespace
}  // namespace corvane::diarize_core

namespace corvane::diarize_core {
namespace {

TEST(NearestSpeakerLabels, LargestDotProductAndTheHigherSpeakerOnTies) {
  const std::vector<SpeakerEmbResult> embeddings = {{.embedding = {1.0f, 1.0f}}, {.embedding = {0.0f, -2.0f}},
                                                    {.embedding = {3.0f, 0.1f}}};
  SpeakerClustering c{.centroids = {{0, {2.0f, 0.0f}}, {1, {0.0f, 5.0f}}}, .speaker_count = 2};
  // The products with speakers 0 and 1 are 2 and 5 for the first embedding, 0 and -10 for the
  // second, and 6 and 0.5 for the third.
  EXPECT_EQ(nearest_speaker_labels(embeddings, c), (std::vector<std::size_t>{1, 0, 0}));
  c.centroids[1] = {0.0f, -0.5f};
  // With the new centroid the second embedding scores 0 against 1 and changes to speaker 1, while
  // the first, 2 against -0.5, goes back to speaker 0.
  EXPECT_EQ(nearest_speaker_labels(embeddings, c), (std::vector<std::size_t>{0, 1, 0}));
  // Without centroids every embedding gets label 0, although speaker_count is 2.
  EXPECT_EQ(nearest_speaker_labels(embeddings, SpeakerClustering{.speaker_count = 2}),
            (std::vector<std::size_t>{0, 0, 0}));
}

}  // namespace
}  // namespace corvane::diarize_core
