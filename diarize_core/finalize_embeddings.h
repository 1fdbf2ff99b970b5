// The last stage of the shared-backbone mode, shared by the batch run and the recording-time session: all of a
// recording's speaker embeddings in, the DiarizationResult out. Embeddings with any non-finite value are dropped
// (counted in the result, warned about); the rest are sorted by window and local speaker and clustered with
// cluster_vbx, on their clean part only (clean_ratio above 0.19) when there is one; then every embedding, clean
// or not, takes the speaker whose normalised centroid is nearest by dot product (ties: the higher speaker), and
// the frame-vote timeline (frame_vote_timeline.h) is built from them.
//
// Progress: 70 "PLDA + VBx clustering...", 85 "Building timeline...", 100 "Diarization complete" (none for an
// empty list, which gives an empty result at once). The keep-going check is asked after the 70 and the 85 and
// inside the clustering.
//
// Errors: "all {n} speaker embeddings are non-finite; aborting diarization (corrupt embedding model output)";
// the cancellation; the clustering's errors unchanged. Runs on the caller's thread; the setup is only read.
#pragma once

#include <vector>

#include "diarize_core/clustering/clustering_setup.h"
#include "diarize_core/diarization_result.h"
#include "diarize_core/error.h"
#include "diarize_core/frame_vote_timeline.h"
#include "diarize_core/keep_going.h"
#include "diarize_core/progress.h"
#include "diarize_core/speaker_emb_result.h"

namespace corvane::diarize_core {

// Every embedding's speaker: the one whose normalised centroid has the largest dot product with the normalised
// embedding, over the shorter length (ties: the higher speaker); 0 for all when there are no centroids.
std::vector<std::size_t> nearest_speaker_labels(const std::vector<SpeakerEmbResult>& embeddings,
                                                const SpeakerClustering& clustering);

// `duration` is the recording's length in seconds (samples / 16000); the result reports it rounded to
// milliseconds.
DiarizeResult<DiarizationResult> finalize_speaker_embeddings(const ClusteringSetup& clustering,
                                                             const FrameVoteParams& timeline,
                                                             std::vector<SpeakerEmbResult> embeddings,
                                                             const ProgressCallback& progress,
                                                             const KeepGoing& keep_going, double duration);

}  // namespace corvane::diarize_core
