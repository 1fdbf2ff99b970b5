// The progress road of a running job: the job sends JobProgress messages into its bounded channel; one forwarder
// task per run reads them, thins them to at most one event per PROGRESS_MIN_INTERVAL, records the stage and the
// progress in the job's snapshot (while the job is live) and emits "job-progress".
//
// The first message of a run goes out at once; a burst yields its first and its last; when the channel closes
// with a message pending, that message goes out at once. The forwarder never looks at the job's state, so a
// message flushed after the job ended is still emitted (the snapshot keeps its last values). A failed emit is
// logged at Debug only. The forwarder is a detached task that ends when the channel is closed and drained.
#pragma once

#include <chrono>
#include <string>

#include "jobs/job_clock.h"
#include "jobs/types.h"
#include "shell/channel_ends.h"
#include "shell/runtime.h"
#include "shell/shell.h"

namespace corvane::jobs {

inline constexpr std::chrono::milliseconds PROGRESS_MIN_INTERVAL{200};

void spawn_progress_forwarder(shell::Shell& shell, std::string job_id, shell::Receiver<JobProgress> receiver,
                              JobClock clock = {});

// Updates the snapshot (through the JobManager in the shell's managed state, when there is one), then emits one
// "job-progress".
shell::Task<void> emit_progress(shell::Shell& shell, const std::string& job_id, const JobProgress& progress);

}  // namespace corvane::jobs
