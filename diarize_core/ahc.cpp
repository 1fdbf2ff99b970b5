#include "diarize_core/ahc.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <queue>
#include <set>

#include "diarize_core/segmentor_output.h"
#include "diarize_core/vector_math.h"
#include "util/log.h"

namespace corvane::diarize_core {
namespace {

constexpr std::string_view kLogTarget = SEGMENTOR_LOG_TARGET;
constexpr float INF = std::numeric_limits<float>::infinity();

// The condensed upper triangle of the distance matrix: pair (i, j), i < j, at n·i − i(i + 1)/2 + (j − i − 1).
class DistanceTable {
 public:
  explicit DistanceTable(std::size_t n) : n_(n), values_(n * (n - 1) / 2) {}
  float& at(std::size_t i, std::size_t j) {
    if (i > j) std::swap(i, j);
    return values_[row_start(i) + (j - i - 1)];
  }
  // Calls f(k, D(i, k)) for every k ≠ i in increasing order: down column i of the rows above, then along row i.
  template <class F>
  void for_each_in_row(std::size_t i, F&& f) {
    std::size_t index = i == 0 ? 0 : i - 1;  // (0, i)
    for (std::size_t k = 0; k < i; ++k) {
      f(k, values_[index]);
      index += n_ - k - 2;  // from (k, i) to (k + 1, i)
    }
    const float* row = values_.data() + (i + 1 < n_ ? row_start(i) : 0);
    for (std::size_t k = i + 1; k < n_; ++k) f(k, row[k - i - 1]);
  }

 private:
  std::size_t row_start(std::size_t i) const { return n_ * i - i * (i + 1) / 2; }

  std::size_t n_;
  std::vector<float> values_;
};

// Eight partial sums, so the compiler can keep them in one vector register: the table of 8000 points of 256
// values is 8 billion multiply-adds.
float euclidean(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t len = std::min(a.size(), b.size());
  float lanes[8] = {};
  std::size_t d = 0;
  for (; d + 8 <= len; d += 8) {
    for (std::size_t l = 0; l < 8; ++l) {
      const float diff = a[d + l] - b[d + l];
      lanes[l] += diff * diff;
    }
  }
  for (std::size_t l = 0; d < len; ++d, ++l) {
    const float diff = a[d] - b[d];
    lanes[l] += diff * diff;
  }
  const float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  return std::sqrt(sum);
}

struct Slot {
  std::uint32_t size = 1;
  std::uint32_t id = 0;
  std::size_t nearest = 0;
  float nearest_distance = INF;
  // False while `nearest` is known to be the first nearest active slot at exactly `nearest_distance`, with an
  // entry of that distance in the queue: a stale entry of this slot met then needs no new search, since the
  // search would only find the same neighbour again. The copy of the entry that the search would queue is still
  // queued: the stale check's 1e-8 slack can let that copy through later, when the original would not be.
  bool dirty = false;
};

using QueueEntry = std::pair<float, std::size_t>;  // ordered by distance, then by the smaller slot
using MinQueue = std::priority_queue<QueueEntry, std::vector<QueueEntry>, std::greater<QueueEntry>>;

// Finds slot i's nearest active neighbour (the first of equal minima), stores it, and queues it when finite.
void refresh_nearest(std::size_t i, std::vector<Slot>& slots, DistanceTable& table, MinQueue& queue) {
  Slot& slot = slots[i];
  float best = INF;
  std::size_t nearest = slot.nearest;
  table.for_each_in_row(i, [&](std::size_t k, float d) {
    if (d < best && slots[k].size != 0) {
      best = d;
      nearest = k;
    }
  });
  slot.nearest_distance = best;
  slot.nearest = nearest;
  slot.dirty = false;
  if (std::isfinite(best)) queue.emplace(best, i);
}

}  // namespace

DiarizeResult<std::vector<AhcMerge>> agglomerative_merges(const std::vector<std::vector<float>>& points,
                                                          const KeepGoing& keep_going) {
  const std::size_t n = points.size();
  std::vector<AhcMerge> merges;
  if (n < 2) return merges;
  DistanceTable table(n);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());
    for (std::size_t j = i + 1; j < n; ++j) table.at(i, j) = euclidean(points[i], points[j]);
  }

  std::vector<Slot> slots(n);
  MinQueue queue;
  for (std::size_t i = 0; i < n; ++i) {
    slots[i].id = static_cast<std::uint32_t>(i);
    refresh_nearest(i, slots, table, queue);
  }

  merges.reserve(n - 1);
  for (std::size_t m = 0; m + 1 < n; ++m) {
    if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());
    bool merged = false;
    while (!queue.empty()) {
      const auto [d, i] = queue.top();
      queue.pop();
      if (slots[i].size == 0) continue;
      const std::size_t j = slots[i].nearest;
      if (slots[j].size == 0 || std::abs(table.at(i, j) - d) >= 1e-8f) {
        if (slots[i].dirty || d == slots[i].nearest_distance || !std::isfinite(slots[i].nearest_distance)) {
          refresh_nearest(i, slots, table, queue);
        } else {
          queue.emplace(slots[i].nearest_distance, i);
        }
        continue;
      }
      const float dij = table.at(i, j);
      const float ni = static_cast<float>(slots[i].size);
      const float nj = static_cast<float>(slots[j].size);
      merges.push_back({static_cast<float>(std::min(slots[i].id, slots[j].id)),
                        static_cast<float>(std::max(slots[i].id, slots[j].id)), dij, ni + nj});
      slots[j].size += slots[i].size;
      slots[i].size = 0;
      slots[j].id = static_cast<std::uint32_t>(n + m);
      // One pass over the other active slots, in increasing order: the centroid-linkage distance to the merged
      // cluster, the slot's own nearest neighbour, and the merged cluster's nearest (the first of equal minima).
      float best = INF;
      std::size_t nearest = slots[j].nearest;
      for (std::size_t k = 0; k < n; ++k) {
        if (k == i || k == j || slots[k].size == 0) continue;
        const float dik = table.at(i, k);
        float& djk_cell = table.at(j, k);
        const float djk_old = djk_cell;
        const float value =
            (ni * (dik * dik) + nj * (djk_old * djk_old) - ni * nj * (dij * dij) / (ni + nj)) / (ni + nj);
        const float djk = std::sqrt(std::max(0.0f, value));
        djk_cell = djk;
        Slot& other = slots[k];
        // Its neighbour merged away or moved: the stored distance no longer tells the nearest.
        if (other.nearest == i || other.nearest == j) other.dirty = true;
        if (other.nearest == i) other.nearest = j;
        if (djk < other.nearest_distance) {
          other.nearest = j;
          other.nearest_distance = djk;
          other.dirty = false;
          queue.emplace(djk, k);
        } else if (djk == other.nearest_distance && j < other.nearest) {
          other.dirty = true;  // a search would take the earlier slot of two at the same distance
        }
        if (djk < best) {
          best = djk;
          nearest = k;
        }
      }
      slots[j].nearest = nearest;
      slots[j].nearest_distance = best;
      slots[j].dirty = false;
      if (std::isfinite(best)) queue.emplace(best, j);
      merged = true;
      break;
    }
    if (!merged) break;
  }
  return merges;
}

std::vector<std::uint32_t> cut_merges(const std::vector<AhcMerge>& merges, std::size_t point_count, float threshold) {
  const std::size_t n = point_count;
  std::vector<std::size_t> parent(n == 0 ? 0 : 2 * n - 1);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  auto root = [&](std::size_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  for (std::size_t r = 0; r < merges.size(); ++r) {
    if (merges[r].distance > threshold) break;
    const std::size_t joined = n + r;
    parent[root(static_cast<std::size_t>(merges[r].first_id))] = joined;
    parent[root(static_cast<std::size_t>(merges[r].second_id))] = joined;
  }
  std::vector<std::uint32_t> labels(n);
  std::map<std::size_t, std::uint32_t> label_of_root;
  for (std::size_t p = 0; p < n; ++p) {
    auto [it, _] = label_of_root.try_emplace(root(p), static_cast<std::uint32_t>(label_of_root.size()));
    labels[p] = it->second;
  }
  return labels;
}

DiarizeResult<std::vector<std::uint32_t>> agglomerative_cluster(const std::vector<std::vector<float>>& points,
                                                                float threshold, const KeepGoing& keep_going) {
  if (points.empty()) return std::vector<std::uint32_t>{};
  if (points.size() == 1) return std::vector<std::uint32_t>{0};
  auto merges = agglomerative_merges(points, keep_going);
  if (!merges) return std::unexpected(merges.error());
  std::vector<std::uint32_t> labels = cut_merges(*merges, points.size(), threshold);
  const std::uint32_t clusters = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
  CZ_DEBUG("[ahc] cut at t={}: {} embeddings -> {} clusters", threshold, points.size(), clusters);
  return labels;
}

std::size_t ahc_pooling_factor(const std::vector<EmbeddingKey>& keys) {
  std::size_t factor = 21;
  for (;;) {
    std::set<EmbeddingKey> pools;
    for (const EmbeddingKey& key : keys) pools.insert({key.global_window / factor, key.local_speaker});
    if (pools.size() <= AHC_MAX_POINTS) return factor;
    factor *= 2;
  }
}

DiarizeResult<std::vector<std::uint32_t>> bounded_agglomerative_labels(const std::vector<std::vector<float>>& points,
                                                                       const std::vector<EmbeddingKey>& keys,
                                                                       float threshold, const KeepGoing& keep_going) {
  if (points.size() <= AHC_MAX_POINTS) return agglomerative_cluster(points, threshold, keep_going);
  const std::size_t factor = ahc_pooling_factor(keys);
  std::map<EmbeddingKey, std::size_t> pool_of_key;
  std::vector<std::size_t> pool_of_point(points.size());
  std::vector<std::vector<float>> sums;
  std::vector<std::size_t> counts;
  for (std::size_t p = 0; p < points.size(); ++p) {
    const EmbeddingKey key{keys[p].global_window / factor, keys[p].local_speaker};
    auto [it, added] = pool_of_key.try_emplace(key, sums.size());
    if (added) {
      sums.emplace_back(points[p].size(), 0.0f);
      counts.push_back(0);
    }
    const std::size_t pool = it->second;
    pool_of_point[p] = pool;
    std::vector<float>& sum = sums[pool];
    for (std::size_t d = 0; d < sum.size() && d < points[p].size(); ++d) sum[d] += points[p][d];
    ++counts[pool];
  }
  for (std::size_t pool = 0; pool < sums.size(); ++pool) {
    for (float& v : sums[pool]) v /= static_cast<float>(counts[pool]);
    sums[pool] = normalised(sums[pool]);
  }
  CZ_WARN(
      "[segmentor] memory guard: AHC input bounded from {} embeddings to {} pooled (chunk,speaker) centroids "
      "(cap={}); VBx still refines on all embeddings.",
      points.size(), sums.size(), AHC_MAX_POINTS);
  auto pool_labels = agglomerative_cluster(sums, threshold, keep_going);
  if (!pool_labels) return pool_labels;
  std::vector<std::uint32_t> labels(points.size());
  for (std::size_t p = 0; p < points.size(); ++p) labels[p] = (*pool_labels)[pool_of_point[p]];
  return labels;
}

}  // namespace corvane::diarize_core
