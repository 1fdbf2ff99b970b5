/*
 * Accumulates the dot product and both squared norms in one pass; the norm test before the
 * division turns a zero vector into 0.0 rather than NaN.
 */
#include "diarize_core/speaker_memory.h"

#include <cmath>

namespace corvane::diarize_core {

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double dot = 0.0, na = 0.0, nb = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  const double denominator = std::sqrt(na) * std::sqrt(nb);
  if (denominator < 1e-10) return 0.0;
  return dot / denominator;
}

}  // namespace corvane::diarize_core
