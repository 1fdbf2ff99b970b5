// The diarization engine object: the ONNX sessions of the segmentation model and of the speaker embedding model,
// the x-vector and PLDA transforms (with the built-in PLDA variances that VBx uses), the FC layer and the
// clustering and timeline settings. Built once per run by with_config; a run takes it exclusively and hands each
// session to one worker thread.
//
// Two modes, fixed here: shared-backbone (backbone model and FC weights both given: the backbone runs once per
// 30 s chunk and the FC layer pools its frames) or per-signal (neither: the full embedding model runs on each
// extracted speaker signal).
//
// Construction sizes the sessions from the physical core count P: S = seg_workers, or min(P, 4), segmentation
// sessions of min(max(P / S, 1), 4) intra-op threads; B = max(embed_workers, 1) backbone sessions of
// min(max(P / B, 1), 4) threads; the per-signal model gets 4. It prints its progress as "[segmentor]" lines.
//
// Errors (DiarizeError): one mode path without the other (before anything is read); a session that cannot be
// made (the runtime's text alone); the transform loading's errors unchanged; a PLDA dimension other than the
// 128 of the built-in variances; the FC archive's I/O or ZIP error unchanged, "FC weight not found in npz" /
// "FC bias not found in npz" (the reason as cause), an FC bias shorter than the x-vector transform's input.
// A failed construction releases what it made and writes nothing itself (the PLDA cache is plda_params'). Runs
// on the calling thread.
//
// process_cancellable is the batch run over a whole recording (16 kHz mono): shared-backbone engines take the
// 30 s chunk pipeline (chunk_pipeline.h), per-signal ones the per-signal pipeline (signal_pipeline.h). It asks
// keep_going first (no: the cancellation, nothing else done), answers an empty result for no samples without
// any callback or thread, and otherwise reports 1 "Running neural segmentation..." before the pipeline. A
// per-signal engine whose window step, trunc(stride_secs · 16000), is under one sample fails at once. The run
// keeps nothing: every thread it starts has ended when it returns, and the engine can run again.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "diarize_core/clustering/clustering_setup.h"
#include "diarize_core/diarization_result.h"
#include "diarize_core/error.h"
#include "diarize_core/keep_going.h"
#include "diarize_core/ort_session.h"
#include "diarize_core/physical_cores.h"
#include "diarize_core/progress.h"
#include "diarize_core/segmentor_config.h"

namespace corvane::diarize_core {

// The width of the engine's FC rows: the pooled means and deviations of the backbone's 2560 features.
inline constexpr std::size_t FC_ROW_WIDTH = 5120;

class SegmentorDiarizer {
 public:
  // The embedding model is read only in per-signal mode.
  static DiarizeResult<SegmentorDiarizer> with_config(const std::filesystem::path& segmentation_model,
                                                      const std::filesystem::path& embedding_model,
                                                      const std::filesystem::path& plda_file,
                                                      const std::filesystem::path& xvec_file, SegmentorConfig config,
                                                      const PhysicalCoreCounter& cores = physical_core_count);

  SegmentorDiarizer(SegmentorDiarizer&&) = default;
  SegmentorDiarizer& operator=(SegmentorDiarizer&&) = default;
  SegmentorDiarizer(const SegmentorDiarizer&) = delete;
  SegmentorDiarizer& operator=(const SegmentorDiarizer&) = delete;

  // The engine is borrowed exclusively for the call; progress is called on the calling thread, keep_going from
  // the workers too (both must be safe to call from several threads at once).
  DiarizeResult<DiarizationResult> process_cancellable(std::span<const float> samples,
                                                       const ProgressCallback& progress = {},
                                                       const KeepGoing& keep_going = {});

  bool shared_backbone() const { return fc_weight && fc_bias && !backbone_sessions.empty(); }

  std::vector<OrtSession> seg_sessions;       // one per segmentation worker, at least one
  std::vector<OrtSession> backbone_sessions;  // one per embedding worker; empty in per-signal mode
  std::optional<OrtSession> embed_session;    // per-signal mode only
  std::optional<std::vector<float>> fc_weight;  // rows × 5120, row-major (shared-backbone mode)
  std::optional<std::vector<float>> fc_bias;    // one value per embedding dimension (shared-backbone mode)
  // The speaker count, the clustering thresholds, min_pi and the transforms (PLDA variances: the built-in table).
  ClusteringSetup clustering;
  double stride_secs = 1.0;
  double fill_gap_secs = 0.0;
  unsigned median_kernel_frames = 0;
  float activity_threshold = 0.5f;

 private:
  SegmentorDiarizer() = default;
};

}  // namespace corvane::diarize_core
