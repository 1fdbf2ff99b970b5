// The engine's answer for one recording: speaker segments on the recording's time axis, one centroid per speaker,
// and the counts a caller needs to judge the run (speakers found, embeddings received and rejected as corrupt).
// Times are seconds rounded to three decimals, half away from zero (round_millis). Plain values; any thread.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::diarize_core {

struct DiarizedSegment {
  std::string speaker;                        // "Speaker 1" for index 0
  std::optional<std::vector<float>> samples;  // the segment's 16 kHz samples (per-signal mode only)
  std::optional<std::vector<float>> embedding;  // the speaker's centroid (per-signal mode only)
  double start = 0.0;
  double end = 0.0;
  std::size_t speaker_index = 0;
};

struct DiarizationResult {
  std::vector<DiarizedSegment> segments;  // sorted by start, stable
  std::map<std::size_t, std::vector<float>> speaker_embeddings;  // speaker index -> mean embedding
  double duration = 0.0;
  std::size_t speaker_count = 0;
  std::size_t rejected_embeddings = 0;  // dropped for non-finite values
  std::size_t total_embeddings = 0;     // received, finite and rejected
};

// `seconds` rounded to three decimals, half away from zero (12.3456 -> 12.346, -0.0005 -> -0.001).
double round_millis(double seconds);

// "Speaker " followed by index + 1.
std::string speaker_name(std::size_t index);

}  // namespace corvane::diarize_core
