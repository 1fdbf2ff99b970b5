#include "diarize_core/clustering/ahc.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <set>

#include "diarize_core/clustering/distance_table.h"
#include "diarize_core/segmentor_output.h"
#include "diarize_core/vector_math.h"
#include "util/log.h"

namespace corvane::diarize_core {
namespace {

constexpr std::string_view kLogTarget = SEGMENTOR_LOG_TARGET;
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr std::uint32_t NO_SLOT = std::numeric_limits<std::uint32_t>::max();
// Below this many slots the table is small enough that packing it gains nothing.
constexpr std::size_t PACK_MIN = 256;
// How far ahead a walk down a column asks for its cells: each tile row of the walk is a cache miss of its own,
// far from the last, and asking sixteen tile rows early keeps many of them under way at once.
constexpr std::uint32_t AHEAD = 64;

using QueueEntry = std::pair<float, std::uint32_t>;  // ordered by distance, then by the smaller slot

// The min-queue on a plain heap, so that its entries can be renumbered when the slots are packed. Entries of
// equal distance and slot are alike, so the order among them does not matter.
class MinQueue {
 public:
  bool empty() const { return heap_.empty(); }
  QueueEntry top() const { return heap_.front(); }
  void push(float d, std::uint32_t slot) {
    heap_.emplace_back(d, slot);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
  }
  void pop() {
    std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
    heap_.pop_back();
  }
  // Each entry's slot becomes new_slot[slot]; entries of NO_SLOT are dropped.
  void renumber(const std::vector<std::uint32_t>& new_slot) {
    std::erase_if(heap_, [&](const QueueEntry& e) { return new_slot[e.second] == NO_SLOT; });
    for (QueueEntry& e : heap_) e.second = new_slot[e.second];
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>{});
  }

 private:
  std::vector<QueueEntry> heap_;
};

// The clusters' slots, one array per field so that a pass over them loads four slots at once. Slot numbers are
// places in the current table; packing renumbers them in their order, which keeps every comparison of slots.
struct Slots {
  std::vector<std::uint32_t> size;  // 0: merged away
  std::vector<std::uint32_t> id;
  std::vector<std::uint32_t> nearest;
  std::vector<float> distance;  // to `nearest`
  // False while `nearest` is known to be the first nearest active slot at exactly `distance` (when finite), with
  // an entry of that distance in the queue: a stale entry of this slot met then needs no new search, since the search
  // would only find the same neighbour again. The copy of the entry that the search would queue is still queued: the
  // stale check's 1e-8 slack can let that copy through later, when the original would not be.
  std::vector<std::uint8_t> dirty;
};

// The four cells of slot x with slots k … k + 3 (k a multiple of 4): side by side along x's row when k lies above
// x, one per tile row down x's column (in one cache line) when below.
class Cells {
 public:
  Cells(DistanceTable& table, std::uint32_t x, std::uint32_t k)
      : along_row_(k > x), first_(along_row_ ? table.four(x, k) : &table.pair(k, x)) {}
  __m128 load() const {
    return along_row_ ? _mm_load_ps(first_) : _mm_setr_ps(first_[0], first_[4], first_[8], first_[12]);
  }
  void store(__m128 v) {
    if (along_row_) {
      _mm_store_ps(first_, v);
      return;
    }
    alignas(16) float values[4];
    _mm_store_ps(values, v);
    for (int l = 0; l < 4; ++l) first_[4 * l] = values[l];
  }

 private:
  bool along_row_;
  float* first_;
};

class Clustering {
 public:
  Clustering(PointDistances distances, std::size_t points)
      : table_(std::move(distances.table)), points_(points), active_(points) {
    slots_.size.assign(points, 1);
    slots_.id.resize(points);
    std::iota(slots_.id.begin(), slots_.id.end(), std::uint32_t{0});
    slots_.nearest = std::move(distances.nearest.slot);
    slots_.distance = std::move(distances.nearest.distance);
    slots_.dirty.assign(points, 0);
    for (std::uint32_t i = 0; i < points; ++i) {
      if (std::isfinite(slots_.distance[i])) queue_.push(slots_.distance[i], i);
    }
  }

  // Merge step m: takes queue entries until one is current and merges its pair. False when the queue runs out.
  bool merge_next(std::size_t m, std::vector<AhcMerge>& merges) {
    while (!queue_.empty()) {
      const auto [d, i] = queue_.top();
      queue_.pop();
      if (slots_.size[i] == 0) continue;
      const std::uint32_t j = slots_.nearest[i];
      // A clean slot with a finite distance holds D(i, j) itself, which spares a miss in the table per entry.
      const bool clean = !slots_.dirty[i] && std::isfinite(slots_.distance[i]);
      if (slots_.size[j] == 0 || std::abs((clean ? slots_.distance[i] : table_.at(i, j)) - d) >= 1e-8f) {
        if (!clean || d == slots_.distance[i]) {
          search(i);
        } else {
          queue_.push(slots_.distance[i], i);
        }
        continue;
      }
      merge(i, j, m, merges);
      if (table_.count() >= PACK_MIN && 2 * active_ <= table_.count()) pack();
      return true;
    }
    return false;
  }

 private:
  // Finds slot x's nearest active neighbour, stores it, and queues it when finite.
  void search(std::uint32_t x) {
    Best best;
    BestLanes lanes;
    auto one = [&](std::uint32_t k) {
      if (slots_.size[k] != 0) best.offer(table_.at(x, k), k);
    };
    auto four = [&](std::uint32_t k) { lanes.offer(Cells(table_, x, k).load(), lane_slots(k), alive(k)); };
    walk(0, x, x, x, one, four);
    walk(x + 1, static_cast<std::uint32_t>(table_.count()), x, x, one, four);
    lanes.into(best);
    settle(x, best);
  }

  // Calls one(k) for each k of [from, to) outside whole tiles and four(k) for the first k of each whole tile,
  // asking ahead for the cells of the columns of x and y that the stretch walks down (those it lies below).
  template <class One, class Four>
  void walk(std::uint32_t from, std::uint32_t to, std::uint32_t x, std::uint32_t y, One&& one, Four&& four) {
    std::uint32_t k = from;
    for (; k < to && k % 4 != 0; ++k) one(k);
    const bool down_x = to <= x, down_y = to <= y;
    for (; k + 4 <= to; k += 4) {
      if (k + AHEAD < to) {
        if (down_x) __builtin_prefetch(&table_.pair(k + AHEAD, x), 1);
        if (down_y) __builtin_prefetch(&table_.pair(k + AHEAD, y), 1);
      }
      four(k);
    }
    for (; k < to; ++k) one(k);
  }

  // Stores `best` as x's nearest (keeping the old neighbour when there is none) and queues it when finite.
  void settle(std::uint32_t x, const Best& best) {
    if (best.slot != NO_SLOT) slots_.nearest[x] = best.slot;
    slots_.distance[x] = best.distance;
    slots_.dirty[x] = 0;
    if (std::isfinite(best.distance)) queue_.push(best.distance, x);
  }

  __m128i alive(std::uint32_t k) const {
    const __m128i size = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slots_.size.data() + k));
    return _mm_xor_si128(_mm_cmpeq_epi32(size, _mm_setzero_si128()), _mm_set1_epi32(-1));
  }
  static __m128i lane_slots(std::uint32_t k) {
    return _mm_add_epi32(_mm_set1_epi32(static_cast<int>(k)), _mm_setr_epi32(0, 1, 2, 3));
  }

  // The centroid-linkage distance of slot k to the cluster of i and j, from D(i, k) and D(j, k).
  struct Linkage {
    float ni, nj, joined, shared;
    float operator()(float dik, float djk) const {
      const float value = (ni * (dik * dik) + nj * (djk * djk) - shared) / joined;
      return std::sqrt(std::max(0.0f, value));
    }
    __m128 operator()(__m128 dik, __m128 djk) const {
      const __m128 sum = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(ni), _mm_mul_ps(dik, dik)),
                                    _mm_mul_ps(_mm_set1_ps(nj), _mm_mul_ps(djk, djk)));
      const __m128 value = _mm_div_ps(_mm_sub_ps(sum, _mm_set1_ps(shared)), _mm_set1_ps(joined));
      return _mm_sqrt_ps(_mm_max_ps(value, _mm_setzero_ps()));  // a NaN gives 0, as std::max(0, NaN) does
    }
  };

  // Slot k's cache after its distance to j (the cluster that took i) became djk.
  void note(std::uint32_t k, float djk, std::uint32_t i, std::uint32_t j) {
    std::uint32_t& nearest = slots_.nearest[k];
    // Its neighbour merged away or moved: the stored distance no longer tells the nearest.
    if (nearest == i || nearest == j) slots_.dirty[k] = 1;
    if (nearest == i) nearest = j;
    if (djk < slots_.distance[k]) {
      nearest = j;
      slots_.distance[k] = djk;
      slots_.dirty[k] = 0;
      queue_.push(djk, k);
    } else if (djk == slots_.distance[k] && j < nearest) {
      slots_.dirty[k] = 1;  // a search would take the earlier slot of two at the same distance
    }
  }

  // Merges i into j: the record, the centroid-linkage distances of j to every other active slot, their caches
  // and j's own nearest neighbour, in one pass, four tile cells at a time.
  void merge(std::uint32_t i, std::uint32_t j, std::size_t m, std::vector<AhcMerge>& merges) {
    const float dij = table_.at(i, j);
    const float ni = static_cast<float>(slots_.size[i]);
    const float nj = static_cast<float>(slots_.size[j]);
    merges.push_back({static_cast<float>(std::min(slots_.id[i], slots_.id[j])),
                      static_cast<float>(std::max(slots_.id[i], slots_.id[j])), dij, ni + nj});
    slots_.size[j] += slots_.size[i];
    slots_.size[i] = 0;
    slots_.id[j] = static_cast<std::uint32_t>(points_ + m);
    --active_;
    const Linkage linkage{ni, nj, ni + nj, ni * nj * (dij * dij) / (ni + nj)};
    Best best;
    BestLanes lanes;
    auto one = [&](std::uint32_t k) {
      if (slots_.size[k] == 0 || k == i || k == j) return;
      float& djk_cell = table_.at(j, k);
      const float djk = linkage(table_.at(i, k), djk_cell);
      djk_cell = djk;
      note(k, djk, i, j);
      best.offer(djk, k);
    };
    auto four = [&](std::uint32_t k) {
      Cells cells_j(table_, j, k);
      const __m128 djk = linkage(Cells(table_, i, k).load(), cells_j.load());
      cells_j.store(djk);  // a merged-away slot's cell is never read again
      const __m128i live = alive(k);
      const __m128i nearest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(slots_.nearest.data() + k));
      const __m128i touched = _mm_or_si128(_mm_cmpeq_epi32(nearest, _mm_set1_epi32(static_cast<int>(i))),
                                           _mm_cmpeq_epi32(nearest, _mm_set1_epi32(static_cast<int>(j))));
      const __m128 closer = _mm_cmple_ps(djk, _mm_loadu_ps(slots_.distance.data() + k));
      const int hits =
          _mm_movemask_ps(_mm_and_ps(_mm_castsi128_ps(live), _mm_or_ps(_mm_castsi128_ps(touched), closer)));
      if (hits != 0) {
        alignas(16) float values[4];
        _mm_store_ps(values, djk);
        for (std::uint32_t l = 0; l < 4; ++l) {
          if (hits & (1 << l)) note(k + l, values[l], i, j);
        }
      }
      lanes.offer(djk, lane_slots(k), live);
    };
    // Three stretches by where the cells lie: below both (down both columns), between (along one row, down the
    // other column), above both (along both rows). i and j themselves fall outside the whole tiles of each.
    const std::uint32_t low = std::min(i, j), high = std::max(i, j);
    walk(0, low, i, j, one, four);
    if (low + 1 < high) walk(low + 1, high, i, j, one, four);
    walk(high + 1, static_cast<std::uint32_t>(table_.count()), i, j, one, four);
    lanes.into(best);
    settle(j, best);
  }

  // Moves the active slots to the front of the table, in their order, so that the passes stop skipping merged
  // slots and walk a table that shrinks with them. Left as it is while a slot's neighbour is one that merged away (only
  // possible when no finite distance is left to it).
  void pack() {
    const std::size_t count = table_.count();
    std::vector<std::uint32_t> new_slot(count, NO_SLOT);
    std::vector<std::uint32_t> kept;
    kept.reserve(active_);
    for (std::uint32_t p = 0; p < count; ++p) {
      if (slots_.size[p] != 0) {
        new_slot[p] = static_cast<std::uint32_t>(kept.size());
        kept.push_back(p);
      }
    }
    for (std::uint32_t p : kept) {
      if (new_slot[slots_.nearest[p]] == NO_SLOT) return;
    }
    table_.keep_only(kept);
    Slots next;
    for (std::uint32_t p : kept) {
      next.size.push_back(slots_.size[p]);
      next.id.push_back(slots_.id[p]);
      next.nearest.push_back(new_slot[slots_.nearest[p]]);
      next.distance.push_back(slots_.distance[p]);
      next.dirty.push_back(slots_.dirty[p]);
    }
    slots_ = std::move(next);
    queue_.renumber(new_slot);
  }

  DistanceTable table_;
  Slots slots_;
  MinQueue queue_;
  std::size_t points_;
  std::size_t active_;
};

}  // namespace

DiarizeResult<std::vector<AhcMerge>> agglomerative_merges(const std::vector<std::vector<float>>& points,
                                                          const KeepGoing& keep_going) {
  const std::size_t n = points.size();
  std::vector<AhcMerge> merges;
  if (n < 2) return merges;
  auto distances = euclidean_distance_table(points, keep_going);
  if (!distances) return std::unexpected(distances.error());
  Clustering clustering(std::move(*distances), n);
  merges.reserve(n - 1);
  for (std::size_t m = 0; m + 1 < n; ++m) {
    if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());
    if (!clustering.merge_next(m, merges)) break;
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
