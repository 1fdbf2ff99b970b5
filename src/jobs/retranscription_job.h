// The retranscription job: follows one retranscription pipeline (launched by its starter) through
// "retranscription-progress", "retranscription-complete" and "retranscription-error" of its scope id and meeting
// id, and ends with the meeting's id, its segment count and the number of hand-made speaker labels dropped.
// Listening, the cancel drain and parking are PipelineJob's (pipeline_job.h); its flags are the
// RETRANSCRIPTION_* ones of config/batch_abort_flags.h. Its snapshot's origin is always desktop.
#pragma once

#include <optional>
#include <string>

#include "jobs/pipeline_job.h"

namespace corvane::jobs {

inline constexpr std::string_view RETRANSCRIPTION_PROGRESS_EVENT = "retranscription-progress";
inline constexpr std::string_view RETRANSCRIPTION_COMPLETE_EVENT = "retranscription-complete";
inline constexpr std::string_view RETRANSCRIPTION_ERROR_EVENT = "retranscription-error";

// The listeners of one retranscription: an event counts only when both its scope_id and its meeting_id match.
// A complete event needs segments_count and duration_seconds; speaker_label_restore_dropped_count is 0 when absent.
PipelineListeners register_retranscribe_listeners(shell::Shell& shell, std::string meeting_id, std::string scope_id);

struct RetranscribeJobOrder {
  RetranscriptionManifest manifest;
  std::string meeting_id;
  std::string display_title;
  std::string provider;
  std::optional<std::string> model;
  ResourceClass resource_class = ResourceClass::Cloud;
};

class RetranscribeJob final : public PipelineJob {
 public:
  RetranscribeJob(shell::Shell& shell, PipelineListeners listeners, RetranscribeJobOrder job_order, JobClock clock = {});
  JobKind kind() const override { return JobKind::Retranscription; }
  ResourceClass resource_class() const override { return order_.resource_class; }
  JobSnapshot initial_snapshot() const override;

 private:
  RetranscribeJobOrder order_;
};

}  // namespace corvane::jobs
