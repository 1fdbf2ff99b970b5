// The job manager: the one in-memory queue of background jobs. It keeps one slot per job (its snapshot, its
// cancellation token, the job, its starter and its runner's handle), enqueues jobs with the duplicate and
// conflict rules of diarization, starts one runner task per job, moves jobs into their terminal states, repairs
// slots whose runner died, answers the queries of the interface, the gateway and the quit guard, and drains at
// exit (the base's shutdown over cancel_all and active_jobs).
//
// One job runs at a time: every runner holds the runner lock (served in arrival order, which is enqueue order)
// from the moment it leaves the queue until its job is terminal, and first waits, polling every 100 ms, while a
// recording starts, captures or stops, a built-in summary generates, or a cancelled import or retranscription
// worker is still winding down.
//
// Errors: only a conflicting diarization is refused (DIARIZATION_CONFLICT); an id that names no job is a silent
// no-op everywhere. Failed event emits are logged and never fail an operation.
//
// Concurrency: every operation is safe from any task. The job map sits behind an asynchronous read-write lock;
// readers run together, writers alone; no lock is held while an event is emitted. Job records live only in
// memory; after a restart there are no jobs. Create with JobManager::create (the runners keep it alive).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job.h"
#include "jobs/job_clock.h"
#include "jobs/job_manager_base.h"
#include "jobs/types.h"
#include "shell/channel_ends.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "shell/task_handle.h"
#include "util/poisonable_mutex.h"

namespace corvane::jobs {

inline constexpr std::string_view DIARIZATION_CONFLICT =
    "A diarization is already running for this meeting. Cancel it first.";
inline constexpr std::string_view ORPHANED_ERROR = "Orphaned: runner exited without reaching terminal state";
inline constexpr std::string_view STARTER_PANICKED = "job starter panicked";
inline constexpr std::string_view RUNNER_PANICKED = "Job runner panicked";
inline constexpr std::chrono::milliseconds IDLE_POLL_INTERVAL{100};
inline constexpr std::chrono::milliseconds CANCEL_DRAIN_POLL{100};
inline constexpr std::size_t PROGRESS_CHANNEL_CAPACITY = 32;
inline constexpr std::string_view RESUME_WHILE_RECORDING =
    "Cannot resume while a recording is starting, active, or stopping. Wait for the recording to finish saving, "
    "then resume.";
inline constexpr std::string_view RESUME_WHILE_SUMMARY =
    "Cannot resume while a built-in summary is generating. The job will auto-resume when the summary finishes.";
inline constexpr std::chrono::milliseconds TERMINAL_WAIT_POLL{100};
inline constexpr std::chrono::milliseconds RECORDING_PAUSE_PASS{1000};
inline constexpr std::chrono::milliseconds RECORDING_RESUME_POLL{500};
inline constexpr std::chrono::milliseconds PARK_POLL{250};

// What the conflict check of a diarization enqueue compares: the requested speaker count (absent: automatic).
struct ConflictCheck {
  std::optional<std::uint64_t> requested_speaker_count;
};

class JobManager final : public JobManagerBase, public std::enable_shared_from_this<JobManager> {
 public:
  static std::shared_ptr<JobManager> create(shell::Shell& shell, JobClock clock = {});
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // ---- Enqueue -------------------------------------------------------------------------------------------
  // The new job's id, the live duplicate's id (same meeting_id_for_dedup), or DIARIZATION_CONFLICT when a
  // conflict check is given and a live diarization of the same meeting asks for another speaker count.
  shell::Task<util::Result<std::string>> enqueue_inner(std::shared_ptr<Job> job, std::optional<Starter> starter,
                                                       std::optional<ConflictCheck> conflict);
  shell::Task<std::string> enqueue(std::shared_ptr<Job> job);
  shell::Task<util::Result<std::string>> enqueue_conflict_checked(std::shared_ptr<Job> job,
                                                                  std::optional<std::uint64_t> requested_speaker_count);
  shell::Task<std::string> enqueue_with_starter(std::shared_ptr<Job> job, Starter starter);
  // The conflict test of a conflict-checked enqueue, under the read lock: DIARIZATION_CONFLICT when a live
  // diarization of the meeting asks for another speaker count than `requested_speaker_count`.
  shell::Task<util::Status> ensure_rerun_not_conflicting(std::string meeting_id,
                                                         std::optional<std::uint64_t> requested_speaker_count);

  // ---- Queries -------------------------------------------------------------------------------------------
  // Every snapshot, newest createdAt first, equal times by id ascending.
  shell::Task<std::vector<JobSnapshot>> list();
  // The table as it stands, in no particular order, read under the blocking read lock: for a caller on a
  // blocking worker (never on the runtime's threads).
  std::vector<JobSnapshot> table_blocking() const;
  shell::Task<std::optional<JobSnapshot>> snapshot(std::string id);
  // Any live job, whatever its kind.
  shell::Task<bool> has_any_engine_bound_job();
  shell::Task<bool> has_live_import_for_meeting(std::string meeting_id);
  // A live job of resource class local-whisper.
  shell::Task<bool> has_local_whisper_active();
  // None: no diarization job of that id; otherwise its requested count (itself possibly absent).
  shell::Task<std::optional<std::optional<std::uint64_t>>> diarization_speaker_count_for(std::string id);
  // The job's cancellation token (a child of the manager's), for the pause, resume and cancel operations.
  shell::Task<std::optional<shell::CancelToken>> token_of(std::string id);
  // The runner's handle (none before it is stored or after a force remove).
  shell::Task<std::optional<shell::TaskHandle>> runner_handle(std::string id);

  // ---- Writers -------------------------------------------------------------------------------------------
  shell::Task<void> mark_superseded(std::string id, std::string new_id);
  shell::Task<void> set_meeting_id(std::string id, std::string meeting_id);
  // Sets a live state (running, pausing, paused, resuming, cancelling) of a live job; false when the job is
  // missing or terminal. For the pause, resume and cancel operations.
  shell::Task<bool> set_live_state(std::string id, JobState state);
  // Moves the job into `state` (succeeded, failed or cancelled), whatever it was; emits job-cancelled for
  // cancelled. Succeeded sets progress 100 and stage "done"; a given error or meeting id replaces the field.
  shell::Task<void> transition_terminal(std::string id, JobState state, std::optional<std::string> error,
                                        std::optional<std::string> meeting_id);
  // The snapshot step of a progress message: stage and progress of a live job.
  shell::Task<void> update_progress_snapshot(std::string id, std::string stage, float progress);
  // Ends every live job whose runner has finished: cancelled when it was cancelling, else failed (ORPHANED_ERROR).
  shell::Task<void> reconcile_orphan_slots();

  // ---- Removal -------------------------------------------------------------------------------------------
  // Removes a terminal job; a live or unknown one is left alone.
  shell::Task<void> dismiss(std::string id);
  // Removes every terminal job.
  shell::Task<void> clear_completed();
  // Removes the job in any state: cancels its token, aborts its runner, clears DIARIZATION_PAUSED for a
  // diarization job that was past the queue and still live, and emits job-removed. What it removed (none for an
  // unknown id, which emits nothing).
  struct Removed {
    JobKind kind;
    JobState state;
  };
  shell::Task<std::optional<Removed>> force_remove(std::string id);

  // ---- Pause, resume and cancel (pause_control.cpp) ---------------------------------------------------------
  // Running jobs whose Job::is_pausable answers true, in map order.
  shell::Task<std::vector<std::string>> pausable_batch_ids() override;
  // Running and pausable → pausing (the job's own pause raises its worker's flag), "job-paused" "pausing" and a
  // park watcher; an import or retranscription also lends the batch-audio slot and records which local models
  // were loaded. False, with no event, for anything else.
  shell::Task<bool> pause(std::string id);
  // Pausing or paused → running and "job-resumed". Refused (state unchanged, the job's resume not called) with
  // RESUME_WHILE_RECORDING for any job while a recording holds the machine (a cloud job too: its worker could not
  // take the batch-audio slot back and would fail later), then with
  // RESUME_WHILE_SUMMARY while a built-in summary generates. Anything else: success without effect.
  shell::Task<util::Status> resume(std::string id) override;
  // Queued to resuming → cancelling (token cancelled) and "job-cancelling"; a job past the queue also gets its
  // pipeline's cancel flag raised and its pause flag cleared. Cancelling or terminal: nothing.
  shell::Task<void> cancel(std::string id);
  shell::Task<util::Result<bool>> pause_and_wait_parked(std::string id, std::chrono::milliseconds limit) override;
  // Cancels, then polls every 100 ms until the job is terminal or gone; the error
  // "timed out waiting for job {id} to reach terminal state" after `limit`.
  shell::Task<util::Status> cancel_and_wait_terminal(std::string id, std::chrono::milliseconds limit);
  shell::Task<void> set_paused_for_recording(std::vector<std::string> ids);
  shell::Task<std::vector<std::string>> take_paused_for_recording();

  // ---- Watchers (watchers.cpp) -----------------------------------------------------------------------------
  // One per recording start: pauses every pausable running job while the recording gate is closed (every 1 s),
  // then resumes what it paused once neither gate is closed (every 500 ms, retrying refusals). Detached.
  static void spawn_recording_pause_watcher(const std::shared_ptr<JobManager>& manager);
  // One per accepted pause: moves the job from pausing to paused ("job-paused" "paused") once its worker has
  // parked; ends silently when the job leaves pausing or disappears. Detached; polls every 250 ms.
  void spawn_park_watcher(std::string id, JobKind kind);

  // ---- Retry and drain -----------------------------------------------------------------------------------
  // Held by a job retry from its first check until the old job is marked.
  shell::Task<shell::AsyncMutex::Guard> acquire_retry_slot();
  shell::Task<bool> wait_for_no_cancelling_jobs(std::chrono::milliseconds limit) override;
  void cancel_all() override;
  // Blocks the calling thread briefly for the map's read lock: never call it from a runtime thread.
  std::size_t active_jobs() const override;

  shell::Shell& shell() const { return shell_; }
  const JobClock& clock() const { return clock_; }

 private:
  // A live diarization of `meeting_id` asking for another count; the caller holds map_lock_ (read or write).
  bool conflicting_diarization_locked(const std::string& meeting_id, const ConflictCheck& check) const;
  // Every slot's snapshot, in the map's order; the caller holds map_lock_ (read or write).
  std::vector<JobSnapshot> snapshots_locked() const;
  struct Slot {
    JobSnapshot snapshot;
    shell::CancelToken token;
    std::shared_ptr<Job> job;
    // Plain mutexes inside the slot; a poisoned one marks a holder that failed mid-change.
    std::shared_ptr<util::PoisonableMutex<std::optional<Starter>>> starter;
    std::shared_ptr<util::PoisonableMutex<std::optional<shell::TaskHandle>>> runner;
  };

  JobManager(shell::Shell& shell, JobClock clock);
  // A failed emit is logged ("{failure_log}: {error}") at Debug, or at Warn.
  void emit(std::string_view event, const util::OrderedJson& payload, std::string_view failure_log,
            bool warn = false);
  shell::TaskHandle spawn_runner(const std::string& id, std::shared_ptr<Job> job, shell::CancelToken token);
  // The runner (runner.cpp).
  // A runner's place in the runner lock's queue, taken when its job is enqueued: runners start on any
  // runtime thread, so a place taken only once the runner runs would not keep the arrival order.
  using LockPlace = std::shared_ptr<shell::Receiver<shell::AsyncMutex::Guard>>;
  LockPlace queue_for_runner_lock();
  shell::Task<void> run_runner(const std::string& id, const std::shared_ptr<Job>& job, const shell::CancelToken& token,
                               const shell::CancelToken& runner_token, const LockPlace& place);
  shell::Task<std::optional<shell::AsyncMutex::Guard>> acquire_resource(ResourceClass resource,
                                                                         const shell::CancelToken& token,
                                                                         const LockPlace& place);
  shell::Task<bool> wait_for_resource_idle(const shell::CancelToken& token);
  shell::Task<void> run_slot(const std::string& id, const std::shared_ptr<Job>& job,
                             const shell::CancelToken& token, const shell::CancelToken& runner_token);
  shell::Task<void> finish_with(const std::string& id, JobKind kind, JobOutcome& outcome);
  shell::Task<void> run_recording_pause_watcher();
  shell::Task<void> run_park_watcher(std::string id, JobKind kind);

  shell::Shell& shell_;
  JobClock clock_;
  mutable shell::AsyncRwLock map_lock_;
  std::map<std::string, Slot> slots_;  // guarded by map_lock_
  shell::AsyncMutex runner_lock_;
  shell::CancelToken manager_token_;
  shell::AsyncMutex retry_slot_;
  shell::AsyncMutex paused_for_recording_lock_;
  std::vector<std::string> paused_for_recording_;  // guarded by paused_for_recording_lock_
};

}  // namespace corvane::jobs
