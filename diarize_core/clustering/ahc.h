// The first partition of the speaker embeddings before VBx: centroid-linkage agglomerative clustering over the
// Euclidean distances of length-normalised points, cut at a distance threshold. The full distance table is kept
// (n(n − 1)/2 floats: 128 MB at 8000 points), with a nearest-neighbour cache and a lazily checked min-queue, so a
// merge costs O(n) rather than a table scan. bounded_agglomerative_labels keeps n at 8000 or fewer by pooling
// embeddings of the same local speaker in neighbouring windows first.
//
// Errors: only the cancellation (DiarizeError::cancelled), checked before each row of the distance table and
// before each merge; nothing is left behind. Runs on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "diarize_core/clustering/clustering_setup.h"
#include "diarize_core/error.h"
#include "diarize_core/keep_going.h"

namespace corvane::diarize_core {

inline constexpr std::size_t AHC_MAX_POINTS = 8000;

// One merge: the smaller and the larger identifier of the two clusters (point i is identifier i, the cluster of
// merge m is n + m), their distance and the size of the new cluster.
struct AhcMerge {
  float first_id = 0;
  float second_id = 0;
  float distance = 0;
  float size = 0;
};

// The merges of the whole dendrogram, in merge order (n − 1 of them unless the distances run out).
DiarizeResult<std::vector<AhcMerge>> agglomerative_merges(const std::vector<std::vector<float>>& points,
                                                          const KeepGoing& keep_going);

// The labels of the cut: merges are accepted in order up to the first one farther than `threshold` (one at the
// threshold is accepted); labels are numbered by first appearance over the points.
std::vector<std::uint32_t> cut_merges(const std::vector<AhcMerge>& merges, std::size_t point_count, float threshold);

// agglomerative_merges, then cut_merges: one label per point, 0 … clusters − 1.
DiarizeResult<std::vector<std::uint32_t>> agglomerative_cluster(const std::vector<std::vector<float>>& points,
                                                                float threshold, const KeepGoing& keep_going);

// The smallest pooling factor 21·2^k whose pool keys (global_window / factor, local_speaker) number at most
// 8000.
std::size_t ahc_pooling_factor(const std::vector<EmbeddingKey>& keys);

// agglomerative_cluster of the points when there are at most 8000; above that, of the normalised centroids of
// the pools (warning "[segmentor] memory guard: …"), every point taking its pool's label. `keys` holds one key
// per point.
DiarizeResult<std::vector<std::uint32_t>> bounded_agglomerative_labels(const std::vector<std::vector<float>>& points,
                                                                       const std::vector<EmbeddingKey>& keys,
                                                                       float threshold, const KeepGoing& keep_going);

}  // namespace corvane::diarize_core
