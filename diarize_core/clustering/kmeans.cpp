/*
 * Splits embeddings into at most r groups by k-means on their normalised copies, repeatably
 * because the seeds are fixed. Each restart draws starting centres with k-means++, then alternates
 * nearest-centre assignment with centre means, and the grouping of least inertia is kept. That
 * grouping only supplies centroids: the returned labels come from a last comparison of the points
 * with them, so they can differ from it.
 */
#include "diarize_core/clustering/kmeans.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "diarize_core/vector_math.h"

namespace corvane::diarize_core {

double Xorshift64::next() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  // A state close to 2^64 rounds up to 2^64 as a double, so the result can be exactly 1.0.
  return static_cast<double>(state_) / 18446744073709551616.0;
}

double squared_distance(const std::vector<float>& point, const std::vector<float>& centre) {
  const std::size_t len = std::min(point.size(), centre.size());
  double sum = 0.0;
  for (std::size_t d = 0; d < len; ++d) {
    // The subtraction runs in float and only its result is widened.
    const double diff = point[d] - centre[d];
    sum += diff * diff;
  }
  return sum;
}

std::vector<std::vector<float>> kmeans_pp(const std::vector<std::vector<float>>& points, std::size_t r,
                                          Xorshift64& rng) {
  std::vector<std::vector<float>> centres;
  const std::size_t t = points.size();
  if (t == 0 || r == 0) return centres;
  // The remainder turns the index t of a 1.0 draw into 0. With t = 5, a draw of 0.5 gives
  // floor(2.5) = 2.
  centres.push_back(points[static_cast<std::size_t>(std::floor(rng.next() * static_cast<double>(t))) % t]);
  std::vector<double> nearest(t);
  while (centres.size() < r) {
    double total = 0.0;
    for (std::size_t p = 0; p < t; ++p) {
      double best = DBL_MAX;
      for (const auto& c : centres) best = std::min(best, squared_distance(points[p], c));
      nearest[p] = best;
      total += best;
    }
    // Every point already coincides with a centre, so fewer than r centres come back.
    if (total <= 0.0) break;
    // Chance grows with squared distance: for nearest 0, 1, 3 and a draw of 0.5 the target is 2,
    // running goes 0, 1, 4, and point 2 is chosen.
    const double target = rng.next() * total;
    std::size_t chosen = t - 1;
    double running = 0.0;
    for (std::size_t p = 0; p < t; ++p) {
      running += nearest[p];
      if (running >= target) {
        chosen = p;
        break;
      }
    }
    centres.push_back(points[chosen]);
  }
  return centres;
}

namespace {

// The centre of the smallest squared distance; the first of equal ones.
std::size_t nearest_centre(const std::vector<float>& point, const std::vector<std::vector<float>>& centres) {
  std::size_t best = 0;
  double distance = DBL_MAX;
  for (std::size_t c = 0; c < centres.size(); ++c) {
    const double d = squared_distance(point, centres[c]);
    if (d < distance) {
      distance = d;
      best = c;
    }
  }
  return best;
}

}  // namespace

DiarizeResult<std::vector<std::size_t>> kmeans_speaker_correction(const std::vector<std::vector<float>>& embeddings,
                                                                  std::size_t r, const KeepGoing& keep_going) {
  const std::size_t t = embeddings.size();
  std::vector<std::vector<float>> points;
  points.reserve(t);
  for (const auto& e : embeddings) points.push_back(normalised(e));

  std::vector<std::size_t> kept(t);
  if (r >= t) {
    for (std::size_t p = 0; p < t; ++p) kept[p] = p;
  } else {
    double best_inertia = DBL_MAX;
    for (std::uint64_t restart = 0; restart < 3; ++restart) {
      if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());
      Xorshift64 rng(42 + restart);
      // A state as small as 42 yields a draw of about 2.5e-9, which would pick point 0 as the
      // first centre; these steps spread the bits first.
      for (int i = 0; i < 4; ++i) rng.next();
      std::vector<std::vector<float>> centres = kmeans_pp(points, r, rng);
      std::vector<std::size_t> assignment(t, 0);
      for (int iteration = 0; iteration < 300; ++iteration) {
        if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());
        bool changed = false;
        for (std::size_t p = 0; p < t; ++p) {
          const std::size_t c = nearest_centre(points[p], centres);
          if (c != assignment[p]) {
            assignment[p] = c;
            changed = true;
          }
        }
        if (!changed) break;
        for (std::size_t c = 0; c < centres.size(); ++c) {
          std::vector<double> sum(centres[c].size(), 0.0);
          std::size_t count = 0;
          for (std::size_t p = 0; p < t; ++p) {
            if (assignment[p] != c) continue;
            ++count;
            for (std::size_t d = 0; d < sum.size() && d < points[p].size(); ++d) sum[d] += points[p][d];
          }
          // A centre without points stays where it was, which also avoids dividing by zero.
          if (count == 0) continue;
          for (std::size_t d = 0; d < sum.size(); ++d) {
            centres[c][d] = static_cast<float>(sum[d] / static_cast<double>(count));
          }
        }
      }
      double inertia = 0.0;
      for (std::size_t p = 0; p < t; ++p) inertia += squared_distance(points[p], centres[assignment[p]]);
      if (inertia < best_inertia) {
        best_inertia = inertia;
        kept = assignment;
      }
    }
  }

  // The means are taken over the embeddings as given, not the unit-length points, so longer
  // embeddings weigh more in their centroid's direction.
  std::vector<std::vector<float>> centroids = group_means(embeddings, kept, r);
  for (auto& centroid : centroids) centroid = normalised(centroid);
  std::vector<std::size_t> labels(t);
  for (std::size_t p = 0; p < t; ++p) labels[p] = closest_by_dot(points[p], centroids);
  return labels;
}

}  // namespace corvane::diarize_core
