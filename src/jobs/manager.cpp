/*
 * Keeps background jobs as slots in one map and carries out their enqueue, lookup, ending and
 * removal. An enqueue first ends orphaned slots, then checks and inserts under one write lock,
 * announces the job and spawns its runner, whose handle is stored last. Each later step looks the
 * id up again, because a force remove can erase the slot in between. Events go out after the map
 * lock is released. The base's shutdown relies on cancel_all to signal the runners and on
 * active_jobs to see them finish.
 */
#include "jobs/manager.h"

#include <algorithm>

#include "config/batch_abort_flags.h"
#include "diarization/engine_flags.h"
#include "jobs/events.h"
#include "util/log.h"
#include "util/uuid.h"

namespace corvane::jobs {

namespace {
constexpr std::string_view kLogTarget = "corvane::jobs::manager";
}

std::shared_ptr<JobManager> JobManager::create(shell::Shell& shell, JobClock clock) {
  // std::make_shared cannot reach the private constructor. The shared owner is required, since
  // spawn_runner calls shared_from_this.
  return std::shared_ptr<JobManager>(new JobManager(shell, std::move(clock)));
}

// The clock is filled once here, so the rest of the class can call now, mono and sleep without
// testing for an empty function.
JobManager::JobManager(shell::Shell& shell, JobClock clock) : shell_(shell), clock_(clock.filled()) {
  CZ_INFO("JobManager initialized (single global queue)");
}

void JobManager::emit(std::string_view event, const util::OrderedJson& payload, std::string_view failure_log,
                      bool warn) {
  // The failure ends in the log: callers have already changed the job table and have nothing to
  // undo.
  if (auto sent = shell_.emit(event, payload); !sent) {
    if (warn) {
      CZ_WARN("{}: {}", failure_log, sent.error());
    } else {
      CZ_DEBUG("{}: {}", failure_log, sent.error());
    }
  }
}

// ---- Enqueue ----------------------------------------------------------------------------------------------

shell::Task<util::Result<std::string>> JobManager::enqueue_inner(std::shared_ptr<Job> job,
                                                                 std::optional<Starter> starter,
                                                                 std::optional<ConflictCheck> conflict) {
  std::string id = util::random_uuid_v4();
  // A child token lets cancel_all reach this job, while cancelling this one leaves the other jobs
  // alone.
  shell::CancelToken token = manager_token_.child();
  JobSnapshot snapshot = job->initial_snapshot();
  // From here the manager's values replace whatever the job put into these fields.
  snapshot.id = id;
  snapshot.state = JobState::Queued;
  snapshot.created_at = clock_.now();
  snapshot.started_at.reset();
  snapshot.finished_at.reset();
  snapshot.is_retryable = job->is_retryable();

  // Must run before the write lock is taken, because it locks the map itself. Without it, a slot
  // whose runner is gone would still count as live and could refuse this job or be returned as its
  // duplicate.
  co_await reconcile_orphan_slots();

  const std::optional<std::string> dedup = job->meeting_id_for_dedup();
  {
    auto guard = co_await map_lock_.write();
    // The conflict test, the duplicate test and the insertion share one write lock, so two
    // enqueues at the same time cannot both pass. The conflict comes first: with a live
    // diarization for 2 speakers, a checked request for 3 is refused here, while one for 2 goes on
    // to the duplicate test and can get the live job's id.
    if (conflict && snapshot.meeting_id && conflicting_diarization_locked(*snapshot.meeting_id, *conflict)) {
      co_return util::fail(std::string(DIARIZATION_CONFLICT));
    }
    if (dedup) {
      for (const auto& [other_id, slot] : slots_) {
        // Terminal slots do not count, so a finished meeting can be enqueued again while its old
        // slot is still listed.
        if (is_live(slot.snapshot.state) && slot.job->meeting_id_for_dedup() == dedup) {
          CZ_INFO("[jobs] enqueue dedup: meeting_id={} already has live slot {}; reusing", *dedup, other_id);
          // The new job and its starter are dropped: no slot, event or runner is made for them.
          co_return other_id;
        }
      }
    }
    Slot slot{snapshot, token, job,
              std::make_shared<util::PoisonableMutex<std::optional<Starter>>>(std::move(starter)),
              std::make_shared<util::PoisonableMutex<std::optional<shell::TaskHandle>>>()};
    // The slot must be in the map before the event and the runner, as both lead to lookups by this
    // id. The snapshot was copied into it because the event still needs one.
    slots_.emplace(id, std::move(slot));
  }

  if (auto sent = shell_.emit(JOB_CREATED, to_json(snapshot)); !sent) {
    CZ_DEBUG("failed to emit job-created for {}: {}", id, sent.error());
  }
  // The runner may start, or even finish, before its handle is stored below. Until then the slot's
  // handle is empty, and reconcile_orphan_slots passes over it.
  shell::TaskHandle handle = spawn_runner(id, std::move(job), token);
  {
    auto guard = co_await map_lock_.write();
    if (auto it = slots_.find(id); it != slots_.end()) {
      auto runner = it->second.runner->lock();
      if (runner.poisoned()) {
        CZ_WARN(
            "[jobs] runner mutex poisoned while storing JoinHandle for {}; reconcile will skip this slot but the "
            "runner is unaffected",
            id);
      } else {
        *runner = handle;
      }
    }
    // A slot removed meanwhile drops the handle; the runner keeps running.
  }
  co_return id;
}

shell::Task<std::string> JobManager::enqueue(std::shared_ptr<Job> job) {
  auto id = co_await enqueue_inner(std::move(job), std::nullopt, std::nullopt);
  co_return std::move(*id);  // without a conflict check nothing is refused
}

shell::Task<util::Result<std::string>> JobManager::enqueue_conflict_checked(
    std::shared_ptr<Job> job, std::optional<std::uint64_t> requested_speaker_count) {
  co_return co_await enqueue_inner(std::move(job), std::nullopt, ConflictCheck{requested_speaker_count});
}

shell::Task<std::string> JobManager::enqueue_with_starter(std::shared_ptr<Job> job, Starter starter) {
  auto id = co_await enqueue_inner(std::move(job), std::move(starter), std::nullopt);
  co_return std::move(*id);
}

shell::TaskHandle JobManager::spawn_runner(const std::string& id, std::shared_ptr<Job> job, shell::CancelToken token) {
  // The captured pointer keeps the manager alive for as long as the runner needs it.
  auto self = shared_from_this();
  // Taken before the spawn, so the order of these calls decides the order of the jobs, not the
  // order in which the tasks get a thread.
  auto place = queue_for_runner_lock();
  return shell::spawn_joinable(
      shell_.runtime(), [self, id, job, token, place](shell::CancelToken runner_token) mutable -> shell::Task<void> {
        // run_runner takes its arguments by reference, here to the lambda's captures, so these
        // must live until it has ended. The token belongs to the job, runner_token to the spawned
        // task.
        co_await self->run_runner(id, job, token, runner_token, place);
      });
}

// Counts are compared as optionals: automatic against automatic is no conflict, automatic against
// 2 is one, and so is 2 against 3.
bool JobManager::conflicting_diarization_locked(const std::string& meeting_id, const ConflictCheck& check) const {
  return std::any_of(slots_.begin(), slots_.end(), [&](const auto& e) {
    const auto& other = e.second.snapshot;
    return is_live(other.state) && other.kind == JobKind::Diarization && other.meeting_id == meeting_id &&
           other.requested_speaker_count != check.requested_speaker_count;
  });
}

shell::Task<util::Status> JobManager::ensure_rerun_not_conflicting(std::string meeting_id,
                                                                  std::optional<std::uint64_t> requested_speaker_count) {
  // The answer holds only while the guard does. An enqueue that depends on it must repeat the test
  // under its own write lock, as enqueue_inner does.
  auto guard = co_await map_lock_.read();
  if (conflicting_diarization_locked(meeting_id, ConflictCheck{requested_speaker_count})) {
    co_return util::fail(std::string(DIARIZATION_CONFLICT));
  }
  co_return util::ok();
}

// ---- Queries ----------------------------------------------------------------------------------------------

shell::Task<std::vector<JobSnapshot>> JobManager::list() {
  std::vector<JobSnapshot> out;
  {
    auto guard = co_await map_lock_.read();
    out = snapshots_locked();
  }
  // Sorted on the copy, after the lock is released. The map is ordered by random ids, which say
  // nothing about age; the id serves only to keep equal times in a stable order.
  std::stable_sort(out.begin(), out.end(), [](const JobSnapshot& a, const JobSnapshot& b) {
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id < b.id;
  });
  co_return out;
}

shell::Task<std::optional<JobSnapshot>> JobManager::snapshot(std::string id) {
  auto guard = co_await map_lock_.read();
  auto it = slots_.find(id);
  if (it == slots_.end()) co_return std::nullopt;
  co_return it->second.snapshot;
}

shell::Task<bool> JobManager::has_any_engine_bound_job() {
  auto guard = co_await map_lock_.read();
  co_return std::any_of(slots_.begin(), slots_.end(), [](const auto& e) { return is_live(e.second.snapshot.state); });
}

shell::Task<bool> JobManager::has_live_import_for_meeting(std::string meeting_id) {
  auto guard = co_await map_lock_.read();
  co_return std::any_of(slots_.begin(), slots_.end(), [&](const auto& e) {
    const auto& s = e.second.snapshot;
    // An import that has no meeting id yet matches no meeting.
    return is_live(s.state) && s.kind == JobKind::Import && s.meeting_id == meeting_id;
  });
}

shell::Task<bool> JobManager::has_local_whisper_active() {
  auto guard = co_await map_lock_.read();
  co_return std::any_of(slots_.begin(), slots_.end(), [](const auto& e) {
    const auto& s = e.second.snapshot;
    return is_live(s.state) && s.resource_class == ResourceClass::LocalWhisper;
  });
}

shell::Task<std::optional<std::optional<std::uint64_t>>> JobManager::diarization_speaker_count_for(std::string id) {
  auto guard = co_await map_lock_.read();
  auto it = slots_.find(id);
  if (it == slots_.end() || it->second.snapshot.kind != JobKind::Diarization) co_return std::nullopt;
  co_return std::optional<std::optional<std::uint64_t>>(it->second.snapshot.requested_speaker_count);
}

shell::Task<std::optional<shell::CancelToken>> JobManager::token_of(std::string id) {
  auto guard = co_await map_lock_.read();
  auto it = slots_.find(id);
  if (it == slots_.end()) co_return std::nullopt;
  // Hands out a copy of the token, so the caller can use it after the lock is released.
  co_return it->second.token;
}

shell::Task<std::optional<shell::TaskHandle>> JobManager::runner_handle(std::string id) {
  auto guard = co_await map_lock_.read();
  auto it = slots_.find(id);
  if (it == slots_.end()) co_return std::nullopt;
  auto runner = it->second.runner->lock();
  co_return *runner;
}

// ---- Writers ----------------------------------------------------------------------------------------------

shell::Task<void> JobManager::mark_superseded(std::string id, std::string new_id) {
  auto guard = co_await map_lock_.write();
  if (auto it = slots_.find(id); it != slots_.end()) it->second.snapshot.superseded_by = new_id;
}

shell::Task<void> JobManager::set_meeting_id(std::string id, std::string meeting_id) {
  auto guard = co_await map_lock_.write();
  if (auto it = slots_.find(id); it != slots_.end()) it->second.snapshot.meeting_id = meeting_id;
}

shell::Task<bool> JobManager::set_live_state(std::string id, JobState state) {
  // Terminal states are refused here because they must go through transition_terminal, which also
  // sets the finish time and emits the cancellation.
  if (!is_live(state)) co_return false;
  auto guard = co_await map_lock_.write();
  auto it = slots_.find(id);
  // Tested under the same write lock as the change, so a job that ended meanwhile is not brought
  // back to life.
  if (it == slots_.end() || !is_live(it->second.snapshot.state)) co_return false;
  it->second.snapshot.state = state;
  co_return true;
}

shell::Task<void> JobManager::transition_terminal(std::string id, JobState state, std::optional<std::string> error,
                                                  std::optional<std::string> meeting_id) {
  // Copied out under the lock for the event below. When the slot is gone the method returns first,
  // so it is not read unset.
  JobKind kind;
  {
    auto guard = co_await map_lock_.write();
    auto it = slots_.find(id);
    if (it == slots_.end()) co_return;
    auto& s = it->second.snapshot;
    // The old state is not checked: a second call overwrites the first one's state and finish
    // time.
    s.state = state;
    s.finished_at = clock_.now();
    if (state == JobState::Succeeded) {
      s.progress = 100;
      s.stage = "done";
    }
    // An absent error or meeting id leaves the stored one in place.
    if (error) s.error = std::move(error);
    if (meeting_id) s.meeting_id = std::move(meeting_id);
    kind = s.kind;
  }
  // Success and failure emit nothing here; their callers have to announce them.
  if (state == JobState::Cancelled) emit(JOB_CANCELLED, kind_payload(id, kind), "emit job-cancelled failed");
}

shell::Task<void> JobManager::update_progress_snapshot(std::string id, std::string stage, float progress) {
  auto guard = co_await map_lock_.write();
  auto it = slots_.find(id);
  // A progress message that arrives after the end is dropped, so it cannot replace the final 100
  // and "done".
  if (it == slots_.end() || !is_live(it->second.snapshot.state)) co_return;
  it->second.snapshot.progress = progress;
  it->second.snapshot.stage = std::move(stage);
}

// Works in two passes: orphans are collected under the read lock and ended after it is released,
// because transition_terminal takes the write lock and would wait forever for a reader held here.
shell::Task<void> JobManager::reconcile_orphan_slots() {
  std::vector<std::pair<std::string, JobState>> orphans;
  {
    auto guard = co_await map_lock_.read();
    for (const auto& [id, slot] : slots_) {
      if (!is_live(slot.snapshot.state)) continue;
      auto runner = slot.runner->lock();
      // An empty handle means the runner is not stored yet, and a poisoned mutex means the handle
      // cannot be relied on. Neither proves that the runner has ended, so the slot is left as it
      // is.
      if (runner.poisoned() || !*runner) continue;
      if ((*runner)->finished()) orphans.emplace_back(id, slot.snapshot.state);
    }
  }
  for (auto& [id, old_state] : orphans) {
    // A job found cancelling gets the end it was heading for, without an error text; one found
    // running becomes failed with ORPHANED_ERROR.
    const bool was_cancelling = old_state == JobState::Cancelling;
    const JobState next = was_cancelling ? JobState::Cancelled : JobState::Failed;
    CZ_WARN("[jobs] reconcile demoting orphan slot {} {} -> {}", id, log_form(old_state), log_form(next));
    std::optional<std::string> error;
    if (!was_cancelling) error = std::string(ORPHANED_ERROR);
    co_await transition_terminal(id, next, std::move(error), std::nullopt);
  }
}

// ---- Removal ----------------------------------------------------------------------------------------------

shell::Task<void> JobManager::dismiss(std::string id) {
  auto guard = co_await map_lock_.write();
  auto it = slots_.find(id);
  // The state is tested under the write lock that also erases, so a live job keeps its slot.
  if (it != slots_.end() && is_terminal(it->second.snapshot.state)) slots_.erase(it);
}

shell::Task<void> JobManager::clear_completed() {
  auto guard = co_await map_lock_.write();
  std::erase_if(slots_, [](const auto& e) { return is_terminal(e.second.snapshot.state); });
}

shell::Task<std::optional<JobManager::Removed>> JobManager::force_remove(std::string id) {
  std::optional<shell::TaskHandle> runner;
  Removed removed{};
  {
    auto guard = co_await map_lock_.write();
    auto it = slots_.find(id);
    if (it == slots_.end()) co_return std::nullopt;
    // Cancelled while the slot still exists, since erasing it drops the manager's own copy of the
    // token.
    it->second.token.cancel();
    {
      auto held = it->second.runner->lock();
      // Moves the handle out of the slot, so that the runner can be aborted after the map lock is
      // released.
      runner = std::exchange(*held, std::nullopt);
    }
    // Read before the erase, which invalidates the iterator. The flag test, the event and the
    // return value use this copy.
    removed = {it->second.snapshot.kind, it->second.snapshot.state};
    slots_.erase(it);
  }
  if (runner) runner->cancel();
  // A removed diarization past the queue must not leave the next engine run parked.
  if (removed.kind == JobKind::Diarization && is_live(removed.state) && removed.state != JobState::Queued) {
    // The flag is shared by all diarizations. A queued job is left out above because it has not
    // started, so a raised flag would belong to another one.
    diarization::DIARIZATION_PAUSED.store(false, std::memory_order_release);
  }
  emit(JOB_REMOVED, removed_payload(id), "emit job-removed failed");
  co_return removed;
}

// ---- Retry and drain --------------------------------------------------------------------------------------

shell::Task<shell::AsyncMutex::Guard> JobManager::acquire_retry_slot() { co_return co_await retry_slot_.lock(); }

shell::Task<bool> JobManager::wait_for_no_cancelling_jobs(std::chrono::milliseconds limit) {
  const auto deadline = clock_.mono() + limit;
  // This token is never cancelled, so cancel_all does not break off the wait.
  shell::CancelToken never;
  for (;;) {
    bool cancelling = false;
    {
      // The guard ends with this block. Held across the sleep, it would keep out the writers that
      // move jobs out of cancelling.
      auto guard = co_await map_lock_.read();
      cancelling = std::any_of(slots_.begin(), slots_.end(),
                               [](const auto& e) { return e.second.snapshot.state == JobState::Cancelling; });
    }
    // The job table alone is not enough: the two draining checks also cover pipeline workers that
    // are still winding down.
    if (!cancelling && !config::import_draining() && !config::retranscription_draining()) co_return true;
    // The deadline is tested after the jobs, so a limit of 0 still gets one look. The wait can
    // overrun by up to one poll: with 250 ms, the looks fall at about 0, 100, 200 and 300 ms, and
    // the last one gives up.
    if (clock_.mono() >= deadline) co_return false;
    co_await clock_.sleep(never, CANCEL_DRAIN_POLL);
  }
}

// Changes no slot. The jobs stay live in the table until their runners react to the token and end
// them.
void JobManager::cancel_all() { manager_token_.cancel(); }

std::vector<JobSnapshot> JobManager::snapshots_locked() const {
  std::vector<JobSnapshot> out;
  out.reserve(slots_.size());
  for (const auto& [id, slot] : slots_) out.push_back(slot.snapshot);
  return out;
}

std::vector<JobSnapshot> JobManager::table_blocking() const {
  // Held only while the snapshots are copied; the caller gets its own table, which later changes
  // do not touch.
  auto guard = map_lock_.blocking_read();
  return snapshots_locked();
}

std::size_t JobManager::active_jobs() const {
  // The lock is released on return, so between two polls of a shutdown the runners can take the
  // write lock and record their ends.
  auto guard = map_lock_.blocking_read();
  return static_cast<std::size_t>(
      std::count_if(slots_.begin(), slots_.end(), [](const auto& e) { return is_live(e.second.snapshot.state); }));
}

}  // namespace corvane::jobs
