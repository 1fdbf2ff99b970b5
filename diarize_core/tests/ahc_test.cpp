/*
 * Checks the agglomerative clustering from its merge records down to its labels. Small hand-made
 * inputs fix the threshold, the order of merges and the numbering of labels; larger generated ones
 * cover pooling above the size cap. The main check runs a plain reference clustering beside the
 * real one and compares the records byte by byte, so the reference must add its floats in the same
 * order.
 */
#include "diarize_core/clustering/ahc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <queue>
#include <random>

#include "diarize_core/vector_math.h"
#include "util/testing/log_capture.h"

namespace corvane::diarize_core {
namespace {

float distance_of(const std::vector<float>& a, const std::vector<float>& b) {
  float sum = 0.0f;
  for (std::size_t d = 0; d < a.size(); ++d) sum += (a[d] - b[d]) * (a[d] - b[d]);
  return std::sqrt(sum);
}

// Relies on labels numbered from 0 without gaps, so the largest one plus 1 is the count.
std::size_t cluster_count(const std::vector<std::uint32_t>& labels) {
  return labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1u;
}

// The two unit vectors are 0.66 rad apart, a chord of 2 * sin(0.33) = 0.648. The threshold is
// inclusive: cutting at exactly that distance joins them.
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

// In an equilateral triangle of side 0.7 the first merge is at 0.7, and the pair's centroid then
// lies 0.7 * 0.866 = 0.606 from the third point. That second distance is under the 0.65 cut, yet
// it must not be applied, since it builds on a merge that was refused.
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
    // Window i has one speaker, i % 2. Above the cap, windows pool in groups of 21: 8001 / 21 =
    // 381 groups with two speakers each give the 762 centroids of the warning.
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
  // 300 windows with one speaker each pool into 15 groups of 21, at most 45 keys, far under the
  // cap although there are 9000 embeddings.
  for (std::size_t i = 0; i < 9000; ++i) few_windows.push_back({i % 300, i % 3});
  EXPECT_EQ(ahc_pooling_factor(few_windows), 21u);
  std::vector<EmbeddingKey> spread;
  // Windows 21 apart fall into groups of their own, so factor 21 leaves 8001 keys, one over the
  // cap; at 42 neighbours share a group and 4001 remain.
  for (std::size_t i = 0; i < 8001; ++i) spread.push_back({21 * i, 0});
  EXPECT_EQ(ahc_pooling_factor(spread), 42u);
}

// The clustering as its steps read, with none of the shortcuts: a full square table, a new search for every
// stale entry, and the merged cluster's distances, its neighbours' caches and its own nearest neighbour in three
// separate passes. The fast form must give the same records, bit for bit.
std::vector<AhcMerge> straightforward_merges(const std::vector<std::vector<float>>& points) {
  const std::size_t n = points.size();
  std::vector<float> table(n * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      // Eight partial sums over the dimensions d ≡ l (mod 8), the remainder added from lane 0 on.
      const std::size_t len = std::min(points[i].size(), points[j].size());
      float lanes[8] = {};
      std::size_t d = 0;
      for (; d + 8 <= len; d += 8) {
        for (std::size_t l = 0; l < 8; ++l)
          lanes[l] += (points[i][d + l] - points[j][d + l]) * (points[i][d + l] - points[j][d + l]);
      }
      for (std::size_t l = 0; d < len; ++d, ++l)
        lanes[l] += (points[i][d] - points[j][d]) * (points[i][d] - points[j][d]);
      // Float addition is not associative, so this pairing of the lanes is part of the expected
      // result.
      const float sum =
          ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
      table[i * n + j] = table[j * n + i] = std::sqrt(sum);
    }
  }
  auto dist = [&](std::size_t a, std::size_t b) -> float& { return table[a * n + b]; };
  // A size of 0 marks a slot whose cluster was absorbed; id starts as the point's index and
  // becomes n + m after merge m.
  std::vector<std::uint32_t> size(n, 1), id(n);
  std::vector<std::size_t> nearest(n, 0);
  std::vector<float> nearest_distance(n, std::numeric_limits<float>::infinity());
  using Entry = std::pair<float, std::size_t>;
  // Smallest pair first, so equal distances go to the lower slot.
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
  auto search = [&](std::size_t i) {
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t k = 0; k < n; ++k) {
      // The strict comparison keeps the lowest index among equal distances; a slot with no finite
      // neighbour ends up not queued at all.
      if (k != i && size[k] != 0 && dist(i, k) < best) {
        best = dist(i, k);
        nearest[i] = k;
      }
    }
    nearest_distance[i] = best;
    if (std::isfinite(best)) queue.emplace(best, i);
  };
  for (std::size_t i = 0; i < n; ++i) {
    id[i] = static_cast<std::uint32_t>(i);
    search(i);
  }
  std::vector<AhcMerge> merges;
  for (std::size_t m = 0; m + 1 < n; ++m) {
    bool merged = false;
    while (!queue.empty() && !merged) {
      const auto [d, i] = queue.top();
      queue.pop();
      if (size[i] == 0) continue;
      const std::size_t j = nearest[i];
      // An entry is stale when its partner was absorbed or their distance has since moved by 1e-8
      // or more; a fresh search queues the slot again.
      if (size[j] == 0 || std::abs(dist(i, j) - d) >= 1e-8f) {
        search(i);
        continue;
      }
      const float dij = dist(i, j), ni = static_cast<float>(size[i]), nj = static_cast<float>(size[j]);
      merges.push_back(
          {static_cast<float>(std::min(id[i], id[j])), static_cast<float>(std::max(id[i], id[j])), dij, ni + nj});
      // Centroid linkage, worked out from the three old distances. For the triangle of side 0.7:
      // (0.49 + 0.49 - 0.245) / 2 = 0.3675, whose root is 0.606.
      for (std::size_t k = 0; k < n; ++k) {
        if (k == i || k == j || size[k] == 0) continue;
        const float value =
            (ni * (dist(i, k) * dist(i, k)) + nj * (dist(j, k) * dist(j, k)) - ni * nj * (dij * dij) / (ni + nj)) /
            (ni + nj);
        // Rounding can push the value slightly below zero for near duplicates; the floor keeps the
        // root from becoming NaN.
        dist(j, k) = dist(k, j) = std::sqrt(std::max(0.0f, value));
      }
      size[j] += size[i];
      size[i] = 0;
      id[j] = static_cast<std::uint32_t>(n + m);
      for (std::size_t k = 0; k < n; ++k) {
        if (k == j || size[k] == 0) continue;
        // Only the partner is redirected; the cached distance may now be out of date, which the
        // stale test catches when the entry is popped.
        if (nearest[k] == i) nearest[k] = j;
        if (dist(j, k) < nearest_distance[k]) {
          nearest[k] = j;
          nearest_distance[k] = dist(j, k);
          queue.emplace(dist(j, k), k);
        }
      }
      search(j);
      merged = true;
    }
    if (!merged) break;
  }
  return merges;
}

// Random point sets that reach the shortcuts' corner cases: exact ties and duplicates on a coarse grid, pairs
// closer than the stale check's 1e-8, dimensions that leave a remainder after the eight lanes, unequal lengths.
std::vector<std::vector<float>> random_points(std::size_t n, std::size_t dim, std::uint32_t seed, int kind) {
  // Kind 0 is random unit vectors, 1 the coarse grid, 2 the near copies and 3 the unequal lengths.
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> grid(0, 2);
  std::vector<std::vector<float>> points;
  for (std::size_t p = 0; p < n; ++p) {
    std::vector<float> v(kind == 3 && p % 3 == 0 ? dim - 1 : dim);
    for (float& x : v) x = kind == 1 ? static_cast<float>(grid(rng)) : normal(rng);
    if (kind == 2 && p % 4 != 0) {  // a near copy of an earlier point, a few ULPs to 1e-6 away
      // Point 0 is drawn fresh, so there is an earlier point to copy when this line first runs.
      v = points[rng() % points.size()];
      for (float& x : v) x += 1e-9f * static_cast<float>(static_cast<int>(rng() % 2001) - 1000);
    }
    // Grid and near-copy points keep their raw coordinates, since scaling each to unit length
    // would disturb the ties and tiny gaps.
    points.push_back(kind == 1 || kind == 2 ? v : normalised(v));
  }
  return points;
}

constexpr std::size_t NO_DIFFERENCE = std::numeric_limits<std::size_t>::max();

// The number of the first record whose bits differ (or the shorter length), NO_DIFFERENCE when all are equal.
std::size_t first_difference(const std::vector<AhcMerge>& a, const std::vector<AhcMerge>& b) {
  for (std::size_t r = 0; r < std::min(a.size(), b.size()); ++r) {
    if (std::memcmp(&a[r], &b[r], sizeof(AhcMerge)) != 0) return r;
  }
  return a.size() == b.size() ? NO_DIFFERENCE : std::min(a.size(), b.size());
}

TEST(Ahc, MergesEqualTheStraightforwardFormBitForBit) {
  struct Case {
    std::size_t n, dim;
    int kind;
  };
  // Dimensions 16 and 256 fill the lanes evenly, 13 and 37 leave a remainder, and 1, 3 and 5
  // consist of nothing else.
  for (const Case& c : {Case{300, 16, 0}, Case{257, 13, 0}, Case{200, 3, 1}, Case{120, 1, 1}, Case{240, 5, 2},
                        Case{150, 37, 3}, Case{64, 256, 0}}) {
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
      const auto points = random_points(c.n, c.dim, seed, c.kind);
      auto fast = agglomerative_merges(points, {});
      ASSERT_TRUE(fast);
      const auto expected = straightforward_merges(points);
      EXPECT_EQ(first_difference(*fast, expected), NO_DIFFERENCE)
          << "n=" << c.n << " dim=" << c.dim << " kind=" << c.kind << " seed=" << seed;
      EXPECT_EQ(*agglomerative_cluster(points, 0.65f, {}), cut_merges(expected, c.n, 0.65f));
    }
  }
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
