// Neural segmentation: for every frame of a 10 s window (589 frames), which of at most three local speakers talk,
// with at most two at a time. The model scores 7 powerset classes per frame (none; speaker 0; 1; 2; 0+1; 0+2;
// 1+2); a frame's class is its highest score (ties go to the later class) and its speaker probabilities are
// the softmax mass of the classes each speaker is in.
//
// Windows past the real audio (the limit) are padded with zeros to 160000 samples, and an output tensor shorter
// than 589 × 7 values reads as zeros: short audio is never an error. Errors are the runtime's text (tensor,
// run, output), and the first one ends the call with nothing kept.
//
// Each call runs on its caller's thread with its session held exclusively (the chunk form over several sessions
// also on threads of its own, one per further session); different sessions may run at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "diarize_core/error.h"
#include "diarize_core/ort_session.h"

namespace corvane::diarize_core {

inline constexpr std::size_t SAMPLE_RATE = 16000;
inline constexpr std::size_t SEG_WINDOW_SAMPLES = 160000;  // 10 s
inline constexpr std::size_t SEG_FRAMES = 589;
inline constexpr std::size_t SEG_CLASSES = 7;
inline constexpr std::size_t LOCAL_SPEAKERS = 3;
inline constexpr std::size_t CHUNK_WINDOWS = 21;             // windows of one 30 s outer chunk
inline constexpr std::size_t CHUNK_WINDOW_STEP = SAMPLE_RATE;  // 1 s between them

// One value per local speaker (columns 0, 1, 2).
using SpeakerRow = std::array<float, LOCAL_SPEAKERS>;

struct SegWindowResult {
  std::vector<SpeakerRow> speaker_probs;  // 589 rows
  std::vector<std::uint8_t> classes;      // 589 class indices, 0 … 6
};

// One outer chunk's windows, in window order; all four lists hold one entry per window (at most 21).
struct ChunkSegOutput {
  std::vector<std::vector<SpeakerRow>> activity;       // 589 rows of 1.0 (active) / 0.0 per window
  std::vector<std::vector<SpeakerRow>> speaker_probs;  // 589 rows per window, from decode_powerset
  std::vector<SpeakerRow> active_frames;               // frames in which each local speaker is active
  std::vector<std::vector<float>> overlap;             // 589 values: 1.0 where two speakers are active

  std::size_t window_count() const { return activity.size(); }
};

// The local speakers that powerset class `cls` (0 … 6) makes active.
SpeakerRow class_activity(std::uint8_t cls);

// The three local speaker probabilities of one frame's 7 class scores (the engine always passes 7).
SpeakerRow decode_powerset(std::span<const float, SEG_CLASSES> scores);

// The window [start, start + 160000) of `samples`, zeros from `limit` on.
DiarizeResult<SegWindowResult> segment_one_chunk(OrtSession& session, std::span<const float> samples,
                                                 std::size_t start, std::size_t limit);

// Windows chunk_start + 16000·w for w = 0 … 20, stopping at the first start at or beyond `limit`.
DiarizeResult<ChunkSegOutput> segment_30s_chunk(OrtSession& session, std::span<const float> samples,
                                                std::size_t chunk_start, std::size_t limit);
// The same windows spread over `sessions`, each but the first on a thread of its own (the caller's thread runs the
// first): every window depends only on its own audio, so the output is the one-session output. A session that no
// window needs starts no thread; when a thread cannot be started its windows go to the others.
DiarizeResult<ChunkSegOutput> segment_30s_chunk(std::span<OrtSession> sessions, std::span<const float> samples,
                                                std::size_t chunk_start, std::size_t limit);

// One window per start, in order.
DiarizeResult<std::vector<SegWindowResult>> segment_batch(OrtSession& session, std::span<const float> samples,
                                                          std::size_t limit, std::span<const std::size_t> starts);

}  // namespace corvane::diarize_core
