// Diarization while a meeting is recorded. The session owns a shared-backbone engine; the recording's 16 kHz mono
// audio is pushed as it arrives, every complete 30 s outer chunk (hop 21 s, as in the batch plan) is segmented
// and embedded inside the push, and finalize runs only the last partial chunk and the clustering
// (finalize_speaker_embeddings), giving the same DiarizationResult as the batch run.
//
// Memory stays bounded: pushes are cut into pieces of at most 480000 samples and, after each chunk, the audio
// before the next chunk's start is dropped, so at most one chunk plus one piece is retained; only the compact
// embeddings of processed chunks are staged.
//
// Errors: the engine's construction errors, and "SegmentorPrecomputeSession requires shared-backbone diarization
// config"; the segmentation and embedding errors of a chunk (the failed chunk stays first in line, so the next
// push or finalize tries it again; what was appended before the failure is kept); "SegmentorPrecomputeSession
// cannot accept audio after finalize"; "SegmentorPrecomputeSession::finalize() may only be called once"; the
// cancellation. A failed or cancelled finalize changes nothing that a later finalize needs.
//
// A chunk is processed inside the call that completes it: its windows are segmented on all of the engine's
// segmentation sessions (the caller's thread and one thread per further session) while the engine's first
// backbone session runs beside them on a thread of its own; each chunk's threads end before the call returns,
// and the values are those of one session working through the chunk alone. Not for concurrent use; calls may
// come from different threads one after another. Released with staged embeddings and no successful finalize, it
// prints a "[segmentor] WARNING" line saying they are dropped.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "diarize_core/diarization_result.h"
#include "diarize_core/error.h"
#include "diarize_core/keep_going.h"
#include "diarize_core/segmentor_config.h"
#include "diarize_core/segmentor_diarizer.h"
#include "diarize_core/speaker_emb_result.h"

namespace corvane::diarize_core {

class SegmentorPrecomputeSession {
 public:
  // The arguments of SegmentorDiarizer::with_config.
  static DiarizeResult<SegmentorPrecomputeSession> create(const std::filesystem::path& segmentation_model,
                                                          const std::filesystem::path& embedding_model,
                                                          const std::filesystem::path& plda_file,
                                                          const std::filesystem::path& xvec_file,
                                                          SegmentorConfig config,
                                                          const PhysicalCoreCounter& cores = physical_core_count);

  SegmentorPrecomputeSession(SegmentorPrecomputeSession&& other) noexcept;
  SegmentorPrecomputeSession& operator=(SegmentorPrecomputeSession&& other) noexcept;
  SegmentorPrecomputeSession(const SegmentorPrecomputeSession&) = delete;
  SegmentorPrecomputeSession& operator=(const SegmentorPrecomputeSession&) = delete;
  ~SegmentorPrecomputeSession();

  // May take seconds: the chunks this audio completes are processed inside the call.
  DiarizeResult<void> push_audio_16k_mono(std::span<const float> samples);

  DiarizeResult<DiarizationResult> finalize_cancellable(const KeepGoing& keep_going);
  DiarizeResult<DiarizationResult> finalize() { return finalize_cancellable({}); }

  // What the session holds, for its owner's diagnostics.
  std::size_t retained_start() const { return retained_start_; }
  std::size_t retained_samples() const { return retained_audio_.size(); }
  std::size_t total_samples() const { return total_samples_; }
  std::size_t next_chunk_start() const { return next_chunk_start_; }
  std::size_t chunks_processed() const { return chunk_index_; }
  const std::vector<SpeakerEmbResult>& staged() const { return staged_; }
  bool finalized() const { return finalized_; }

 private:
  explicit SegmentorPrecomputeSession(SegmentorDiarizer engine) : engine_(std::move(engine)) {}

  DiarizeResult<void> process_ready_chunks();
  DiarizeResult<void> process_chunk(std::size_t start, std::size_t length);
  // Drops the audio before s + hop and moves the next chunk there.
  void advance_past(std::size_t chunk_start);
  void warn_if_dropping() const;

  std::optional<SegmentorDiarizer> engine_;  // empty once moved from
  std::vector<float> retained_audio_;
  std::size_t retained_start_ = 0;
  std::size_t total_samples_ = 0;
  std::size_t next_chunk_start_ = 0;
  std::size_t chunk_index_ = 0;
  std::vector<SpeakerEmbResult> staged_;
  bool finalized_ = false;
};

}  // namespace corvane::diarize_core
