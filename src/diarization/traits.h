// The diarization service's side of the engine: the six model files (`DiarizeCoreModelPaths`), the engine
// settings the service always uses (shared-backbone mode), the adapter that runs the engine over a meeting's
// samples (`DiarizeCoreAdapter`, the one `SpeakerDiarizer`) and the mapping of the engine's answer into the run's
// `BatchDiarizationResult`.
//
// DiarizeCoreAdapter::diarize (samples: 16 kHz mono):
//   - a cancel flag already set: Cancelled at once, no engine built;
//   - on a blocking worker of the runtime: the engine is built from the model files (anew for every call, released
//     at its end: nothing stays loaded between runs) and run over the samples;
//   - progress: each engine percent is sent as DiarizationStage::engine (capped at 100) when the adapter has a
//     sender and its channel has room at that moment, else dropped: progress never slows the engine;
//   - keep going (asked between chunks, from several engine threads): false once the cancel flag is set; a
//     pausable adapter first waits while DIARIZATION_PAUSED is set and the flag is not, in 250 ms steps, with
//     DIARIZATION_PARKED set for as long as it waits; an adapter that is not pausable never parks.
// Errors (DiarizationError, one text each): Initialization "failed to initialize diarization engine: <engine
// error>", Cancelled "speaker diarization cancelled" (also for the engine's own cancellation), Processing
// "diarization processing failed: <engine error>", TaskJoin "diarization worker task failed: <what escaped the
// worker>".
//
// map_result: speakers in order of first appearance; segment ids "diar-<speaker index>-<position>"; a planned
// speaker per distinct speaker with the label of its first segment as key and placeholder, its embedding (empty
// without one), local id and display order = its position, unbound; the artifact (version 2,
// "diarize_core:segmentor", created_at now in UTC "+00:00", no audio hash) keeps only segments whose start is below
// their end. Pure; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "diarization/engine_flags.h"
#include "diarization/run_records.h"
#include "diarize_core/diarization_result.h"
#include "diarize_core/error.h"
#include "diarize_core/keep_going.h"
#include "diarize_core/progress.h"
#include "diarize_core/segmentor_config.h"
#include "shell/channel_ends.h"
#include "shell/runtime.h"
#include "util/time_format.h"

namespace corvane::diarization {

// The file names of the installed model set, in the order they are checked.
inline constexpr std::string_view SEGMENTATION_MODEL_FILE = "segmentation-3.0-fp16.onnx";
inline constexpr std::string_view EMBEDDING_MODEL_FILE = "wespeaker-resnet34-LM.onnx";
inline constexpr std::string_view PLDA_FILE = "plda.npz";
inline constexpr std::string_view XVEC_TRANSFORM_FILE = "xvec_transform.npz";
inline constexpr std::string_view BACKBONE_MODEL_FILE = "wespeaker-backbone.onnx";
inline constexpr std::string_view FC_WEIGHTS_FILE = "wespeaker-fc.npz";

// How long a parked engine run sleeps between looks at the pause and cancel flags.
inline constexpr std::chrono::milliseconds PARK_STEP{250};

struct DiarizeCoreModelPaths {
  std::filesystem::path segmentation;
  std::filesystem::path embedding;
  std::filesystem::path plda;
  std::filesystem::path xvec_transform;
  std::filesystem::path backbone;
  std::filesystem::path fc_weights;

  bool operator==(const DiarizeCoreModelPaths&) const = default;
};

using ProgressSender = shell::Sender<DiarizationStage>;

// Sends `stage` when there is a sender with room at this moment; otherwise the stage is dropped.
inline void offer_progress(const std::optional<ProgressSender>& progress, DiarizationStage stage) {
  if (progress) (void)progress->try_send(stage);
}

class DiarizationError {
 public:
  enum class Kind { Initialization, Cancelled, Processing, TaskJoin };

  static DiarizationError initialization(std::string message) { return {Kind::Initialization, std::move(message)}; }
  static DiarizationError cancelled() { return {Kind::Cancelled, {}}; }
  static DiarizationError processing(std::string message) { return {Kind::Processing, std::move(message)}; }
  static DiarizationError task_join(std::string message) { return {Kind::TaskJoin, std::move(message)}; }

  Kind kind() const { return kind_; }
  // The variant's payload (empty for Cancelled).
  const std::string& message() const { return message_; }
  std::string text() const;

  bool operator==(const DiarizationError&) const = default;

 private:
  DiarizationError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

template <class T>
using DiarizationOutcome = std::expected<T, DiarizationError>;

// The engine settings with the shared-backbone paths set (and the clustering threshold at its 0.65).
diarize_core::SegmentorConfig build_shared_backbone_config(const DiarizeCoreModelPaths& paths);
// The same with the forced speaker count (none for no count).
diarize_core::SegmentorConfig build_segmentor_config(const DiarizeCoreModelPaths& paths,
                                                     std::optional<std::uint32_t> forced_speaker_count);

BatchDiarizationResult map_result(const diarize_core::DiarizationResult& result,
                                  util::TimePoint created_at = util::now_utc());

// The service's engine interface.
class SpeakerDiarizer {
 public:
  virtual ~SpeakerDiarizer() = default;
  virtual shell::Task<DiarizationOutcome<BatchDiarizationResult>> diarize(shell::Runtime& runtime,
                                                                          std::vector<float> samples,
                                                                          CancelFlag cancel) = 0;
};

// One engine run: built from the model files and the settings, then run over the samples.
using EngineRun = std::function<diarize_core::DiarizeResult<diarize_core::DiarizationResult>(
    std::span<const float> samples, const diarize_core::ProgressCallback& progress,
    const diarize_core::KeepGoing& keep_going)>;
using EngineBuilder = std::function<diarize_core::DiarizeResult<EngineRun>(const DiarizeCoreModelPaths& paths,
                                                                           diarize_core::SegmentorConfig config)>;

// The real engine: SegmentorDiarizer::with_config, then process_cancellable.
diarize_core::DiarizeResult<EngineRun> build_diarize_core_engine(const DiarizeCoreModelPaths& paths,
                                                                 diarize_core::SegmentorConfig config);

class DiarizeCoreAdapter final : public SpeakerDiarizer {
 public:
  // A forced count of 0 is kept as no count.
  DiarizeCoreAdapter(std::optional<std::uint32_t> forced_speaker_count, DiarizeCoreModelPaths model_paths,
                     std::optional<ProgressSender> progress, bool pausable);

  // The adapter with its progress sender replaced (the old one released).
  DiarizeCoreAdapter with_progress(std::optional<ProgressSender> progress) &&;

  shell::Task<DiarizationOutcome<BatchDiarizationResult>> diarize(shell::Runtime& runtime, std::vector<float> samples,
                                                                  CancelFlag cancel) override;

  // The engine work alone, on the calling thread (diarize runs it on a blocking worker).
  DiarizationOutcome<diarize_core::DiarizationResult> run_engine(std::span<const float> samples,
                                                                 const CancelFlag& cancel) const;

  std::optional<std::uint32_t> forced_speaker_count() const { return forced_speaker_count_; }
  const DiarizeCoreModelPaths& model_paths() const { return model_paths_; }
  bool pausable() const { return pausable_; }

  // Test seams: the engine that is built, and the parking sleep.
  EngineBuilder engine_builder = build_diarize_core_engine;
  std::function<void(std::chrono::milliseconds)> park_sleep;

 private:
  bool keep_going(const CancelFlag& cancel) const;

  std::optional<std::uint32_t> forced_speaker_count_;
  DiarizeCoreModelPaths model_paths_;
  std::optional<ProgressSender> progress_;
  bool pausable_ = false;
};

}  // namespace corvane::diarization
