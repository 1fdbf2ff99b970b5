// The speaker-count correction: when the user fixed the number of speakers r and VBx found another number, the
// embeddings are repartitioned into exactly r groups by K-Means (k-means++ seeding, three restarts seeded 42,
// 43, 44, the restart of least inertia kept), then each embedding takes the group whose normalised centroid is
// closest by dot product. Fully deterministic: the same embeddings always give the same labels.
//
// Errors: only the cancellation, checked before each restart and each Lloyd iteration. Caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "diarize_core/error.h"
#include "diarize_core/keep_going.h"

namespace corvane::diarize_core {

// The xorshift generator of the seeding: s ^= s << 13; s ^= s >> 7; s ^= s << 17; a draw is s / 2^64.
class Xorshift64 {
 public:
  explicit Xorshift64(std::uint64_t seed) : state_(seed) {}
  double next();

 private:
  std::uint64_t state_;
};

// Squared distance over the shorter length: differences in single precision, squares summed in double.
double squared_distance(const std::vector<float>& point, const std::vector<float>& centre);

// k-means++ seeding of up to r centres from the (normalised) points; fewer when every point already coincides
// with a centre.
std::vector<std::vector<float>> kmeans_pp(const std::vector<std::vector<float>>& points, std::size_t r,
                                          Xorshift64& rng);

// One label per embedding, 0 … r − 1 (some groups may stay empty). Requires 1 ≤ r ≤ embeddings.size().
DiarizeResult<std::vector<std::size_t>> kmeans_speaker_correction(const std::vector<std::vector<float>>& embeddings,
                                                                  std::size_t r, const KeepGoing& keep_going);

}  // namespace corvane::diarize_core
