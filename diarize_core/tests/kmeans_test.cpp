/*
 * Pins down the seeded k-means that groups speaker embeddings: its random draws, first centres,
 * label numbers, choice among restarts and cancellation. Most tests call
 * kmeans_speaker_correction, which returns one label per embedding or an error; two drive
 * kmeans_pp with a generator of their own. Labels are compared by number, so a change in draw
 * order or tie-breaking fails here even if the grouping stays the same.
 */
#include "diarize_core/clustering/kmeans.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "fixture_support.h"

namespace corvane::diarize_core {
namespace {

TEST(KMeans, SeededDrawsAndFirstCentres) {
  const std::vector<std::pair<std::uint64_t, double>> first_draws = {
      {42, 0.306905739834477}, {43, 0.7836494639299669}, {44, 0.7383532285094572}};
  std::vector<std::vector<float>> points;
  for (int i = 0; i < 10; ++i) points.push_back({static_cast<float>(i), 1.0f});
  // The first centre is the point at the draw times 10, rounded down: 3.07 gives 3, 7.84 and 7.38
  // both give 7.
  const std::size_t first_centres[] = {3, 7, 7};
  for (std::size_t k = 0; k < first_draws.size(); ++k) {
    Xorshift64 rng(first_draws[k].first);
    for (int i = 0; i < 4; ++i) rng.next();
    // Copied before the draw is checked, so that kmeans_pp consumes the very same fifth draw.
    Xorshift64 seeding = rng;
    EXPECT_EQ(rng.next(), first_draws[k].second);
    const auto centres = kmeans_pp(points, 1, seeding);
    ASSERT_EQ(centres.size(), 1u);
    EXPECT_EQ(centres[0], points[first_centres[k]]);
  }
}

std::vector<std::vector<float>> groups(std::size_t per_group, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  const std::vector<std::vector<float>> centres = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < per_group; ++i) {
    // The inner loop runs over the directions, so embedding i belongs to direction i % 4.
    for (const auto& c : centres) {
      std::vector<float> v = c;
      for (float& x : v) x += noise(rng);
      out.push_back(v);
    }
  }
  return out;
}

TEST(KMeans, DeterministicGroupsOfTheRequestedCount) {
  const auto embeddings = groups(5, 8);  // four directions, interleaved
  auto first = kmeans_speaker_correction(embeddings, 4, {});
  auto second = kmeans_speaker_correction(embeddings, 4, {});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  for (std::size_t i = 4; i < embeddings.size(); ++i) EXPECT_EQ((*first)[i], (*first)[i % 4]) << i;
  // The loop above would also accept one group for everything; counting the labels rules that out.
  std::set<std::size_t> used(first->begin(), first->end());
  EXPECT_EQ(used.size(), 4u);
}

TEST(KMeans, LabelsMatchTheNumpyOracle) {
  // read_table turns the "labels" line into an empty row 14, which leaves the labels themselves in
  // row 15.
  const auto table = testing::read_table(testing::golden_dir() / "kmeans_case.txt");
  ASSERT_EQ(table.size(), 16u);  // 14 embeddings, "labels", the labels
  const std::vector<std::vector<float>> embeddings(table.begin(), table.begin() + 14);
  auto labels = kmeans_speaker_correction(embeddings, 3, {});
  ASSERT_TRUE(labels);
  std::vector<std::size_t> expected;
  for (float v : table[15]) expected.push_back(static_cast<std::size_t>(v));
  EXPECT_EQ(*labels, expected);
}

TEST(KMeans, AsManyGroupsAsEmbeddingsGiveIdenticalOnesTheLaterGroup) {
  const std::vector<std::vector<float>> embeddings = {{1, 0}, {0, 1}, {1, 0}};
  auto labels = kmeans_speaker_correction(embeddings, 3, {});
  ASSERT_TRUE(labels);
  // Group 0 ends up without members: fewer labels can be in use than groups were requested.
  EXPECT_EQ(*labels, (std::vector<std::size_t>{2, 1, 2}));
}

TEST(KMeans, ARestartOfEqualInertiaDoesNotReplaceTheFirst) {
  // Restart 0 seeds from point 1 (group 0 = A), restart 1 from point 3 (group 0 = B); both reach inertia 0.
  const std::vector<std::vector<float>> embeddings = {{1, 0}, {1, 0}, {0, 1}, {0, 1}};
  auto labels = kmeans_speaker_correction(embeddings, 2, {});
  ASSERT_TRUE(labels);
  // Accepting restart 1 at equal inertia would number the groups 1 1 0 0.
  EXPECT_EQ(*labels, (std::vector<std::size_t>{0, 0, 1, 1}));
}

TEST(KMeans, IdenticalPointsStopTheSeedingAtOneCentre) {
  const std::vector<std::vector<float>> same(6, std::vector<float>{0.6f, 0.8f});
  Xorshift64 rng(42);
  // Once one centre is chosen every distance is 0 and no other point can be drawn, so fewer
  // centres than requested come back.
  EXPECT_EQ(kmeans_pp(same, 3, rng).size(), 1u);
  auto labels = kmeans_speaker_correction(same, 3, {});
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, std::vector<std::size_t>(6, 0));
}

TEST(KMeans, CancellationBeforeARestartOrIteration) {
  const auto embeddings = groups(5, 9);
  for (int allowed : {0, 1, 4}) {
    int calls = 0;
    // The callback returns true to go on. It grants the first `allowed` calls and refuses the
    // next; the result is then an error, without partial labels.
    auto labels = kmeans_speaker_correction(embeddings, 3, [&] { return calls++ < allowed; });
    ASSERT_FALSE(labels) << allowed;
    EXPECT_TRUE(labels.error().is_cancelled());
  }
}

}  // namespace
}  // namespace corvane::diarize_core
