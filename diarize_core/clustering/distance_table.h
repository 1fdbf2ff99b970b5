// The pairwise distance table of the agglomerative clustering: the upper triangle of a symmetric n × n table of
// single-precision values (n(n − 1)/2 of them: 128 MB at 8000 points). It is stored in tiles of 4 × 4 cells, one
// cache line each, tile row after tile row: a walk along a row reads four cells per line in address order, and a
// walk down a column also reads four per line rather than one, which is what makes the column walks of the
// clustering affordable. The block is advised for huge pages, so that those walks do not miss the address cache
// at every row either. euclidean_distance_table fills it from points and finds every point's nearest other point
// on the way.
//
// Errors: only the cancellation (DiarizeError::cancelled), asked before each row; nothing is left behind.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "diarize_core/error.h"
#include "diarize_core/keep_going.h"

namespace corvane::diarize_core {

class DistanceTable {
 public:
  explicit DistanceTable(std::size_t n);

  std::size_t count() const { return base_.size(); }
  // The value of the pair (r, c), r < c.
  float& pair(std::size_t r, std::size_t c) { return values_.get()[base_[r] + column(c)]; }
  float& at(std::size_t i, std::size_t j) { return i < j ? pair(i, j) : pair(j, i); }
  // The four cells (r, k) … (r, k + 3) side by side, 16-byte aligned, for k a multiple of 4 above r.
  float* four(std::size_t r, std::size_t k) { return values_.get() + base_[r] + 4 * k; }
  // Becomes the table of the points kept[0 …] (increasing), numbered in that order, in its own memory: each cell
  // moves to a place no later than its old one, so the move needs no second table.
  void keep_only(const std::vector<std::uint32_t>& kept);

 private:
  struct Release {
    void operator()(float* p) const;
  };
  // Column c's place within a tile row of tiles: its tile, then its place in the tile's row.
  static std::size_t column(std::size_t c) { return c + 3 * (c & ~std::size_t{3}); }
  static std::vector<std::size_t> row_bases(std::size_t n);
  // base_[r] + column(c) is the place of (r, c): the tile row of r less the tiles left of its diagonal, then r's
  // row within the tile.
  std::vector<std::size_t> base_;
  std::unique_ptr<float, Release> values_;
};

// Whether candidate k at distance d is nearer than the best so far (best_slot at best_distance): the smaller
// distance below +infinity, of equal ones the smaller slot. Candidates may so be met in any order.
inline bool nearer(float d, std::uint32_t k, float best_distance, std::uint32_t best_slot) {
  return d < best_distance || (d == best_distance && d < std::numeric_limits<float>::infinity() && k < best_slot);
}

// The nearest of candidates met in any order (see `nearer`).
struct Best {
  float distance = std::numeric_limits<float>::infinity();
  std::uint32_t slot = std::numeric_limits<std::uint32_t>::max();
  void offer(float d, std::uint32_t k) {
    if (nearer(d, k, distance, slot)) {
      distance = d;
      slot = k;
    }
  }
};

// Four lanes of nearest candidates, each lane taking only a strictly smaller distance, so each keeps the first
// of its equal minima; `into` then joins them.
struct BestLanes {
  __m128 distance = _mm_set1_ps(std::numeric_limits<float>::infinity());
  __m128i slot = _mm_set1_epi32(-1);
  void offer(__m128 d, __m128i k, __m128i alive) {
    const __m128 take = _mm_and_ps(_mm_castsi128_ps(alive), _mm_cmplt_ps(d, distance));
    distance = _mm_or_ps(_mm_and_ps(take, d), _mm_andnot_ps(take, distance));
    const __m128i take_i = _mm_castps_si128(take);
    slot = _mm_or_si128(_mm_and_si128(take_i, k), _mm_andnot_si128(take_i, slot));
  }
  void into(Best& best) const {
    alignas(16) float d[4];
    alignas(16) std::uint32_t k[4];
    _mm_store_ps(d, distance);
    _mm_store_si128(reinterpret_cast<__m128i*>(k), slot);
    for (int l = 0; l < 4; ++l) best.offer(d[l], k[l]);
  }
};

// Each point's nearest other point: the smallest distance and, of equal ones, the first point; +infinity and
// point 0 when no distance is smaller than +infinity.
struct NearestPoints {
  std::vector<std::uint32_t> slot;
  std::vector<float> distance;
};

struct PointDistances {
  DistanceTable table;
  NearestPoints nearest;
};

// For every pair i < j the square root of the sum of squared differences over the shorter length, in single
// precision, summed in eight partial sums (dimension d into sum d mod 8, the sums then added pairwise).
DiarizeResult<PointDistances> euclidean_distance_table(const std::vector<std::vector<float>>& points,
                                                       const KeepGoing& keep_going);

}  // namespace corvane::diarize_core
