// The import job: follows one import pipeline (launched by its starter) through "import-progress",
// "import-complete" and "import-error" of its scope id, and ends with the new meeting's id and segment count.
// Everything about listening, the cancel drain and parking is PipelineJob's (pipeline_job.h); the import's
// flags are IMPORT_PAUSED, IMPORT_CANCELLED, IMPORT_PARKED and IMPORT_IN_PROGRESS (config/batch_abort_flags.h).
//
//   auto listeners = register_import_listeners(shell, scope_id);   // before the enqueue
//   auto job = std::make_shared<ImportJob>(shell, std::move(listeners), job_order);
//   co_await manager->enqueue_with_starter(job, starter);
#pragma once

#include <optional>
#include <string>

#include "jobs/pipeline_job.h"

namespace corvane::jobs {

inline constexpr std::string_view IMPORT_PROGRESS_EVENT = "import-progress";
inline constexpr std::string_view IMPORT_COMPLETE_EVENT = "import-complete";
inline constexpr std::string_view IMPORT_ERROR_EVENT = "import-error";

// The listeners of one import, for the scope id the pipeline will put into its events. A complete event needs
// all of scope_id, meeting_id, title, segments_count and duration_seconds; anything else is ignored.
PipelineListeners register_import_listeners(shell::Shell& shell, std::string scope_id);

struct ImportJobOrder {
  ImportManifest manifest;
  std::string display_title;
  std::string provider;
  std::optional<std::string> model;
  JobOrigin origin = JobOrigin::Desktop;
  ResourceClass resource_class = ResourceClass::Cloud;
};

class ImportJob final : public PipelineJob {
 public:
  ImportJob(shell::Shell& shell, PipelineListeners listeners, ImportJobOrder job_order, JobClock clock = {});
  JobKind kind() const override { return JobKind::Import; }
  ResourceClass resource_class() const override { return order_.resource_class; }
  JobSnapshot initial_snapshot() const override;

 private:
  ImportJobOrder order_;
};

}  // namespace corvane::jobs
