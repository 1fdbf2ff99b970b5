/*
 * Checks VBx clustering from the inside out: the choice of active speakers, the vbx iteration
 * against stored reference values, and whole cluster_vbx runs on synthetic embeddings. In a full
 * run agglomerative clustering comes first, VBx refines it, speakers with a high enough prior
 * survive, and K-Means steps in when a requested count was missed. The ClusterVbxTest cases take
 * their setup from the fixture and adjust a local copy.
 */
#include "diarize_core/clustering/vbx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "fixture_support.h"
#include "util/testing/log_capture.h"

namespace corvane::diarize_core {
namespace {

TEST(ActiveSpeakers, StrictlyAboveTheWidenedThreshold) {
  const std::vector<float> priors = {0.5f, 0.0f, 0.3f};
  EXPECT_EQ(active_speaker_indices(priors, 1e-7), (std::vector<std::size_t>{0, 2}));
  // A prior equal to the threshold is not active, so 0.5 drops out here.
  EXPECT_EQ(active_speaker_indices(priors, 0.5), std::vector<std::size_t>{});
  // The float nearest 1e-7 is 1.0000000117e-7: above the double threshold.
  EXPECT_EQ(active_speaker_indices(std::vector<float>{1e-7f}, 1e-7), std::vector<std::size_t>{0});
}

RowMatrix rows_of(const std::vector<std::vector<float>>& table, std::size_t first, std::size_t count) {
  // The width comes from the first row, so `first` has to skip the section's header, which reads
  // as an empty row, and no later row may be longer.
  RowMatrix m(static_cast<Eigen::Index>(count), static_cast<Eigen::Index>(table[first].size()));
  for (std::size_t r = 0; r < count; ++r) {
    for (std::size_t c = 0; c < table[first + r].size(); ++c) m(r, c) = table[first + r][c];
  }
  return m;
}

TEST(Vbx, MatchesTheNumpyOracle) {
  // Sections: "x" 6 rows, "phi", "gamma0" 6 rows, "gamma" 6 rows, "pi", "objective" (headers read as empty rows).
  const auto table = testing::read_table(testing::golden_dir() / "vbx_case.txt");
  // Guards the fixed row numbers below: headers sit at 0, 7, 9, 16, 23 and 25, so phi is row 8, pi
  // row 24 and the objective row 26.
  ASSERT_EQ(table.size(), 27u);
  const RowMatrix x = rows_of(table, 1, 6);
  const std::vector<float>& phi = table[8];
  const RowMatrix gamma0 = rows_of(table, 10, 6);
  const RowMatrix gamma = rows_of(table, 17, 6);
  auto result = vbx(x, phi, 2, gamma0, 20, 0.4f, 0.8f, 1e-4f, {});
  ASSERT_TRUE(result);
  EXPECT_LT((result->gamma - gamma).cwiseAbs().maxCoeff(), 1e-4f);
  ASSERT_EQ(result->pi.size(), 2u);
  EXPECT_NEAR(result->pi[0], table[24][0], 1e-4);
  EXPECT_NEAR(result->pi[1], table[24][1], 1e-4);
  EXPECT_NEAR(result->objective, table[26][0], 1e-4 * std::abs(table[26][0]));

  // With zero iterations nothing is refined: the starting gamma comes back with equal priors and
  // an objective of minus infinity.
  auto none = vbx(x, phi, 2, gamma0, 0, 0.4f, 0.8f, 1e-4f, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->gamma, gamma0);
  EXPECT_EQ(none->pi, (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(none->objective, -INFINITY);

  auto cancelled = vbx(x, phi, 2, gamma0, 20, 0.4f, 0.8f, 1e-4f, [] { return false; });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
}

class ClusterVbxTest : public testing::PldaSpaceTest {
 protected:
  // `groups` well-separated directions in 256 dimensions, `per_group` noisy embeddings each, interleaved.
  static void make_groups(std::size_t groups, std::size_t per_group, std::vector<std::vector<float>>& embeddings,
                          std::vector<EmbeddingKey>& keys) {
    std::mt19937 rng(77);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> centres(groups, std::vector<float>(256));
    for (auto& c : centres) {
      for (float& v : c) v = normal(rng);
    }
    for (std::size_t i = 0; i < per_group; ++i) {
      for (std::size_t g = 0; g < groups; ++g) {
        std::vector<float> e = centres[g];
        // Centre values are scaled by 3 against noise of 0.3, ten to one, which keeps the groups
        // apart.
        for (float& v : e) v = 3.0f * v + 0.3f * normal(rng);
        // Pushed before the embedding, so size() is still its index j; the interleaving puts j in
        // group j % groups.
        keys.push_back({embeddings.size(), 0});
        embeddings.push_back(std::move(e));
      }
    }
  }
};

TEST_F(ClusterVbxTest, OneEmbeddingIsOneSpeakerWithoutAsking) {
  int calls = 0;
  const std::vector<std::vector<float>> one = {std::vector<float>(256, 0.5f)};
  // The callback would allow everything and only counts the questions; a single embedding is
  // settled before the first one.
  auto result = cluster_vbx(setup(), one, {{4, 1}}, [&] { return ++calls > 0; });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->speaker_count, 1u);
  EXPECT_EQ(result->key_speakers.at({4, 1}), 0u);
  EXPECT_EQ(result->centroids.at(0), one[0]);
  EXPECT_EQ(calls, 0);
  auto empty = cluster_vbx(setup(), {}, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->speaker_count, 0u);
}

TEST_F(ClusterVbxTest, SeparatedGroupsBecomeOneSpeakerEach) {
  std::vector<std::vector<float>> embeddings;
  std::vector<EmbeddingKey> keys;
  make_groups(3, 8, embeddings, keys);
  // No request, the right count and 100, more than the 24 embeddings, have to end alike: 3
  // speakers and no K-Means.
  for (std::optional<std::uint32_t> requested : {std::optional<std::uint32_t>{}, std::optional<std::uint32_t>{3},
                                                 std::optional<std::uint32_t>{100}}) {
    util::testing::LogCapture logs;
    ClusteringSetup s = setup();
    s.num_speakers = requested;
    auto result = cluster_vbx(s, embeddings, keys, {});
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_EQ(result->speaker_count, 3u);
    // Compared with the group's first embedding, as this test leaves open which number a group
    // gets.
    for (std::size_t j = 3; j < embeddings.size(); ++j) {
      EXPECT_EQ(result->key_speakers.at(keys[j]), result->key_speakers.at(keys[j % 3])) << j;
    }
    EXPECT_EQ(logs.count_containing("K-Means correction"), 0u);
    EXPECT_EQ(logs.count_containing("[VBx] Active speakers (pi > 1e-7): 3 indices=[0, 1, 2]"), 1u);
    // The centroid is the plain mean of the speaker's embeddings.
    const std::size_t speaker = result->key_speakers.at(keys[0]);
    float mean0 = 0.0f;
    for (std::size_t j = 0; j < embeddings.size(); j += 3) mean0 += embeddings[j][0];
    EXPECT_NEAR(result->centroids.at(speaker)[0], mean0 / 8.0f, 1e-4f);
  }
}

TEST_F(ClusterVbxTest, ARequestedCountVbxMissedIsEnforcedByKMeans) {
  std::vector<std::vector<float>> embeddings;
  std::vector<EmbeddingKey> keys;
  make_groups(3, 8, embeddings, keys);
  util::testing::LogCapture logs;
  ClusteringSetup s = setup();
  s.num_speakers = 2;
  auto result = cluster_vbx(s, embeddings, keys, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->speaker_count, 2u);
  EXPECT_EQ(logs.count_containing("[segmentor] K-Means correction: VBx gave 3 speakers, requested 2"), 1u);
}

TEST_F(ClusterVbxTest, NoActiveClusterKeepsTheAgglomerativeLabels) {
  std::vector<std::vector<float>> embeddings;
  std::vector<EmbeddingKey> keys;
  make_groups(3, 4, embeddings, keys);
  ClusteringSetup s = setup();
  // A prior is at most 1 and has to be strictly above min_pi, so no speaker can qualify.
  s.min_pi = 1.0;
  util::testing::LogCapture logs;
  auto result = cluster_vbx(s, embeddings, keys, {});
  ASSERT_TRUE(result);
  EXPECT_EQ(result->speaker_count, 3u);
  EXPECT_EQ(logs.count_containing("[VBx] Active speakers (pi > 1e0): 0 indices=[]"), 1u);
  EXPECT_EQ(result->key_speakers.at(keys[0]), 0u);
  EXPECT_EQ(result->key_speakers.at(keys[1]), 1u);
  EXPECT_EQ(result->key_speakers.at(keys[2]), 2u);
}

TEST_F(ClusterVbxTest, CancellationAnywhereLeavesNoResult) {
  std::vector<std::vector<float>> embeddings;
  std::vector<EmbeddingKey> keys;
  make_groups(3, 8, embeddings, keys);
  const std::size_t t = embeddings.size();
  ClusteringSetup s = setup();
  // Differs from the 3 groups, so that K-Means runs too and its questions count towards the total.
  s.num_speakers = 2;
  // The AHC asks t − 1 times for its table and up to t − 1 times for its merges; VBx once per iteration; the
  // K-Means before each restart and iteration.
  int total = 0;
  ASSERT_TRUE(cluster_vbx(s, embeddings, keys, [&] { return ++total > 0; }));
  // With t = 24 these refuse question 1, question 27 after the table's 23, question 47 after the
  // AHC's 46 at most, and the last question of the run.
  for (int allowed : {0, static_cast<int>(t) + 2, 2 * static_cast<int>(t) - 2, total - 1}) {
    int calls = 0;
    // True for the first `allowed` calls, false from then on.
    auto result = cluster_vbx(s, embeddings, keys, [&] { return calls++ < allowed; });
    ASSERT_FALSE(result) << allowed;
    EXPECT_TRUE(result.error().is_cancelled()) << allowed;
  }
}

}  // namespace
}  // namespace corvane::diarize_core
