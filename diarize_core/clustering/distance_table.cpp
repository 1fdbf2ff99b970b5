#include "diarize_core/clustering/distance_table.h"

#include <immintrin.h>
#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace corvane::diarize_core {
namespace {

constexpr float INFINITE_DISTANCE = std::numeric_limits<float>::infinity();
constexpr std::size_t LANES = 8;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// Rows of the table filled together, and the columns taken at a time: the points of one column block stay in
// the second-level cache while each row of the block is measured against them.
constexpr std::size_t ROW_BLOCK = 16;
constexpr std::size_t COLUMN_BLOCK = 256;

// The eight partial sums of one pair, in one vector.
typedef float Lanes __attribute__((vector_size(LANES * sizeof(float))));

// The partial sums added pairwise, rounded as the scalar form rounds, and the square root.
inline float finish(const float* s) {
  return std::sqrt(((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])));
}

// The distance of two points of any lengths, over the shorter one: the remainder after the whole groups of eight
// goes into the sums from the first on, as dimension d goes into sum d mod 8.
float euclidean(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t len = std::min(a.size(), b.size());
  float lanes[LANES] = {};
  std::size_t d = 0;
  for (; d + LANES <= len; d += LANES) {
    for (std::size_t l = 0; l < LANES; ++l) {
      const float diff = a[d + l] - b[d + l];
      lanes[l] += diff * diff;
    }
  }
  for (std::size_t l = 0; d < len; ++d, ++l) {
    const float diff = a[d] - b[d];
    lanes[l] += diff * diff;
  }
  return std::sqrt(((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7])));
}

// The distances of point `a` to the `count` points from `first` on, rows of `stride` floats (a multiple of eight,
// zero padded: a padding pair adds 0 to its sum, which leaves the sum as it is). Four points at a time share the
// loads of `a`. The wider build is taken where the processor has it; neither contracts a multiply and an add, so
// both give the scalar form's bits.
__attribute__((target_clones("avx", "default"))) void row_distances(const float* a, const float* first,
                                                                    std::size_t count, std::size_t stride, float* out) {
  // Loads and stores through memcpy: the vector type is wider than the default build's registers.
  Lanes x, e0, e1, e2, e3;
  float sums[4][LANES];
  std::size_t q = 0;
  for (; q + 4 <= count; q += 4) {
    const float* b = first + q * stride;
    Lanes s0 = {}, s1 = {}, s2 = {}, s3 = {};
    for (std::size_t d = 0; d < stride; d += LANES) {
      std::memcpy(&x, a + d, sizeof x);
      std::memcpy(&e0, b + d, sizeof e0);
      std::memcpy(&e1, b + stride + d, sizeof e1);
      std::memcpy(&e2, b + 2 * stride + d, sizeof e2);
      std::memcpy(&e3, b + 3 * stride + d, sizeof e3);
      e0 = x - e0;
      e1 = x - e1;
      e2 = x - e2;
      e3 = x - e3;
      s0 += e0 * e0;
      s1 += e1 * e1;
      s2 += e2 * e2;
      s3 += e3 * e3;
    }
    std::memcpy(sums[0], &s0, sizeof s0);
    std::memcpy(sums[1], &s1, sizeof s1);
    std::memcpy(sums[2], &s2, sizeof s2);
    std::memcpy(sums[3], &s3, sizeof s3);
    for (std::size_t p = 0; p < 4; ++p) out[q + p] = finish(sums[p]);
  }
  for (; q < count; ++q) {
    const float* b = first + q * stride;
    Lanes s0 = {};
    for (std::size_t d = 0; d < stride; d += LANES) {
      std::memcpy(&x, a + d, sizeof x);
      std::memcpy(&e0, b + d, sizeof e0);
      e0 = x - e0;
      s0 += e0 * e0;
    }
    std::memcpy(sums[0], &s0, sizeof s0);
    out[q] = finish(sums[0]);
  }
}

__attribute__((target("avx2,fma"))) inline void store(__m256 s, float* out) {
  alignas(32) float sums[LANES];
  _mm256_store_ps(sums, s);
  *out = finish(sums);
}

// Two rows against the same points, on processors with fused multiply-add: the additions into the second row's
// sums run as p·1 + s, which rounds exactly as p + s does, on the multiply units, so that the adders (which also
// subtract) and the multipliers carry the same load; the two rows share the loads of four points. The file is
// built without multiply-add contraction, so no other product and sum is fused.
__attribute__((target("avx2,fma"))) void two_row_distances_fma(const float* a0, const float* a1, const float* first,
                                                               std::size_t count, std::size_t stride, float* out0,
                                                               float* out1) {
  const __m256 one = _mm256_set1_ps(1.0f);
  std::size_t q = 0;
  for (; q + 4 <= count; q += 4) {
    const float* b = first + q * stride;
    __m256 s00 = _mm256_setzero_ps(), s01 = s00, s02 = s00, s03 = s00;
    __m256 s10 = s00, s11 = s00, s12 = s00, s13 = s00;
    for (std::size_t d = 0; d < stride; d += LANES) {
      const __m256 x0 = _mm256_loadu_ps(a0 + d);
      const __m256 x1 = _mm256_loadu_ps(a1 + d);
      __m256 y = _mm256_loadu_ps(b + d);
      __m256 e0 = _mm256_sub_ps(x0, y), e1 = _mm256_sub_ps(x1, y);
      s00 = _mm256_add_ps(s00, _mm256_mul_ps(e0, e0));
      s10 = _mm256_fmadd_ps(_mm256_mul_ps(e1, e1), one, s10);
      y = _mm256_loadu_ps(b + stride + d);
      e0 = _mm256_sub_ps(x0, y), e1 = _mm256_sub_ps(x1, y);
      s01 = _mm256_add_ps(s01, _mm256_mul_ps(e0, e0));
      s11 = _mm256_fmadd_ps(_mm256_mul_ps(e1, e1), one, s11);
      y = _mm256_loadu_ps(b + 2 * stride + d);
      e0 = _mm256_sub_ps(x0, y), e1 = _mm256_sub_ps(x1, y);
      s02 = _mm256_add_ps(s02, _mm256_mul_ps(e0, e0));
      s12 = _mm256_fmadd_ps(_mm256_mul_ps(e1, e1), one, s12);
      y = _mm256_loadu_ps(b + 3 * stride + d);
      e0 = _mm256_sub_ps(x0, y), e1 = _mm256_sub_ps(x1, y);
      s03 = _mm256_add_ps(s03, _mm256_mul_ps(e0, e0));
      s13 = _mm256_fmadd_ps(_mm256_mul_ps(e1, e1), one, s13);
    }
    store(s00, out0 + q), store(s01, out0 + q + 1), store(s02, out0 + q + 2), store(s03, out0 + q + 3);
    store(s10, out1 + q), store(s11, out1 + q + 1), store(s12, out1 + q + 2), store(s13, out1 + q + 3);
  }
  for (; q < count; ++q) {
    const float* b = first + q * stride;
    __m256 s0 = _mm256_setzero_ps(), s1 = s0;
    for (std::size_t d = 0; d < stride; d += LANES) {
      const __m256 y = _mm256_loadu_ps(b + d);
      const __m256 e0 = _mm256_sub_ps(_mm256_loadu_ps(a0 + d), y);
      const __m256 e1 = _mm256_sub_ps(_mm256_loadu_ps(a1 + d), y);
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(e0, e0));
      s1 = _mm256_fmadd_ps(_mm256_mul_ps(e1, e1), one, s1);
    }
    store(s0, out0 + q);
    store(s1, out1 + q);
  }
}

// Rows a0 and a1 against the `count` points from `first` on.
void two_row_distances(const float* a0, const float* a1, const float* first, std::size_t count, std::size_t stride,
                       float* out0, float* out1) {
  static const bool fused = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  if (fused) {
    two_row_distances_fma(a0, a1, first, count, stride, out0, out1);
  } else {
    row_distances(a0, first, count, stride, out0);
    row_distances(a1, first, count, stride, out1);
  }
}

inline void offer(NearestPoints& nearest, std::size_t x, float d, std::uint32_t k) {
  if (nearer(d, k, nearest.distance[x], nearest.slot[x])) {
    nearest.distance[x] = d;
    nearest.slot[x] = k;
  }
}

// Row i's distances d[0 …] to the points from `from` to `to` go into the table and meet the nearest points of
// both ends, four at a time where the tiles allow.
void record_row(std::size_t i, std::size_t from, std::size_t to, const float* d, PointDistances& out) {
  NearestPoints& nearest = out.nearest;
  auto one = [&](std::size_t j) {
    const float v = d[j - from];
    out.table.pair(i, j) = v;
    offer(nearest, i, v, static_cast<std::uint32_t>(j));
    offer(nearest, j, v, static_cast<std::uint32_t>(i));
  };
  std::size_t j = from;
  for (; j < to && j % 4 != 0; ++j) one(j);
  BestLanes own;
  const __m128i row = _mm_set1_epi32(static_cast<int>(i));
  const __m128 inf = _mm_set1_ps(INFINITE_DISTANCE);
  for (; j + 4 <= to; j += 4) {
    const __m128 v = _mm_loadu_ps(d + (j - from));
    _mm_store_ps(out.table.four(i, j), v);
    const __m128i columns = _mm_add_epi32(_mm_set1_epi32(static_cast<int>(j)), _mm_setr_epi32(0, 1, 2, 3));
    own.offer(v, columns, _mm_set1_epi32(-1));
    // `nearer` for the four points at the other end, whose candidate is point i.
    float* best = nearest.distance.data() + j;
    auto* slot = reinterpret_cast<__m128i*>(nearest.slot.data() + j);
    const __m128 b = _mm_loadu_ps(best);
    const __m128i k = _mm_loadu_si128(slot);
    const __m128 tie =
        _mm_and_ps(_mm_and_ps(_mm_cmpeq_ps(v, b), _mm_cmplt_ps(v, inf)), _mm_castsi128_ps(_mm_cmplt_epi32(row, k)));
    const __m128 take = _mm_or_ps(_mm_cmplt_ps(v, b), tie);
    _mm_storeu_ps(best, _mm_or_ps(_mm_and_ps(take, v), _mm_andnot_ps(take, b)));
    const __m128i take_i = _mm_castps_si128(take);
    _mm_storeu_si128(slot, _mm_or_si128(_mm_and_si128(take_i, row), _mm_andnot_si128(take_i, k)));
  }
  Best row_best;
  own.into(row_best);
  offer(nearest, i, row_best.distance, row_best.slot);
  for (; j < to; ++j) one(j);
}

struct FreeFloats {
  void operator()(float* p) const { std::free(p); }
};

std::unique_ptr<float, FreeFloats> aligned_floats(std::size_t count, std::size_t alignment) {
  const std::size_t bytes = std::max<std::size_t>(1, count * sizeof(float));
  auto* p = static_cast<float*>(std::aligned_alloc(alignment, (bytes + alignment - 1) / alignment * alignment));
  if (p == nullptr) throw std::bad_alloc();
  return std::unique_ptr<float, FreeFloats>(p);
}

}  // namespace

void DistanceTable::Release::operator()(float* p) const { std::free(p); }

constexpr std::size_t TILE = 16;

std::vector<std::size_t> DistanceTable::row_bases(std::size_t n) {
  std::vector<std::size_t> base(n);
  const std::size_t tiles_across = (n + 3) / 4;
  for (std::size_t r = 0; r < n; ++r) {
    const std::size_t tile_row = r / 4;
    const std::size_t tiles_before = tile_row * tiles_across - (tile_row * tile_row - tile_row) / 2;
    base[r] = (tiles_before - tile_row) * TILE + (r % 4) * 4;
  }
  return base;
}

DistanceTable::DistanceTable(std::size_t n) : base_(row_bases(n)) {
  const std::size_t tiles_across = (n + 3) / 4;
  const std::size_t bytes = tiles_across * (tiles_across + 1) / 2 * TILE * sizeof(float);
  const std::size_t alignment = bytes >= HUGE_PAGE ? HUGE_PAGE : 64;
  values_.reset(aligned_floats(bytes / sizeof(float), alignment).release());
  // Only advice: without huge pages the table works the same, its columns just walk slower.
  if (alignment == HUGE_PAGE) ::madvise(values_.get(), (bytes + alignment - 1) / alignment * alignment, MADV_HUGEPAGE);
}

void DistanceTable::keep_only(const std::vector<std::uint32_t>& kept) {
  const std::vector<std::size_t> old_base = std::exchange(base_, row_bases(kept.size()));
  float* values = values_.get();
  const std::size_t n = kept.size();
  // In the new table's address order, so that no cell is written before every cell at or below that place has
  // been read.
  for (std::size_t tile_row = 0; 4 * tile_row < n; ++tile_row) {
    for (std::size_t tile_column = tile_row; 4 * tile_column < n; ++tile_column) {
      for (std::size_t r = 4 * tile_row; r < std::min(n, 4 * tile_row + 4); ++r) {
        for (std::size_t c = std::max(r + 1, 4 * tile_column); c < std::min(n, 4 * tile_column + 4); ++c) {
          values[base_[r] + column(c)] = values[old_base[kept[r]] + column(kept[c])];
        }
      }
    }
  }
}

DiarizeResult<PointDistances> euclidean_distance_table(const std::vector<std::vector<float>>& points,
                                                       const KeepGoing& keep_going) {
  const std::size_t n = points.size();
  PointDistances out{DistanceTable(n), NearestPoints{std::vector<std::uint32_t>(n, 0), std::vector<float>(n, INFINITE_DISTANCE)}};
  if (n < 2) return out;
  const std::size_t len = points[0].size();
  const bool same_length =
      std::all_of(points.begin(), points.end(), [&](const std::vector<float>& p) { return p.size() == len; });
  const std::size_t stride = (len + LANES - 1) / LANES * LANES;
  std::unique_ptr<float, FreeFloats> rows;
  if (same_length) {
    rows = aligned_floats(n * stride, 64);
    std::fill_n(rows.get(), n * stride, 0.0f);
    for (std::size_t p = 0; p < n; ++p) std::copy(points[p].begin(), points[p].end(), rows.get() + p * stride);
  }
  std::vector<float> cells(COLUMN_BLOCK + 1), next_cells(COLUMN_BLOCK);
  for (std::size_t i0 = 0; i0 + 1 < n; i0 += ROW_BLOCK) {
    const std::size_t i1 = std::min(i0 + ROW_BLOCK, n - 1);
    for (std::size_t i = i0; i < i1; ++i) {
      if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());
    }
    for (std::size_t j0 = i0 + 1; j0 < n; j0 += COLUMN_BLOCK) {
      const std::size_t j1 = std::min(j0 + COLUMN_BLOCK, n);
      for (std::size_t i = i0; i < i1; i += 2) {
        const std::size_t from = std::max(j0, i + 1);
        if (from >= j1) continue;
        if (!same_length) {
          for (std::size_t j = from; j < j1; ++j) cells[j - from] = euclidean(points[i], points[j]);
          record_row(i, from, j1, cells.data(), out);
          if (i + 1 < i1) {
            const std::size_t next_from = std::max(j0, i + 2);
            for (std::size_t j = next_from; j < j1; ++j)
              next_cells[j - next_from] = euclidean(points[i + 1], points[j]);
            if (next_from < j1) record_row(i + 1, next_from, j1, next_cells.data(), out);
          }
          continue;
        }
        const float* row = rows.get() + i * stride;
        if (i + 1 == i1) {
          row_distances(row, rows.get() + from * stride, j1 - from, stride, cells.data());
          record_row(i, from, j1, cells.data(), out);
          continue;
        }
        // Rows i and i + 1 together from column i + 2 on; the pair (i, i + 1) alone when this block holds it.
        const std::size_t shared = std::max(j0, i + 2);
        const std::size_t own = shared - from;  // 0 or 1
        if (own == 1) row_distances(row, row + stride, 1, stride, cells.data());
        if (shared < j1) {
          two_row_distances(row, row + stride, rows.get() + shared * stride, j1 - shared, stride, cells.data() + own,
                            next_cells.data());
          record_row(i + 1, shared, j1, next_cells.data(), out);
        }
        record_row(i, from, j1, cells.data(), out);
      }
    }
  }
  return out;
}

}  // namespace corvane::diarize_core
