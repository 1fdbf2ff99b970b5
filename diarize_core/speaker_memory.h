// The similarity measure for comparing speaker embeddings outside the engine: a cluster's embedding against the
// stored speaker profiles, new speakers against those of an earlier transcript. A pure function; any thread.
#pragma once

#include <span>

namespace corvane::diarize_core {

// The cosine of the angle between `a` and `b`, computed in double precision in index order, unclamped. 0.0 when
// the lengths differ, both are empty, or the product of the two norms is below 1e-10 (a zero vector included).
double cosine_similarity(std::span<const float> a, std::span<const float> b);

}  // namespace corvane::diarize_core
