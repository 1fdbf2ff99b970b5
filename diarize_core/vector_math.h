// Small vector helpers shared by the clustering steps, single precision, sums in index order. Pure functions.
#pragma once

#include <span>
#include <vector>

namespace corvane::diarize_core {

// `v` divided by its Euclidean norm, or by 1e-10 when the norm is smaller (a zero vector stays zero).
std::vector<float> normalised(std::span<const float> v);

// The dot product over the shorter of the two lengths.
float dot_over_shorter(std::span<const float> a, std::span<const float> b);

// The element-wise mean of the vectors of each group 0 … groups − 1 (`labels` gives each vector's group), over
// the length of the first vector; a group without vectors gets zeros.
std::vector<std::vector<float>> group_means(const std::vector<std::vector<float>>& vectors,
                                            const std::vector<std::size_t>& labels, std::size_t groups);

// The index of the centroid with the largest dot product with `point`; on equal products the later one wins.
std::size_t closest_by_dot(std::span<const float> point, const std::vector<std::vector<float>>& centroids);

}  // namespace corvane::diarize_core
