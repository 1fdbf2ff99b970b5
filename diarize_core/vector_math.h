// Small vector helpers shared by the clustering steps, single precision, sums in index order. Pure functions.
#pragma once

#include <span>
#include <vector>

namespace corvane::diarize_core {

// `v` divided by its Euclidean norm, or by 1e-10 when the norm is smaller (a zero vector stays zero).
std::vector<float> normalised(std::span<const float> v);

// The dot product over the shorter of the two lengths.
float dot_over_shorter(std::span<const float> a, std::span<const float> b);

// The index of the centroid with the largest dot product with `point`; on equal products the later one wins.
std::size_t closest_by_dot(std::span<const float> point, const std::vector<std::vector<float>>& centroids);

}  // namespace corvane::diarize_core
