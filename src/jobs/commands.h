// The interface's job-list and housekeeping commands: `jobs_list`, `jobs_dismiss`, `jobs_clear_completed`,
// `jobs_force_remove`, `jobs_reconcile_orphans` and `jobs_has_local_whisper_active`. Each runs as a task on the
// JobManager from the shell's managed state; none has an error of its own (an unknown id is a silent no-op
// answered with null). Only `jobs_force_remove` emits an event ("job-removed").
#pragma once

#include <vector>

#include "jobs/diarization_submission.h"
#include "shell/dispatcher.h"

namespace corvane::jobs {

std::vector<shell::CommandEntry> job_list_commands();

// The pause, resume and cancel commands: `jobs_pause`, `jobs_resume`, `jobs_cancel`, `jobs_pause_all_pausable`,
// `jobs_pause_all_pausable_and_wait` (`timeoutMs`, 60000 when absent, per job), `jobs_resume_ids` (the refusals
// joined as "{id}: {text}; ..."), `jobs_cancel_and_wait` (`ids`, `timeoutMs`; answers `ids` unchanged). Only
// the two resume commands fail, with the manager's refusal texts; waits that time out are logged.
std::vector<shell::CommandEntry> job_control_commands();

// The diarization submissions and the retries: `jobs_submit_diarization` {meetingId} (automatic count, initial),
// `jobs_submit_diarization_rerun` {meetingId, requestedSpeakerCount?} (rerun; null or absent is automatic),
// `jobs_retry_diarization` {id, meetingId} and `jobs_retry` {id} (retry.h). Each answers the job id or one refusal
// text; the diarization jobs they build use `deps` (the program's batch run when empty).
std::vector<shell::CommandEntry> job_submission_commands(DiarizationJobDeps deps = {});

}  // namespace corvane::jobs
