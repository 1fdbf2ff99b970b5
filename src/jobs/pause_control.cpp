// Pause, resume and cancel of the job manager, with their waiting forms and the paused-for-recording list.
#include <algorithm>

#include "config/batch_abort_flags.h"
#include "config/batch_audio_slot.h"
#include "jobs/events.h"
#include "jobs/gates.h"
#include "jobs/manager.h"
#include "util/debug_format.h"
#include "util/log.h"

namespace corvane::jobs {

namespace {
constexpr std::string_view kLogTarget = "corvane::jobs::manager";

// Everything but Import maps to Retranscription, so a caller has to keep Diarization out first, as
// pause does.
config::BatchAudioJob batch_kind(JobKind kind) {
  return kind == JobKind::Import ? config::BatchAudioJob::Import : config::BatchAudioJob::Retranscription;
}

// Which local models are loaded now; a Whisper diarization gate only with a loaded Whisper model.
shell::Task<config::PausedModelSnapshot> capture_engine_snapshot() {
  config::PausedModelSnapshot snapshot;
  auto env = config::batch_audio_slot().environment();
  // Without an environment the snapshot stays empty, which pause treats just like no loaded
  // engine.
  if (!env) co_return snapshot;
  if (auto whisper = env->whisper_engine()) {
    snapshot.whisper_model = co_await whisper->get_current_model();
    if (snapshot.whisper_model) snapshot.whisper_diarization_gate = co_await whisper->loaded_diarization_gate();
  }
  if (auto parakeet = env->parakeet_engine()) snapshot.parakeet_model = co_await parakeet->get_current_model();
  co_return snapshot;
}
}  // namespace

// The answer is a copy and may be outdated once the lock is gone; pause checks the state again and
// returns false for a job that has moved on.
shell::Task<std::vector<std::string>> JobManager::pausable_batch_ids() {
  std::vector<std::string> out;
  auto guard = co_await map_lock_.read();
  for (const auto& [id, slot] : slots_) {
    if (slot.snapshot.state == JobState::Running && slot.job->is_pausable()) out.push_back(slot.snapshot.id);
  }
  co_return out;
}

// True means only that the pause was requested and the job is Pausing, not that its worker has
// stopped. The state is tested and changed under one write lock, so of two simultaneous calls just
// one gets true.
shell::Task<bool> JobManager::pause(std::string id) {
  JobKind kind;
  {
    auto guard = co_await map_lock_.write();
    auto it = slots_.find(id);
    if (it == slots_.end() || !it->second.job->is_pausable() || it->second.snapshot.state != JobState::Running) {
      co_return false;
    }
    it->second.snapshot.state = JobState::Pausing;
    // Called under the write lock because resume calls the job under the read lock. Otherwise a
    // resume could clear the request first and this call would then pause a job marked Running.
    it->second.job->pause();
    kind = it->second.snapshot.kind;
  }
  if (kind != JobKind::Diarization) {
    const auto job = batch_kind(kind);
    config::batch_audio_slot().release_batch_job_for_pause(job);
    auto snapshot = co_await capture_engine_snapshot();
    if (snapshot.empty()) {
      CZ_DEBUG("Pause ({}): empty capture (no engine loaded) — keeping any existing cell snapshot", log_form(kind));
    } else {
      CZ_INFO("Pause ({}): captured snapshot — whisper={}, parakeet={}", log_form(kind),
              util::debug_form(snapshot.whisper_model), util::debug_form(snapshot.parakeet_model));
      config::batch_audio_slot().store_pause_snapshot(job, std::move(snapshot));
    }
  }
  emit(JOB_PAUSED, paused_payload(id, kind, JobState::Pausing), "emit job-paused failed");
  spawn_park_watcher(id, kind);
  co_return true;
}

// An unknown job, or one that is neither Pausing nor Paused, counts as success without an event;
// the errors come from the two gates.
shell::Task<util::Status> JobManager::resume(std::string id) {
  JobKind kind;
  {
    auto guard = co_await map_lock_.read();
    auto it = slots_.find(id);
    if (it == slots_.end()) co_return util::ok();
    const auto& s = it->second.snapshot;
    if (s.state != JobState::Pausing && s.state != JobState::Paused) co_return util::ok();
    // Every kind is refused while a recording holds the machine: a cloud job's worker also needs the batch-audio
    // slot back, which capture keeps, so an accepted resume would only fail later.
    if (recording_gate_closed()) co_return util::fail(std::string(RESUME_WHILE_RECORDING));
    if (summary_gate_closed()) co_return util::fail(std::string(RESUME_WHILE_SUMMARY));
    // Until the state turns Running below, pause refuses this job, so it cannot set the request
    // again in between.
    it->second.job->resume();
    kind = s.kind;
  }
  {
    // The lock was released, so the job may have been removed or cancelled meanwhile. Without this
    // second look, Running could overwrite Cancelling.
    auto guard = co_await map_lock_.write();
    auto it = slots_.find(id);
    if (it == slots_.end()) co_return util::ok();
    auto& state = it->second.snapshot.state;
    if (state != JobState::Pausing && state != JobState::Paused) co_return util::ok();
    state = JobState::Running;
  }
  {
    auto guard = co_await paused_for_recording_lock_.lock();
    // A resumed job leaves the list, so a later take does not return it; an id that is not listed
    // changes nothing.
    std::erase(paused_for_recording_, id);
  }
  emit(JOB_RESUMED, kind_payload(id, kind), "emit job-resumed failed");
  co_return util::ok();
}

// Requests the cancel and returns without waiting for the worker. A repeated call, or one for a
// finished or unknown job, does nothing and emits no second event.
shell::Task<void> JobManager::cancel(std::string id) {
  JobKind kind;
  JobState old_state;
  {
    auto guard = co_await map_lock_.write();
    auto it = slots_.find(id);
    if (it == slots_.end()) co_return;
    auto& s = it->second.snapshot;
    if (s.state == JobState::Cancelling || is_terminal(s.state)) co_return;
    it->second.token.cancel();
    old_state = s.state;
    s.state = JobState::Cancelling;
    kind = s.kind;
  }
  // The flags belong to the kind, not to one job: raising them for a queued import would stop
  // another import that is already running. The cancel flag goes up before the pause flag goes
  // down, so a worker that sees the cleared pause with an acquire load also sees the cancel.
  if (old_state != JobState::Queued) {
    if (kind == JobKind::Import) {
      config::IMPORT_CANCELLED.store(true, std::memory_order_release);
      config::IMPORT_PAUSED.store(false, std::memory_order_release);
    } else if (kind == JobKind::Retranscription) {
      config::RETRANSCRIPTION_CANCELLED.store(true, std::memory_order_release);
      config::RETRANSCRIPTION_PAUSED.store(false, std::memory_order_release);
    }
  }
  emit(JOB_CANCELLING, kind_payload(id, kind), "emit job-cancelling failed");
}

// False means the job could not be paused, true that it parked or is gone. After an error the
// pause request still stands, since nothing here resumes the job.
shell::Task<util::Result<bool>> JobManager::pause_and_wait_parked(std::string id, std::chrono::milliseconds limit) {
  if (!co_await pause(id)) co_return false;
  // The shared pointer keeps the job alive during the wait, so the map lock need not be held for
  // up to the whole limit.
  std::shared_ptr<Job> job;
  {
    auto guard = co_await map_lock_.read();
    if (auto it = slots_.find(id); it != slots_.end()) job = it->second.job;
  }
  if (!job) co_return true;
  auto parked = co_await job->wait_parked(limit);
  if (!parked) co_return util::fail(parked.error().text());
  co_return true;
}

shell::Task<util::Status> JobManager::cancel_and_wait_terminal(std::string id, std::chrono::milliseconds limit) {
  co_await cancel(id);
  const auto deadline = saturating_deadline(clock_.mono(), limit);
  shell::CancelToken never;
  for (;;) {
    {
      // The state is looked at before the deadline, so even a zero limit succeeds for a job that
      // is already terminal or removed.
      auto guard = co_await map_lock_.read();
      auto it = slots_.find(id);
      if (it == slots_.end() || is_terminal(it->second.snapshot.state)) co_return util::ok();
    }
    if (clock_.mono() >= deadline) {
      co_return util::fail(fmt::format("timed out waiting for job {} to reach terminal state", id));
    }
    co_await clock_.sleep(never, TERMINAL_WAIT_POLL);
  }
}

// Replaces the former list instead of adding to it.
shell::Task<void> JobManager::set_paused_for_recording(std::vector<std::string> ids) {
  auto guard = co_await paused_for_recording_lock_.lock();
  paused_for_recording_ = std::move(ids);
}

shell::Task<std::vector<std::string>> JobManager::take_paused_for_recording() {
  auto guard = co_await paused_for_recording_lock_.lock();
  // Reading and emptying happen under one lock, so two callers cannot both get the same ids; the
  // second gets an empty list.
  co_return std::exchange(paused_for_recording_, {});
}

}  // namespace corvane::jobs
