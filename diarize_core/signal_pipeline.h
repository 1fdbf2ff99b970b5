// The batch run's per-signal pipeline (engines built without backbone): 10 s windows stepped by
// trunc(stride_secs · 16000) samples. One producer thread segments the windows in batches of 8 with the first
// segmentation session, cuts each window's speaker signals and computes their filterbank features; it sends one
// window at a time through a channel of 4 to the calling thread, which embeds every signal with the full
// embedding model ("Seg+embed k/n chunks" every 20th and the last window, 1 … 65), clusters the embeddings
// (cluster_vbx) and builds the window-assignment timeline.
//
// Errors: the cancellation (also after the last step, with progress 100 already reported); the producer's
// segmentation error; any embedding run's error; "all {n} speaker embeddings are non-finite; …" when every
// embedding was rejected; the clustering's errors unchanged. No signal at all gives an empty result with the
// duration. The producer has ended when the call returns.
#pragma once

#include <chrono>
#include <span>

#include "diarize_core/diarization_result.h"
#include "diarize_core/error.h"
#include "diarize_core/keep_going.h"
#include "diarize_core/progress.h"

namespace corvane::diarize_core {

class SegmentorDiarizer;

// `step` (in samples, at least 1) is trunc(stride_secs · 16000), checked by the caller.
DiarizeResult<DiarizationResult> run_signal_pipeline(SegmentorDiarizer& engine, std::span<const float> samples,
                                                     std::size_t step, const ProgressCallback& progress,
                                                     const KeepGoing& keep_going,
                                                     std::chrono::steady_clock::time_point run_start);

}  // namespace corvane::diarize_core
