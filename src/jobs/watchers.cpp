// The recording pause watcher and the park watcher. Both sleep on the manager's token, so the exit's cancel_all
// ends them.
#include <algorithm>

#include "config/batch_abort_flags.h"
#include "diarization/engine_flags.h"
#include "jobs/events.h"
#include "jobs/gates.h"
#include "jobs/manager.h"
#include "util/log.h"

namespace corvane::jobs {

namespace {
constexpr std::string_view kLogTarget = "corvane::jobs::manager";

// There is one flag per job kind, not per job, so a set flag does not tell which job has parked.
bool parked(JobKind kind) {
  switch (kind) {
    case JobKind::Import: return config::IMPORT_PARKED.load(std::memory_order_acquire);
    case JobKind::Retranscription: return config::RETRANSCRIPTION_PARKED.load(std::memory_order_acquire);
    case JobKind::Diarization: return diarization::DIARIZATION_PARKED.load(std::memory_order_acquire);
  }
  return false;
}
}  // namespace

// The captured shared pointer keeps the manager alive until the watcher ends.
void JobManager::spawn_recording_pause_watcher(const std::shared_ptr<JobManager>& manager) {
  manager->shell_.runtime().spawn_task([manager]() -> shell::Task<void> {
    try {
      co_await manager->run_recording_pause_watcher();
    } catch (const shell::TaskCancelled&) {
      // the manager is shutting down
    }
  });
}

shell::Task<void> JobManager::run_recording_pause_watcher() {
  // Starting from these ids means they are resumed later too, even if this run pauses nothing
  // itself.
  std::vector<std::string> paused = co_await take_paused_for_recording();
  // The candidates are fetched again on each pass, so a job that becomes pausable during the
  // recording is also caught.
  while (recording_gate_closed()) {
    const std::vector<std::string> ids = co_await pausable_batch_ids();
    for (const auto& id : ids) {
      // An id already on the list is not paused twice, so a job resumed in the meantime is left
      // running.
      if (std::find(paused.begin(), paused.end(), id) != paused.end()) continue;
      // Only ids whose pause was accepted are remembered, and so only those are resumed.
      if (co_await pause(id)) {
        CZ_INFO("recording-pause-watcher: paused job {} for recording", id);
        paused.push_back(id);
      }
    }
    co_await clock_.sleep(manager_token_, RECORDING_PAUSE_PASS);
  }
  if (paused.empty()) co_return;
  CZ_INFO("recording-pause-watcher: recording ended; resuming {} job(s) once gates clear", paused.size());
  std::vector<std::string> pending = std::move(paused);
  // Each round waits for both gates, then tries every pending id. With {a, b} pending and b
  // rejected, the next round tries only b. It ends when none is rejected or the token is
  // cancelled.
  for (;;) {
    while (recording_gate_closed() || summary_gate_closed()) co_await clock_.sleep(manager_token_, RECORDING_RESUME_POLL);
    std::vector<std::string> kept;
    for (const auto& id : pending) {
      if (auto resumed = co_await resume(id); !resumed) {
        CZ_WARN("recording-pause-watcher: resume({}) rejected ({}); retrying after gates clear", id, resumed.error());
        kept.push_back(id);
      }
    }
    if (kept.empty()) co_return;
    // Without this pause, a rejected resume with open gates would be retried in a tight loop.
    co_await clock_.sleep(manager_token_, RECORDING_RESUME_POLL);
    pending = std::move(kept);
  }
}

void JobManager::spawn_park_watcher(std::string id, JobKind kind) {
  // Requires that a shared_ptr already owns the manager; otherwise this throws std::bad_weak_ptr.
  auto self = shared_from_this();
  shell_.runtime().spawn_task([self, id = std::move(id), kind]() -> shell::Task<void> {
    try {
      co_await self->run_park_watcher(id, kind);
    } catch (const shell::TaskCancelled&) {
      // the manager is shutting down
    }
  });
}

shell::Task<void> JobManager::run_park_watcher(std::string id, JobKind kind) {
  for (;;) {
    if (parked(kind)) {
      bool marked = false;
      {
        auto guard = co_await map_lock_.write();
        auto it = slots_.find(id);
        // The state is checked again under the write lock, since the job may have left Pausing
        // after the flag was read.
        if (it != slots_.end() && it->second.snapshot.state == JobState::Pausing) {
          it->second.snapshot.state = JobState::Paused;
          marked = true;
        }
      }
      // Sent after the lock is released, and only by the watcher that made the change.
      if (marked) emit(JOB_PAUSED, paused_payload(id, kind, JobState::Paused), "emit job-paused failed");
      co_return;
    }
    {
      auto guard = co_await map_lock_.read();
      auto it = slots_.find(id);
      // Ends the watch when the job is gone or no longer pausing; otherwise it would poll until
      // the flag was set.
      if (it == slots_.end() || it->second.snapshot.state != JobState::Pausing) co_return;
    }
    co_await clock_.sleep(manager_token_, PARK_POLL);
  }
}

}  // namespace corvane::jobs
