// What the speaker clustering reads of the engine: the clustering settings, the two transforms into PLDA space
// with the PLDA variances that VBx uses (the built-in table, not the ones computed from the model file), and the
// embedding keys and results that the clustering hands back. The engine builds one ClusteringSetup when it is
// constructed and keeps it read-only; any number of threads may read it.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "diarize_core/transforms.h"

namespace corvane::diarize_core {

// The 128 between-speaker variances, in decreasing order, that VBx weighs the PLDA dimensions with.
extern const std::array<float, 128> BUILTIN_PLDA_PSI;

struct ClusteringSetup {
  float ahc_threshold = 0.65f;
  float fa = 0.07f;
  float fb = 0.8f;
  double min_pi = 1e-7;
  std::optional<std::uint32_t> num_speakers;  // the requested speaker count, when the user fixed one
  PldaParams transforms;                      // plda.psi is BUILTIN_PLDA_PSI (see with_builtin_psi)
};

// The transforms with the PLDA variances replaced by the built-in table.
PldaParams with_builtin_psi(PldaParams transforms);

// Where an embedding came from: its window in the whole recording and the speaker slot inside that window.
struct EmbeddingKey {
  std::size_t global_window = 0;
  std::size_t local_speaker = 0;
  auto operator<=>(const EmbeddingKey&) const = default;
};

// The clustering's result: a speaker for every key, a centroid (the plain mean of the speaker's embeddings as
// given) for every speaker 0 … speaker_count − 1.
struct SpeakerClustering {
  std::map<EmbeddingKey, std::size_t> key_speakers;
  std::map<std::size_t, std::vector<float>> centroids;
  std::size_t speaker_count = 0;
};

// The indices, ascending, of the priors that are strictly greater than `threshold` once widened to double.
std::vector<std::size_t> active_speaker_indices(std::span<const float> priors, double threshold);

}  // namespace corvane::diarize_core
