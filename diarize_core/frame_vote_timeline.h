// The speaker timeline of the shared-backbone mode. Every embedding brings its window's 589 activity values and
// the global speaker the clustering gave it; windows start on the recording's 1 s grid and overlap, so each frame
// is seen by several windows. Frame by frame, a speaker's share is the part of the covering windows (each window
// counted once, whichever of its speakers were embedded) in which that speaker was active; the speaker with the
// largest share (ties: the higher index) takes the frame when the share reaches the activity threshold. Optional
// median filtering of the shares and gap bridging follow the engine's parameters. One speaker per frame.
//
// Segments carry no samples and no embedding; start and end are rounded to milliseconds, the end cut at the
// duration. A run that would not end after it starts once rounded (it begins at or past the duration, which the
// grid reaches up to 10 s beyond) gives no segment. Never fails; pure.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "diarize_core/diarization_result.h"
#include "diarize_core/speaker_emb_result.h"

namespace corvane::diarize_core {

struct FrameVoteParams {
  float activity_threshold = 0.5f;    // share at or above which the leading speaker is active
  unsigned median_kernel_frames = 0;  // median filter width; applied only above 1
  double fill_gap_secs = 0.0;         // longest inactive gap closed; 0 is off
};

// `labels` holds one speaker per embedding; embeddings whose label is not below `speaker_count` are skipped.
std::vector<DiarizedSegment> build_timeline_from_embeddings(std::span<const SpeakerEmbResult> embeddings,
                                                            std::span<const std::size_t> labels,
                                                            std::size_t speaker_count, double duration,
                                                            const FrameVoteParams& params);

}  // namespace corvane::diarize_core
