#include "diarize_core/diarization_result.h"

#include <cmath>

namespace corvane::diarize_core {

double round_millis(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

std::string speaker_name(std::size_t index) { return "Speaker " + std::to_string(index + 1); }

}  // namespace corvane::diarize_core
