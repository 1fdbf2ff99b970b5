// The interface of one background job (import, retranscription, diarization) as the job manager drives it, and
// the starter that launches a pipeline when its job leaves the queue.
//
// A job object is shared between its slot, its runner and its job task, so every operation must be safe from
// any thread. `run` ends with the job's result or a JobError; it owns the progress sender it is given, so the
// progress channel closes when the run ends. `run` should watch its token (a child of the manager's) and end
// with JobError::cancelled() soon after it is cancelled.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "jobs/types.h"
#include "shell/channel_ends.h"
#include "shell/task_handle.h"
#include "util/result.h"

namespace corvane::jobs {

using JobOutcome = std::expected<JobResult, JobError>;
using ParkOutcome = std::expected<void, JobError>;

class Job {
 public:
  virtual ~Job() = default;
  virtual JobKind kind() const = 0;
  virtual ResourceClass resource_class() const = 0;
  // The job's description at enqueue; the manager fills in the id, the state and the times.
  virtual JobSnapshot initial_snapshot() const = 0;
  virtual bool is_retryable() const = 0;
  // Does the work. Implementations take their arguments by value into the coroutine frame.
  virtual shell::Task<JobOutcome> run(shell::CancelToken token, shell::Sender<JobProgress> progress) = 0;
  // Synchronous requests to the worker to park, or to go on.
  virtual void pause() = 0;
  virtual void resume() = 0;
  virtual bool is_pausable() const = 0;
  // Waits until the worker has parked, at most `limit`.
  virtual shell::Task<ParkOutcome> wait_parked(std::chrono::milliseconds limit) = 0;
  // The meeting under which a second live job is refused as a duplicate; none for imports and retranscriptions.
  virtual std::optional<std::string> meeting_id_for_dedup() const = 0;
};

// Called once, with the job id, when the job leaves the queue; success or an error text.
using Starter = std::function<shell::Task<util::Status>(std::string job_id)>;

}  // namespace corvane::jobs
