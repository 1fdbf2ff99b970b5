/*
 * Runs a speaker engine over audio samples and turns its answer into records for storage. The
 * diarize coroutine moves the work to a blocking worker, where run_engine builds the engine, feeds
 * it the samples and hands it callbacks for progress and for pause or cancel. Failures travel back
 * as DiarizationError values; a successful answer goes through map_result once the coroutine
 * resumes. Pausing is coordinated through process-wide atomic flags, while cancellation comes with
 * each call.
 */
#include "diarization/traits.h"

#include <fmt/format.h>

#include <thread>
#include <unordered_map>

#include "diarize_core/segmentor_diarizer.h"
#include "shell/blocking_work.h"

namespace corvane::diarization {
namespace {

namespace dc = diarize_core;

}  // namespace

std::string DiarizationError::text() const {
  switch (kind_) {
    case Kind::Initialization:
      return "failed to initialize diarization engine: " + message_;
    case Kind::Cancelled:
      return "speaker diarization cancelled";
    case Kind::Processing:
      return "diarization processing failed: " + message_;
    case Kind::TaskJoin:
      return "diarization worker task failed: " + message_;
  }
  return message_;
}

// Starts from the engine's defaults, so a setting not assigned here keeps its default value.
dc::SegmentorConfig build_shared_backbone_config(const DiarizeCoreModelPaths& paths) {
  dc::SegmentorConfig config = dc::SegmentorConfig::defaults();
  config.backbone_model = paths.backbone;
  config.fc_weights = paths.fc_weights;
  config.ahc_threshold = 0.65f;
  return config;
}

dc::SegmentorConfig build_segmentor_config(const DiarizeCoreModelPaths& paths,
                                           std::optional<std::uint32_t> forced_speaker_count) {
  dc::SegmentorConfig config = build_shared_backbone_config(paths);
  config.num_speakers = forced_speaker_count;
  return config;
}

BatchDiarizationResult map_result(const dc::DiarizationResult& result, util::TimePoint created_at) {
  BatchDiarizationResult out;
  // Speakers in order of first appearance, each with the position of its first segment.
  std::vector<std::size_t> order;
  // Keyed by the engine's speaker index, with the segment position as value. Speakers 2, 0, 2 give
  // order {2, 0} and the entries 2 -> 0 and 0 -> 1; the third segment adds nothing because emplace
  // leaves an existing key alone.
  std::unordered_map<std::size_t, std::size_t> first_segment;
  for (std::size_t i = 0; i < result.segments.size(); ++i) {
    const auto& s = result.segments[i];
    if (first_segment.emplace(s.speaker_index, i).second) order.push_back(s.speaker_index);
    database::TranscriptSegment segment;
    // The position runs over all segments, not per speaker, which keeps ids distinct when a
    // speaker returns: speakers 2, 0, 2 give diar-2-0, diar-0-1 and diar-2-2.
    segment.id = fmt::format("diar-{}-{}", s.speaker_index, i);
    segment.audio_start_time = s.start;
    segment.audio_end_time = s.end;
    segment.duration = s.end - s.start;
    segment.speaker = s.speaker;
    out.segments.push_back(std::move(segment));
  }

  DiarizationArtifact& artifact = out.artifact;
  artifact.version = ARTIFACT_VERSION;
  artifact.engine = std::string(ARTIFACT_ENGINE);
  artifact.created_at = util::rfc3339(created_at);
  for (std::size_t position = 0; position < order.size(); ++position) {
    const std::size_t index = order[position];
    // The lookup cannot throw: an index enters order only when its first_segment entry was just
    // inserted.
    const std::string& label = result.segments[first_segment.at(index)].speaker;
    PlannedMeetingSpeaker planned;
    planned.speaker_key = label;
    planned.default_label = label;
    // Ids are renumbered by appearance, so they can differ from the engine's index: with order {2,
    // 0}, engine speaker 2 gets local id 0.
    planned.local_speaker_id = position;
    planned.display_order = static_cast<std::int64_t>(position);
    // Embeddings are looked up by the engine's index, not by the new position; using the position
    // would attach another speaker's voice data.
    if (auto found = result.speaker_embeddings.find(index); found != result.speaker_embeddings.end()) {
      planned.embedding = found->second;
    }
    planned.binding_source = BindingSource::Auto;
    planned.match_state = MatchState::NoMatch;

    MeetingSpeakerArtifact speaker;
    speaker.speaker_key = planned.speaker_key;
    speaker.local_speaker_id = planned.local_speaker_id;
    speaker.display_order = position;
    speaker.default_label = planned.default_label;
    speaker.match_state = planned.match_state;
    speaker.embedding = planned.embedding;
    // The key is copied here, before planned is moved into the result below; reading it after that
    // move would give an unspecified string.
    artifact.speaker_order.push_back(planned.speaker_key);
    artifact.meeting_speakers.push_back(std::move(speaker));
    out.planned_speakers.push_back(std::move(planned));
  }
  std::vector<DiarizedSegmentArtifact> kept;
  for (const auto& segment : out.segments) {
    // Filters the artifact only: a segment from 4.0 to 4.0 stays in out.segments but is left out
    // here. The strict comparison also drops a NaN time.
    if (segment.speaker && *segment.audio_start_time < *segment.audio_end_time) {
      kept.push_back({*segment.speaker, *segment.audio_start_time, *segment.audio_end_time});
    }
  }
  artifact.diarized_segments = std::move(kept);
  out.rejected_embeddings = result.rejected_embeddings;
  out.total_embeddings = result.total_embeddings;
  return out;
}

dc::DiarizeResult<EngineRun> build_diarize_core_engine(const DiarizeCoreModelPaths& paths, dc::SegmentorConfig config) {
  auto engine = dc::SegmentorDiarizer::with_config(paths.segmentation, paths.embedding, paths.plda,
                                                   paths.xvec_transform, std::move(config));
  if (!engine) return std::unexpected(engine.error());
  // std::function needs a copyable callable, so the engine sits behind a shared_ptr: copies of the
  // returned EngineRun use one engine, which is released with the last of them.
  auto shared = std::make_shared<dc::SegmentorDiarizer>(std::move(*engine));
  return EngineRun([shared](std::span<const float> samples, const dc::ProgressCallback& progress,
                            const dc::KeepGoing& keep_going) {
    return shared->process_cancellable(samples, progress, keep_going);
  });
}

// An empty count compares unequal to 0u and passes through unchanged; 0 becomes empty and 3 stays
// 3.
DiarizeCoreAdapter::DiarizeCoreAdapter(std::optional<std::uint32_t> forced_speaker_count,
                                       DiarizeCoreModelPaths model_paths, std::optional<ProgressSender> progress,
                                       bool pausable)
    : forced_speaker_count_(forced_speaker_count == 0u ? std::nullopt : forced_speaker_count),
      model_paths_(std::move(model_paths)),
      progress_(std::move(progress)),
      pausable_(pausable) {}

// Callable only on an rvalue, since the adapter's contents are moved into the returned one.
DiarizeCoreAdapter DiarizeCoreAdapter::with_progress(std::optional<ProgressSender> progress) && {
  progress_ = std::move(progress);
  return std::move(*this);
}

bool DiarizeCoreAdapter::keep_going(const CancelFlag& cancel) const {
  if (pausable_) {
    bool parked = false;
    // Cancellation is tested along with the pause, so a paused run can still be cancelled; it
    // notices after the current sleep step at the latest.
    while (DIARIZATION_PAUSED.load(std::memory_order_acquire) && !cancel_requested(cancel)) {
      DIARIZATION_PARKED.store(true, std::memory_order_release);
      parked = true;
      if (park_sleep) {
        park_sleep(PARK_STEP);
      } else {
        std::this_thread::sleep_for(PARK_STEP);
      }
    }
    // A call that never waited does not write the flag.
    if (parked) DIARIZATION_PARKED.store(false, std::memory_order_release);
  }
  // Read again after the wait, because the flag may have been set while the run was parked.
  return !cancel_requested(cancel);
}

DiarizationOutcome<dc::DiarizationResult> DiarizeCoreAdapter::run_engine(std::span<const float> samples,
                                                                         const CancelFlag& cancel) const {
  // The engine is built before the first keep-going question, so a cancel that arrives during the
  // build takes effect only once the run asks.
  auto engine = engine_builder(model_paths_, build_segmentor_config(model_paths_, forced_speaker_count_));
  if (!engine) return std::unexpected(DiarizationError::initialization(engine.error().chain()));
  const dc::ProgressCallback progress = [this](unsigned percent, std::string_view) {
    offer_progress(progress_, DiarizationStage::engine(percent));
  };
  // Holds references to this frame's arguments, which stay valid because the engine is called
  // synchronously below.
  const dc::KeepGoing go_on = [this, &cancel] { return keep_going(cancel); };
  auto result = (*engine)(samples, progress, go_on);
  if (!result) {
    // The engine reports its own cancellation as an error, so it is sorted out first; otherwise a
    // user's cancel would surface as a processing failure.
    if (result.error().is_cancelled()) return std::unexpected(DiarizationError::cancelled());
    return std::unexpected(DiarizationError::processing(result.error().chain()));
  }
  return std::move(*result);
}

shell::Task<DiarizationOutcome<BatchDiarizationResult>> DiarizeCoreAdapter::diarize(shell::Runtime& runtime,
                                                                                    std::vector<float> samples,
                                                                                    CancelFlag cancel) {
  if (cancel_requested(cancel)) co_return std::unexpected(DiarizationError::cancelled());
  using EngineAnswer = DiarizationOutcome<dc::DiarizationResult>;
  // Capturing by reference works because samples and cancel are by-value parameters kept in the
  // coroutine frame across the suspension. The adapter itself is captured as a bare pointer and
  // must outlive the task.
  std::function<util::Result<EngineAnswer>()> work = [this, &samples, &cancel]() -> util::Result<EngineAnswer> {
    return run_engine(samples, cancel);
  };
  auto answer = co_await shell::on_blocking_pool<EngineAnswer>(runtime, std::move(work));
  // Two layers of failure: the outer one means the worker itself failed, the inner one carries
  // run_engine's own error unchanged.
  if (!answer) co_return std::unexpected(DiarizationError::task_join(answer.error()));
  if (!*answer) co_return std::unexpected(answer->error());
  co_return map_result(**answer);
}

}  // namespace corvane::diarization
