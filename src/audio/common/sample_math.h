// Arithmetic the capture and pipeline loops share: 64-bit sample and time counters that stop at the largest value
// instead of wrapping, and the root-mean-square level of a block of samples.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "util/saturating.h"

namespace corvane::audio::common {

// a + b, or the largest value when the sum does not fit (util/saturating.h's).
using util::saturating_add;

// The RMS of the samples, summed in double precision; 0 for none.
inline double rms(std::span<const float> samples) {
  double sum = 0.0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(samples.size(), 1)));
}

}  // namespace corvane::audio::common
