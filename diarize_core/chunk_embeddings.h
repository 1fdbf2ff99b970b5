// Speaker embeddings of one 30 s outer chunk in the shared-backbone mode: the chunk's filterbank features go once
// through the backbone model, whose frame features are then pooled, per window and local speaker, under that
// speaker's clean-speech mask (frames where the speaker is active and nobody overlaps): a weighted mean and
// standard deviation, which the FC layer turns into the embedding.
//
// Which windows: those that end within the valid audio plus one step, the step being 20 / (V − 1) s for V
// windows; which speakers: those with more than 2 active frames in the window. Each window is pooled where the
// segmentation ran it, w seconds into the chunk (mask frame trunc(58.9·w)), and is placed on the recording's
// 1 s window grid at w + hop_seconds · chunk index, also for the shorter last chunks.
//
// Too little audio is no error (fewer than 10 feature rows: no embeddings). Errors: the runtime's text of the
// backbone run; a backbone output that is not four-dimensional [1, C, F, T] (naming its shape); an FC weight
// holding fewer than (bias length) × 2·C·F values or a segmentation whose lists disagree (naming the counts).
// Pure apart from the backbone session, which the caller holds exclusively; the FC arrays are only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "diarize_core/error.h"
#include "diarize_core/ort_session.h"
#include "diarize_core/segmentation.h"
#include "diarize_core/speaker_emb_result.h"

namespace corvane::diarize_core {

inline constexpr std::size_t CHUNK_SAMPLES = 480000;       // 30 s
inline constexpr std::size_t CHUNK_MASK_FRAMES = 3 * SEG_FRAMES;  // 1767
inline constexpr std::uint32_t CHUNK_HOP_SECONDS = 21;

// `chunk` holds the chunk's samples zero-padded to 480000; `valid_samples` of them are real audio. The FC
// weight is row-major, one row of 2·D values per output.
DiarizeResult<std::vector<SpeakerEmbResult>> embed_30s_chunk(OrtSession& backbone, std::span<const float> fc_weight,
                                                             std::span<const float> fc_bias,
                                                             std::span<const float> chunk, const ChunkSegOutput& seg,
                                                             std::uint32_t chunk_index, std::uint32_t hop_seconds,
                                                             std::size_t valid_samples);

// embed_30s_chunk in its two halves, for a caller that runs the backbone beside the chunk's segmentation (the
// backbone reads only the audio): the backbone's frame features of the chunk (none for too little audio), then
// the pooling of them under the segmentation. Together they answer what embed_30s_chunk answers.
struct ChunkBackboneFeatures {
  std::vector<float> values;  // value (c, f) at frame t lies at (c·F + f)·T + t
  std::size_t features = 0;   // D = C·F
  std::size_t frames = 0;     // T
};
DiarizeResult<std::optional<ChunkBackboneFeatures>> chunk_backbone_features(OrtSession& backbone,
                                                                            std::span<const float> chunk);
DiarizeResult<std::vector<SpeakerEmbResult>> pool_chunk_embeddings(const std::optional<ChunkBackboneFeatures>& features,
                                                                   std::span<const float> fc_weight,
                                                                   std::span<const float> fc_bias,
                                                                   const ChunkSegOutput& seg, std::uint32_t chunk_index,
                                                                   std::uint32_t hop_seconds, std::size_t valid_samples);

}  // namespace corvane::diarize_core
