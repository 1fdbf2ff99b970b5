/*
 * Cuts one window of audio into a separate signal for each local speaker. Activity per frame
 * decides which frames belong to a speaker, and the frame table carries that choice over to
 * samples. Signals and keys are appended together, so entry k of one describes entry k of the
 * other.
 */
#include "diarize_core/speaker_signals.h"

#include <algorithm>
#include <array>

namespace corvane::diarize_core {

// Sample 271 gives 271 * 589 / 160000 = 0 and sample 272 gives 1, so a frame covers about 272
// samples.
std::vector<std::size_t> sample_to_frame_table() {
  std::vector<std::size_t> table(SEG_WINDOW_SAMPLES);
  for (std::size_t i = 0; i < SEG_WINDOW_SAMPLES; ++i) {
    table[i] = std::min(i * SEG_FRAMES / SEG_WINDOW_SAMPLES, SEG_FRAMES - 1);
  }
  return table;
}

ChunkSignals extract_chunk_signals(std::span<const float> samples, std::span<const SpeakerRow> activity,
                                   std::size_t window_index, std::size_t window_step, std::size_t total_samples,
                                   std::size_t min_signal_samples, std::size_t min_active_frames,
                                   std::span<const std::size_t> frame_of) {
  ChunkSignals out;
  // Frames beyond the given activity rows stay zero in the arrays below and so count as inactive.
  const std::size_t frames = std::min(activity.size(), SEG_FRAMES);
  total_samples = std::min(total_samples, samples.size());
  const std::size_t start = window_index * window_step;
  std::vector<float> window(SEG_WINDOW_SAMPLES, 0.0f);
  // A window starting at or past the end keeps its zeros; the test also keeps the copy range from
  // running backwards.
  if (start < total_samples) {
    const std::size_t end = std::min(total_samples, start + SEG_WINDOW_SAMPLES);
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(start), samples.begin() + static_cast<std::ptrdiff_t>(end),
              window.begin());
  }

  std::array<bool, SEG_FRAMES> overlapped{};
  for (std::size_t k = 0; k < frames; ++k) {
    int active = 0;
    for (float value : activity[k]) active += value > 0.5f ? 1 : 0;
    overlapped[k] = active > 1;
  }

  for (std::size_t j = 0; j < LOCAL_SPEAKERS; ++j) {
    std::array<float, SEG_FRAMES> full{}, clean{};
    std::size_t full_count = 0, clean_count = 0;
    for (std::size_t k = 0; k < frames; ++k) {
      full[k] = activity[k][j];
      clean[k] = activity[k][j] * (overlapped[k] ? 0.0f : 1.0f);
      full_count += full[k] > 0.5f ? 1 : 0;
      clean_count += clean[k] > 0.5f ? 1 : 0;
    }
    const bool use_clean = clean_count >= min_active_frames;
    const auto& chosen = use_clean ? clean : full;
    const std::size_t count = use_clean ? clean_count : full_count;
    // At least 118 frames are needed: 117 / 589 is 0.199 and fails, 118 / 589 is 0.2003 and
    // passes.
    if (count < min_active_frames || static_cast<double>(count) / 589.0 < 0.2) continue;

    std::vector<float> signal;
    const std::size_t table = std::min(frame_of.size(), SEG_WINDOW_SAMPLES);
    for (std::size_t i = 0; i < table; ++i) {
      const std::size_t frame = frame_of[i];
      if (frame < SEG_FRAMES && chosen[frame] > 0.5f) signal.push_back(window[i]);
    }
    if (signal.size() < min_signal_samples) continue;
    out.signals.push_back(std::move(signal));
    out.keys.emplace_back(window_index, j);
  }
  return out;
}

}  // namespace corvane::diarize_core
