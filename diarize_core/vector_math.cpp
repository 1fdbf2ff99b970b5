/*
 * Plain loops that normalise, compare and average float vectors. closest_by_dot ranks through
 * dot_over_shorter, so its order matches cosine similarity only when the centroids have equal
 * norms.
 */
#include "diarize_core/vector_math.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace corvane::diarize_core {

std::vector<float> normalised(std::span<const float> v) {
  float squares = 0.0f;
  for (float x : v) squares += x * x;
  const float norm = std::max(std::sqrt(squares), 1e-10f);
  std::vector<float> out(v.begin(), v.end());
  for (float& x : out) x /= norm;
  return out;
}

float dot_over_shorter(std::span<const float> a, std::span<const float> b) {
  const std::size_t len = std::min(a.size(), b.size());
  float sum = 0.0f;
  for (std::size_t d = 0; d < len; ++d) sum += a[d] * b[d];
  return sum;
}

std::vector<std::vector<float>> group_means(const std::vector<std::vector<float>>& vectors,
                                            const std::vector<std::size_t>& labels, std::size_t groups) {
  const std::size_t length = vectors.empty() ? 0 : vectors[0].size();
  std::vector<std::vector<float>> means(groups, std::vector<float>(length, 0.0f));
  std::vector<std::size_t> counts(groups, 0);
  for (std::size_t p = 0; p < vectors.size(); ++p) {
    // Requires labels to hold an entry below groups for each vector, since it is used directly as
    // an index.
    auto& sum = means[labels[p]];
    // A vector shorter than the first adds only the values it has, yet counts fully in the
    // divisor: (2, 4) and (6) average to (4, 2).
    for (std::size_t d = 0; d < length && d < vectors[p].size(); ++d) sum[d] += vectors[p][d];
    ++counts[labels[p]];
  }
  for (std::size_t g = 0; g < groups; ++g) {
    if (counts[g] == 0) continue;
    for (float& v : means[g]) v /= static_cast<float>(counts[g]);
  }
  return means;
}

std::size_t closest_by_dot(std::span<const float> point, const std::vector<std::vector<float>>& centroids) {
  std::size_t best = 0;
  float best_dot = -std::numeric_limits<float>::infinity();
  for (std::size_t c = 0; c < centroids.size(); ++c) {
    const float dot = dot_over_shorter(point, centroids[c]);
    // Products 0.2, 0.7, 0.7 give index 2. A NaN product does not pass, and without centroids the
    // answer is still 0.
    if (dot >= best_dot) {
      best_dot = dot;
      best = c;
    }
  }
  return best;
}

}  // namespace corvane::diarize_core
