// The batch run's 30 s chunk pipeline (shared-backbone engines). One segmentation worker per segmentation
// session takes chunk indices from a shared counter, segments the chunk and sends it, padded to 480000 samples,
// through a channel bounded at twice the segmentation workers; one embedding worker per backbone session embeds
// each chunk and sends its embeddings through an unbounded channel to the calling thread, which gathers them,
// reports "Processed k/n chunks" (1 … 65) and then hands everything to finalize_speaker_embeddings.
//
// Errors: the cancellation (any worker's keep-going check, or the caller's own, which wins over worker errors);
// otherwise the first worker error in join order (segmentation workers first); a chunk whose embedding fails is
// logged and skipped, but when every chunk failed the run fails with the lowest chunk's error; the
// finalisation's errors unchanged. Every thread has ended when the call returns. Progress is called on the
// calling thread only; keep-going from every worker at once.
#pragma once

#include <chrono>
#include <span>

#include "diarize_core/diarization_result.h"
#include "diarize_core/error.h"
#include "diarize_core/keep_going.h"
#include "diarize_core/progress.h"

namespace corvane::diarize_core {

class SegmentorDiarizer;

DiarizeResult<DiarizationResult> run_chunk_pipeline(SegmentorDiarizer& engine, std::span<const float> samples,
                                                    const ProgressCallback& progress, const KeepGoing& keep_going,
                                                    std::chrono::steady_clock::time_point run_start);

}  // namespace corvane::diarize_core
