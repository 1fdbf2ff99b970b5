// SegmentorDiarizer::process_cancellable: the checks common to both batch pipelines, then the pipeline of the
// engine's mode.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "diarize_core/chunk_pipeline.h"
#include "diarize_core/segmentation.h"
#include "diarize_core/segmentor_diarizer.h"
#include "diarize_core/signal_pipeline.h"

namespace corvane::diarize_core {

DiarizeResult<DiarizationResult> SegmentorDiarizer::process_cancellable(std::span<const float> samples,
                                                                        const ProgressCallback& progress,
                                                                        const KeepGoing& keep_going) {
  if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());
  const double step = std::trunc(stride_secs * static_cast<double>(SAMPLE_RATE));
  if (!shared_backbone() && !(step >= 1.0)) {
    return diarize_fail(fmt::format("stride_secs {} gives a window step under one sample", stride_secs));
  }
  if (samples.empty()) return DiarizationResult{};
  // A step beyond any recording gives the same single window as the longest one that fits a size_t.
  const auto window_step = static_cast<std::size_t>(std::min(step, 1e15));

  report_progress(progress, 1, "Running neural segmentation...");
  const auto run_start = std::chrono::steady_clock::now();
  if (shared_backbone()) return run_chunk_pipeline(*this, samples, progress, keep_going, run_start);
  return run_signal_pipeline(*this, samples, window_step, progress, keep_going, run_start);
}

}  // namespace corvane::diarize_core
