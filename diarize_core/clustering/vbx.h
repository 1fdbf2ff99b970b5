// Speaker clustering of one recording's embeddings: an agglomerative first partition (ahc.h), refined by VBx, a
// variational-Bayes clustering of the embeddings mapped into PLDA space; the clusters whose prior weight stays
// above `min_pi` become the speakers, and a requested speaker count that VBx missed is enforced by K-Means
// (kmeans.h). All arithmetic is single precision.
//
// Errors: the cancellation (checked in the AHC, before each VBx iteration and in the K-Means restarts), with no
// partial result. Runs on the caller's thread and only reads the setup.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "diarize_core/clustering/clustering_setup.h"
#include "diarize_core/error.h"
#include "diarize_core/keep_going.h"
#include "diarize_core/linalg.h"

namespace corvane::diarize_core {

struct VbxResult {
  RowMatrix gamma;         // T × K responsibilities
  std::vector<float> pi;   // K prior weights
  float objective = 0.0f;  // the last objective; −∞ when no iteration ran
};

// At most `max_iterations` VBx iterations over the features X (T rows), variances Phi (D values) and K clusters,
// from `initial_gamma` (T × K) or uniform responsibilities; stops early when the objective improves by less than
// `threshold`.
DiarizeResult<VbxResult> vbx(const RowMatrix& x, std::span<const float> phi, std::size_t k,
                             const std::optional<RowMatrix>& initial_gamma, int max_iterations, float fa, float fb,
                             float threshold, const KeepGoing& keep_going);

// The speakers of the embeddings (as the embedding model gave them, one key per embedding, same order).
DiarizeResult<SpeakerClustering> cluster_vbx(const ClusteringSetup& setup,
                                             const std::vector<std::vector<float>>& embeddings,
                                             const std::vector<EmbeddingKey>& keys, const KeepGoing& keep_going);

}  // namespace corvane::diarize_core
