/*
 * Turns the events of one import pipeline into the progress and the end of a job. The listeners
 * are built first, from readers that return nothing for a payload of another scope or with a field
 * missing. The job then takes them over together with its order, from which its first snapshot is
 * filled.
 */
#include "jobs/import_job.h"

#include "config/batch_abort_flags.h"

namespace corvane::jobs {

namespace {

// Entries are matched to their members by position, so keep the texts and flags in this order.
const PipelineTraits IMPORT_TRAITS{
    "import",
    "corvane::jobs::import_job",
    "ImportJob run called twice",
    "Import cancelled",
    "Import pipeline closed without reporting a result",
    &config::IMPORT_PAUSED,
    &config::IMPORT_CANCELLED,
    &config::IMPORT_PARKED,
    &config::IMPORT_IN_PROGRESS,
};

}  // namespace

PipelineListeners register_import_listeners(shell::Shell& shell, std::string scope_id) {
  // A payload without a scope_id compares unequal and counts as foreign. The id is captured by
  // value because the readers outlive this call.
  auto ours = [scope_id](const util::OrderedJson& p) { return text_field(p, "scope_id") == scope_id; };
  PipelineEvents events;
  events.progress = IMPORT_PROGRESS_EVENT;
  events.complete = IMPORT_COMPLETE_EVENT;
  events.error = IMPORT_ERROR_EVENT;
  events.read_progress = [ours](const util::OrderedJson& p) -> std::optional<JobProgress> {
    auto stage = text_field(p, "stage");
    auto percentage = number_field(p, "progress_percentage");
    auto message = text_field(p, "message");
    if (!ours(p) || !stage || !percentage || !message) return std::nullopt;
    return JobProgress{*stage, *message, static_cast<float>(*percentage)};
  };
  events.read_complete = [ours](const util::OrderedJson& p) -> std::optional<PipelineEnd> {
    auto meeting = text_field(p, "meeting_id");
    auto segments = unsigned_field(p, "segments_count");
    // The title and the duration are only required to be present; their values do not reach the
    // result.
    if (!ours(p) || !meeting || !text_field(p, "title") || !segments || !number_field(p, "duration_seconds")) {
      return std::nullopt;
    }
    return PipelineEnd(ImportResult{*meeting, *segments});
  };
  events.read_error = [ours](const util::OrderedJson& p) -> std::optional<PipelineEnd> {
    auto error = text_field(p, "error");
    if (!ours(p) || !error) return std::nullopt;
    // An error event also ends the pipeline, with its text as the unexpected value.
    return PipelineEnd(std::unexpected(*error));
  };
  return register_pipeline_listeners(shell, std::move(events));
}

ImportJob::ImportJob(shell::Shell& shell, PipelineListeners listeners, ImportJobOrder job_order, JobClock clock)
    : PipelineJob(shell, std::move(clock), IMPORT_TRAITS, std::move(listeners)), order_(std::move(job_order)) {}

JobSnapshot ImportJob::initial_snapshot() const {
  JobSnapshot s;
  s.kind = JobKind::Import;
  s.resource_class = order_.resource_class;
  s.display_title = order_.display_title;
  s.provider = order_.provider;
  s.model = order_.model;
  // Provisional: the manager overwrites this time at enqueue.
  s.created_at = clock().now();
  s.retry_manifest = JobRetryManifest(order_.manifest);
  s.origin = order_.origin;
  return s;
}

}  // namespace corvane::jobs
