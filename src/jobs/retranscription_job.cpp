/*
 * Checks the shell events of one retranscription and turns them into progress and end values for
 * the pipeline job, and builds that job's first snapshot. Each reader lambda answers nullopt for a
 * payload that belongs to another run or lacks a needed field, and a value only when everything it
 * needs is there. The listeners are registered first and then moved into the job's constructor, so
 * they exist before the job does.
 */
#include "jobs/retranscription_job.h"

#include "config/batch_abort_flags.h"

namespace corvane::jobs {

namespace {

// The values go in by position and several share a type, so two swapped strings or flags would
// still compile.
const PipelineTraits RETRANSCRIPTION_TRAITS{
    "retranscription",
    "corvane::jobs::retranscription_job",
    "RetranscribeJob run called twice",
    "Retranscription cancelled",
    "Retranscription pipeline closed without reporting a result",
    &config::RETRANSCRIPTION_PAUSED,
    &config::RETRANSCRIPTION_CANCELLED,
    &config::RETRANSCRIPTION_PARKED,
    &config::RETRANSCRIPTION_IN_PROGRESS,
};

}  // namespace

PipelineListeners register_retranscribe_listeners(shell::Shell& shell, std::string meeting_id, std::string scope_id) {
  // Holds copies of both ids because the readers outlive this call. A payload without one of the
  // fields gives an empty optional, which never equals an id, so it is rejected too.
  auto ours = [scope_id, meeting_id](const util::OrderedJson& p) {
    return text_field(p, "scope_id") == scope_id && text_field(p, "meeting_id") == meeting_id;
  };
  PipelineEvents events;
  events.progress = RETRANSCRIPTION_PROGRESS_EVENT;
  events.complete = RETRANSCRIPTION_COMPLETE_EVENT;
  events.error = RETRANSCRIPTION_ERROR_EVENT;
  events.read_progress = [ours](const util::OrderedJson& p) -> std::optional<JobProgress> {
    auto stage = text_field(p, "stage");
    auto percentage = number_field(p, "progress_percentage");
    auto message = text_field(p, "message");
    if (!ours(p) || !stage || !percentage || !message) return std::nullopt;
    return JobProgress{*stage, *message, static_cast<float>(*percentage)};
  };
  events.read_complete = [ours, meeting_id](const util::OrderedJson& p) -> std::optional<PipelineEnd> {
    auto segments = unsigned_field(p, "segments_count");
    // The duration only has to be present as a number; its value is not carried into the result.
    if (!ours(p) || !segments || !number_field(p, "duration_seconds")) return std::nullopt;
    std::uint64_t dropped = 0;
    // A count that is present but unreadable rejects the whole event instead of passing as 0.
    if (p.contains("speaker_label_restore_dropped_count")) {
      auto given = unsigned_field(p, "speaker_label_restore_dropped_count");
      if (!given) return std::nullopt;
      dropped = *given;
    }
    // These may be absent, null or text. A number under "language", for example, rejects the
    // event.
    for (const char* key : {"language", "provider", "folder_copy_unwritten"}) {
      if (p.contains(key) && !p[key].is_null() && !p[key].is_string()) return std::nullopt;
    }
    return PipelineEnd(RetranscriptionResult{meeting_id, *segments, dropped, text_field(p, "folder_copy_unwritten")});
  };
  events.read_error = [ours](const util::OrderedJson& p) -> std::optional<PipelineEnd> {
    auto error = text_field(p, "error");
    if (!ours(p) || !error) return std::nullopt;
    return PipelineEnd(std::unexpected(*error));
  };
  return register_pipeline_listeners(shell, std::move(events));
}

RetranscribeJob::RetranscribeJob(shell::Shell& shell, PipelineListeners listeners, RetranscribeJobOrder job_order,
                                 JobClock clock)
    : PipelineJob(shell, std::move(clock), RETRANSCRIPTION_TRAITS, std::move(listeners)), order_(std::move(job_order)) {}

JobSnapshot RetranscribeJob::initial_snapshot() const {
  JobSnapshot s;
  s.kind = JobKind::Retranscription;
  s.resource_class = order_.resource_class;
  s.display_title = order_.display_title;
  s.provider = order_.provider;
  s.model = order_.model;
  s.meeting_id = order_.meeting_id;
  s.created_at = clock().now();
  // Copies the manifest, so order_ keeps its own; retry_job later reads this copy from the
  // snapshot.
  s.retry_manifest = JobRetryManifest(order_.manifest);
  s.origin = JobOrigin::Desktop;
  return s;
}

}  // namespace corvane::jobs
