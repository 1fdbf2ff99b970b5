#include "diarize_core/ahc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "util/testing/log_capture.h"

namespace corvane::diarize_core {
namespace {

float distance_of(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0.0f;
  for (std::size_t d = 0; d < a.size(); ++d) sum += (a[d] - b[d]) * (a[d] - b[d]);
  return std::sqrt(sum);
}

std::size_t cluster_count(const std::vector<std::uint32_t>& labels) {
  return labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1u;
}

TEST(Ahc, APairAtTheThresholdMergesAndOneUlpFartherStaysApart) {
  const std::vector<std::vector<float>> pair = {{1.0f, 0.0f}, {std::cos(0.66f), std::sin(0.66f)}};
  auto merges = agglomerative_merges(pair, {});
  ASSERT_TRUE(merges && merges->size() == 1);
  const float d = (*merges)[0].distance;  // the pair's distance as the table holds it
  EXPECT_NEAR(d, distance_of(pair[0], pair[1]), 1e-7f);
  auto at = agglomerative_cluster(pair, d, {});
  auto below = agglomerative_cluster(pair, std::nextafter(d, 0.0f), {});
  ASSERT_TRUE(at && below);
  EXPECT_EQ(*at, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(*below, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(*agglomerative_cluster({}, 0.65f, {}), std::vector<std::uint32_t>{});
  EXPECT_EQ(*agglomerative_cluster({{0.3f}}, 0.65f, {}), std::vector<std::uint32_t>{0});
}

TEST(Ahc, CentroidLinkageInversionStopsTheCutAtTheFirstFartherMerge) {
  const float side = 0.7f;
  const std::vector<std::vector<float>> triangle = {{0.0f, 0.0f}, {side, 0.0f}, {side / 2, side * std::sqrt(3.0f) / 2}};
  auto merges = agglomerative_merges(triangle, {});
  ASSERT_TRUE(merges);
  ASSERT_EQ(merges->size(), 2u);
  EXPECT_NEAR((*merges)[0].distance, 0.7f, 1e-6f);
  EXPECT_NEAR((*merges)[1].distance, 0.7f * std::sqrt(0.75f), 1e-5f);
  EXPECT_EQ((*merges)[1].size, 3.0f);
  EXPECT_EQ((*merges)[1].second_id, 3.0f);  // the cluster of merge 0 is identifier n + 0
  auto labels = agglomerative_cluster(triangle, 0.65f, {});
  ASSERT_TRUE(labels);
  EXPECT_EQ(*labels, (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST(Ahc, LabelsFollowTheFirstAppearanceOfTheirRoots) {
  // Points 0 and 2 joined (root B), point 1 alone (root A): met as B, A, B.
  EXPECT_EQ(cut_merges({{0, 2, 0.1f, 2}, {1, 3, 0.9f, 3}}, 3, 0.65f), (std::vector<std::uint32_t>{0, 1, 0}));
  // Clusters that grow step by step share one label.
  EXPECT_EQ(cut_merges({{1, 2, 0.1f, 2}, {0, 3, 0.2f, 3}}, 3, 0.65f), (std::vector<std::uint32_t>{0, 0, 0}));
}

std::vector<std::vector<float>> circle_points(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> angle(0.0f, 6.2831853f);
  std::vector<std::vector<float>> points;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = angle(rng);
    points.push_back({std::cos(a), std::sin(a)});
  }
  return points;
}

TEST(Ahc, EightThousandPointsAreClusteredDirectlyAndOneMoreIsPooled) {
  for (std::size_t n : {std::size_t{8000}, std::size_t{8001}}) {
    const auto points = circle_points(n, 3);
    std::vector<EmbeddingKey> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back({i, i % 2});
    util::testing::LogCapture logs;
    auto labels = bounded_agglomerative_labels(points, keys, 0.65f, {});
    ASSERT_TRUE(labels);
    ASSERT_EQ(labels->size(), n);
    EXPECT_GE(cluster_count(*labels), 2u);
    const std::string warning =
        "[segmentor] memory guard: AHC input bounded from 8001 embeddings to 762 pooled (chunk,speaker) centroids "
        "(cap=8000); VBx still refines on all embeddings.";
    EXPECT_EQ(logs.count_containing("memory guard"), n == 8000 ? 0u : 1u);
    if (n == 8001) {
      EXPECT_EQ(logs.count_containing(warning), 1u);
    }
  }
}

TEST(Ahc, PoolingFactorDoublesOnlyWhenTheKeysExceedTheCap) {
  std::vector<EmbeddingKey> few_windows;
  for (std::size_t i = 0; i < 9000; ++i) few_windows.push_back({i % 300, i % 3});
  EXPECT_EQ(ahc_pooling_factor(few_windows), 21u);
  std::vector<EmbeddingKey> spread;
  for (std::size_t i = 0; i < 8001; ++i) spread.push_back({21 * i, 0});
  EXPECT_EQ(ahc_pooling_factor(spread), 42u);
}

TEST(Ahc, CancellationDuringTheDistanceTableStopsBeforeAnyMerge) {
  const auto points = circle_points(50, 4);
  int calls = 0;
  auto labels = agglomerative_cluster(points, 0.65f, [&] { return ++calls < 3; });
  ASSERT_FALSE(labels);
  EXPECT_TRUE(labels.error().is_cancelled());
  EXPECT_EQ(calls, 3);  // the third row of the table; the merges would ask 49 more times
}

}  // namespace
}  // namespace corvane::diarize_core
