/*
 * Arbitrates between batch audio jobs and recording starts, which see each other through two
 * pieces of state: the `active` kind kept here and the phase word read from the environment. A job
 * tests the phase word and then writes `active`; a recording start, whose claim is already in the
 * phase word, then tests `active`. Both tests run under the slot lock, so whichever side comes
 * second sees the first. Pausing runs the cycle release, snapshot and unload, then reclaim and
 * reload, while the job's guard stays alive. The guards undo their side on destruction.
 */
#include "config/batch_audio_slot.h"

#include <mutex>

#include "util/debug_format.h"
#include "util/log.h"

namespace corvane::config {
namespace {

constexpr std::string_view kLogTarget = "corvane::config::batch_audio_slot";

// Place of the kind in both the snapshot array and its mutex array. Whatever is not Import maps to
// 1, so a further kind would share Retranscription's entry.
std::size_t index_of(BatchAudioJob job) { return job == BatchAudioJob::Import ? 0 : 1; }

std::string recording_refusal(BatchAudioJob job) {
  return job == BatchAudioJob::Import ? "Cannot start audio import while recording is active or starting."
                                      : "Cannot start retranscription while recording is active or starting.";
}

// The refusal of `requested` while `held` occupies the slot.
std::string occupied_refusal(BatchAudioJob requested, BatchAudioJob held) {
  if (requested == BatchAudioJob::Import) {
    return held == BatchAudioJob::Import ? "Import already in progress."
                                         : "Cannot start audio import while retranscription is in progress.";
  }
  return held == BatchAudioJob::Import ? "Cannot start retranscription while audio import is in progress."
                                       : "Retranscription already in progress.";
}

// The flags and the phase code are independent fields of one word: 11 is 8 + 3, live with code 3,
// and 17 is 16 + 1, claimed with code 1.
bool capture_live(std::uint32_t word) { return (word & CAPTURE_LIVE_FLAG) != 0; }
bool start_claimed(std::uint32_t word) { return (word & START_CLAIM_FLAG) != 0; }

}  // namespace

std::string_view batch_audio_job_name(BatchAudioJob job) {
  return job == BatchAudioJob::Import ? "Import" : "Retranscription";
}

std::chrono::steady_clock::time_point BatchAudioEnvironment::now() const { return std::chrono::steady_clock::now(); }

shell::Task<void> BatchAudioEnvironment::sleep_for(std::chrono::steady_clock::duration duration) {
  co_await shell::sleep_for(duration);
}

// The slot, the two pause snapshots and the environment, each behind its own lock; no two are held at once.
struct BatchAudioJobGuard::State {
  // Guards `active`. Code that grants the slot or a recording start also reads the phase word
  // while holding it, so the two answers belong together.
  mutable std::mutex slot_mutex;
  std::optional<BatchAudioJob> active;

  std::mutex snapshot_mutex[2];
  // One entry per kind, so a paused import and a paused retranscription do not overwrite each
  // other's model names.
  std::optional<PausedModelSnapshot> snapshots[2];

  mutable std::mutex env_mutex;
  std::shared_ptr<BatchAudioEnvironment> env;

  // Hands out a shared pointer copy, so a caller keeps its environment alive after the lock is
  // dropped, even across a co_await during which set_environment installs another.
  std::shared_ptr<BatchAudioEnvironment> environment() const {
    std::lock_guard lock(env_mutex);
    return env;
  }
};

// ---------------------------------------------------------------------------------------------------------------
// Guards
// ---------------------------------------------------------------------------------------------------------------

BatchAudioJobGuard::BatchAudioJobGuard(BatchAudioJobGuard&& other) noexcept
    : state_(std::move(other.state_)), kind_(other.kind_) {}

BatchAudioJobGuard& BatchAudioJobGuard::operator=(BatchAudioJobGuard&& other) noexcept {
  if (this != &other) {
    // Gives up the slot this guard holds before its pointer is overwritten; otherwise that kind
    // would stay in `active` with no guard left to clear it. The move leaves the other guard's
    // pointer null, so its destructor does nothing.
    release();
    state_ = std::move(other.state_);
    kind_ = other.kind_;
  }
  return *this;
}

BatchAudioJobGuard::~BatchAudioJobGuard() { release(); }

void BatchAudioJobGuard::release() {
  // Null after a move or an earlier release, which makes a repeated call harmless.
  if (!state_) return;
  {
    std::lock_guard lock(state_->slot_mutex);
    // After a pause the slot may be empty or lent to the other kind. An Import guard destroyed
    // while `active` is Retranscription matches nothing here and leaves that job's hold in place.
    if (state_->active == kind_) state_->active.reset();
  }
  // Must stay outside the locked block: this may drop the last reference to the State, and the
  // mutex would then be destroyed before the lock_guard unlocked it.
  state_.reset();
}

RecordingStartGuard::RecordingStartGuard(RecordingStartGuard&& other) noexcept : env_(std::move(other.env_)) {}

RecordingStartGuard& RecordingStartGuard::operator=(RecordingStartGuard&& other) noexcept {
  if (this != &other) {
    // The claim this guard stood for is reported as failed before the pointer is replaced, just as
    // its destructor would have done.
    if (env_) env_->submit_start_failed();
    env_ = std::move(other.env_);
  }
  return *this;
}

RecordingStartGuard::~RecordingStartGuard() {
  // A moved-from guard has a null pointer and submits nothing, so a claim handed along through
  // moves is reported once, by the last holder.
  if (env_) env_->submit_start_failed();
}

// ---------------------------------------------------------------------------------------------------------------
// The slot
// ---------------------------------------------------------------------------------------------------------------

BatchAudioSlot::BatchAudioSlot(std::shared_ptr<BatchAudioEnvironment> env)
    : state_(std::make_shared<BatchAudioJobGuard::State>()) {
  set_environment(std::move(env));
}

void BatchAudioSlot::set_environment(std::shared_ptr<BatchAudioEnvironment> env) {
  // Null becomes the idle environment, and the constructor comes through here too. That is why the
  // methods below use environment() without a null check.
  if (!env) env = std::make_shared<IdleBatchAudioEnvironment>();
  std::lock_guard lock(state_->env_mutex);
  state_->env = std::move(env);
}

std::shared_ptr<BatchAudioEnvironment> BatchAudioSlot::environment() const { return state_->environment(); }

std::optional<BatchAudioJob> BatchAudioSlot::active_job() const {
  std::lock_guard lock(state_->slot_mutex);
  return state_->active;
}

util::Status BatchAudioSlot::refusal_if_recording(BatchAudioJob job, bool live, bool claim) const {
  if (live || claim) return util::fail(recording_refusal(job));
  return util::ok();
}

util::Result<BatchAudioJobGuard> BatchAudioSlot::acquire_batch_audio_job(BatchAudioJob job) {
  // Fetched before the slot lock is taken, which keeps the environment lock and the slot lock from
  // nesting.
  auto env = environment();
  std::lock_guard lock(state_->slot_mutex);
  // Has to be read under the slot lock. Read earlier, it could miss a recording that claimed its
  // start and passed its own slot check in between, and both would go ahead.
  const std::uint32_t word = env->phase_word();
  if (auto refused = refusal_if_recording(job, capture_live(word), start_claimed(word)); !refused) {
    return util::fail(refused.error());
  }
  // The same kind is refused as well, so two imports cannot share the slot.
  if (state_->active) return util::fail(occupied_refusal(job, *state_->active));
  state_->active = job;
  // The guard shares ownership of the state, so it can still release correctly if it outlives the
  // slot object.
  return BatchAudioJobGuard(state_, job);
}

shell::Task<util::Result<BatchAudioJobGuard>> BatchAudioSlot::acquire_batch_audio_job_with_retry(
    BatchAudioJob job, std::chrono::steady_clock::duration limit) {
  auto env = environment();
  const auto deadline = env->now() + limit;
  for (;;) {
    auto guard = acquire_batch_audio_job(job);
    // The deadline is tested after an attempt, so even a zero limit tries once. Any refusal is
    // retried, one for a recording included. With a limit of 250 ms and 100 ms sleeps, attempts
    // fall at about 0, 100, 200 and 300 ms, and the result of the last is returned.
    if (guard || env->now() >= deadline) co_return guard;
    co_await env->sleep_for(BATCH_POLL_INTERVAL);
  }
}

void BatchAudioSlot::release_batch_job_for_pause(BatchAudioJob job) {
  bool released = false;
  {
    std::lock_guard lock(state_->slot_mutex);
    if (state_->active == job) {
      state_->active.reset();
      // Noted under the lock so that the log line can be written after it is dropped.
      released = true;
    }
  }
  if (released) CZ_DEBUG("released batch-job slot for pause: {}", batch_audio_job_name(job));
}

util::Status BatchAudioSlot::reclaim_batch_job_after_pause(BatchAudioJob job) {
  auto env = environment();
  const bool live = capture_live(env->phase_word());
  std::lock_guard lock(state_->slot_mutex);
  if (auto refused = refusal_if_recording(job, live, start_claimed(env->phase_word())); !refused) return refused;
  // Holding it already counts as success, so a repeated reclaim is harmless. No new guard is
  // issued; the one from the first acquire clears the slot again when it is destroyed.
  if (!state_->active || *state_->active == job) {
    state_->active = job;
    return util::ok();
  }
  return util::fail(occupied_refusal(job, *state_->active));
}

util::Result<RecordingStartGuard> BatchAudioSlot::acquire_recording_start_guard() {
  auto env = environment();
  {
    std::lock_guard lock(state_->slot_mutex);
    // Only the live flag is tested, not the start claim: the caller has already taken that claim,
    // so testing it would refuse the caller's own start.
    if (capture_live(env->phase_word())) return util::fail("Recording already in progress");
    if (state_->active == BatchAudioJob::Import) {
      return util::fail("Cannot start recording while audio import is in progress.");
    }
    if (state_->active == BatchAudioJob::Retranscription) {
      return util::fail("Cannot start recording while retranscription is in progress.");
    }
  }
  // Created once the slot check has passed. The refusals above submit nothing, while each return
  // from here on that drops the guard submits StartFailed.
  RecordingStartGuard guard(env);
  // The mask strips the flags, since the claim is normally set here: word 19 is 16 + 3 and still
  // compares equal to PHASE_STOPPING.
  if ((env->phase_word() & PHASE_CODE_MASK) == PHASE_STOPPING) {
    return util::fail("Previous recording is still saving. Try again in a moment.");  // guard dropped: claim freed
  }
  if (env->transfer_in_progress()) {
    return util::fail("Cannot start recording while a recordings folder transfer or delete is in progress");
  }
  return guard;
}

void BatchAudioSlot::store_pause_snapshot(BatchAudioJob job, PausedModelSnapshot snapshot) {
  const auto i = index_of(job);
  std::lock_guard lock(state_->snapshot_mutex[i]);
  state_->snapshots[i] = std::move(snapshot);
}

std::optional<PausedModelSnapshot> BatchAudioSlot::take_pause_snapshot(BatchAudioJob job) {
  const auto i = index_of(job);
  std::lock_guard lock(state_->snapshot_mutex[i]);
  // Reads and empties the entry in one locked step, so of two resumes just one gets the snapshot.
  return std::exchange(state_->snapshots[i], std::nullopt);
}

shell::Task<PausedModelSnapshot> BatchAudioSlot::snapshot_and_unload_local_engines(BatchAudioJob job) {
  auto env = environment();
  PausedModelSnapshot snapshot;
  const std::uint32_t word = env->phase_word();
  if (capture_live(word) || start_claimed(word)) {
    CZ_INFO("Pause: skipping engine unload — recording is active or starting and using a local engine");
    // An empty result tells the caller that nothing was unloaded; a snapshot stored earlier is
    // left as it was.
    co_return snapshot;
  }
  if (auto whisper = env->whisper_engine()) {
    if (auto model = co_await whisper->get_current_model()) {
      CZ_INFO("Pause: unloading Whisper '{}' to free RAM", *model);
      snapshot.whisper_model = std::move(model);
      // Name and gate are both noted before the unload, because the reload on resume passes them
      // back together.
      snapshot.whisper_diarization_gate = co_await whisper->loaded_diarization_gate();
      co_await whisper->unload_model();
    }
  }
  if (auto parakeet = env->parakeet_engine()) {
    if (auto model = co_await parakeet->get_current_model()) {
      CZ_INFO("Pause: unloading Parakeet '{}' to free RAM", *model);
      snapshot.parakeet_model = std::move(model);
      co_await parakeet->unload_model();
    }
  }
  // An empty snapshot is not stored. If a second pause comes before a resume and finds no model
  // loaded, the names from the first pause survive.
  if (!snapshot.empty()) store_pause_snapshot(job, snapshot);
  co_return snapshot;
}

shell::Task<util::Status> BatchAudioSlot::resume_reload_from_snapshot(BatchAudioJob job) {
  // Taken out before any loading, so calling again after a failure finds no snapshot and returns
  // success. A Whisper failure also returns before Parakeet is tried. An engine that is null is
  // passed over without an error.
  auto snapshot = take_pause_snapshot(job);
  if (!snapshot) co_return util::ok();
  auto env = environment();
  if (snapshot->whisper_model) {
    if (auto whisper = env->whisper_engine()) {
      CZ_INFO("Resume: reloading Whisper '{}' (diarization gate {})", *snapshot->whisper_model,
              util::debug_form(snapshot->whisper_diarization_gate));
      auto loaded = co_await whisper->load_model(*snapshot->whisper_model, snapshot->whisper_diarization_gate);
      if (!loaded) {
        co_return util::fail(
            fmt::format("Failed to reload Whisper model '{}': {}", *snapshot->whisper_model, loaded.error()));
      }
    }
  }
  if (snapshot->parakeet_model) {
    if (auto parakeet = env->parakeet_engine()) {
      CZ_INFO("Resume: reloading Parakeet '{}'", *snapshot->parakeet_model);
      auto loaded = co_await parakeet->load_model(*snapshot->parakeet_model);
      if (!loaded) {
        co_return util::fail(
            fmt::format("Failed to reload Parakeet model '{}': {}", *snapshot->parakeet_model, loaded.error()));
      }
    }
  }
  co_return util::ok();
}

// The provider is taken by value so that the coroutine owns the string across its suspensions.
shell::Task<void> BatchAudioSlot::unload_engine_after_batch(std::string provider) {
  auto env = environment();
  // A recording that is only starting counts too: its start may be loading the very model we would unload.
  const std::uint32_t word = env->phase_word();
  if (capture_live(word) || start_claimed(word)) {
    CZ_INFO("Skipping model unload after batch: recording in progress");
    co_return;
  }
  if (provider == "parakeet") {
    if (auto parakeet = env->parakeet_engine()) co_await parakeet->unload_model();
  } else if (provider == "localWhisper") {
    if (auto whisper = env->whisper_engine()) {
      co_await whisper->reset_transcription_state();
      co_await whisper->unload_model();
    }
  } else {
    CZ_DEBUG("Provider '{}' is stateless, no unload needed", provider);
  }
}

shell::Task<void> BatchAudioSlot::wait_for_local_engine_idle(std::chrono::steady_clock::duration limit) {
  auto env = environment();
  const auto deadline = env->now() + limit;
  bool waited = false;
  for (;;) {
    const BatchJobFlags import = env->import_flags();
    const BatchJobFlags retranscription = env->retranscription_flags();
    // A pause request holds the recording back until the job has parked, meaning that slot and
    // engines are released. A cancel request counts just while its job is in progress, so a flag
    // left set after the job ended does not cause a wait.
    const bool import_pause = import.paused && !import.parked;
    const bool retr_pause = retranscription.paused && !retranscription.parked;
    const bool cancel =
        (import.cancelled && import.in_progress) || (retranscription.cancelled && retranscription.in_progress);
    // A job that is running with neither request does not make this wait; refusing a start because
    // of it is the slot's part.
    if (!import_pause && !retr_pause && !cancel) {
      if (waited) CZ_INFO("wait_for_local_engine_idle: drained, recording can start");
      co_return;
    }
    const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    if (!waited) {
      CZ_INFO(
          "wait_for_local_engine_idle: in-flight job not yet drained (import_pause={} retr_pause={} cancel={}); "
          "waiting up to {}s",
          import_pause, retr_pause, cancel, whole_seconds);
      waited = true;
    }
    // Comes after the drained test, so a job that finishes during the last sleep still counts as
    // drained, and a zero limit makes one check without sleeping.
    if (env->now() >= deadline) {
      CZ_WARN("wait_for_local_engine_idle: timed out after {}s — proceeding anyway", whole_seconds);
      co_return;
    }
    co_await env->sleep_for(BATCH_POLL_INTERVAL);
  }
}

BatchAudioSlot& batch_audio_slot() {
  // Built on the first call, which C++ makes safe between threads, and with the idle environment,
  // since no argument is passed.
  static BatchAudioSlot slot;
  return slot;
}

void install_batch_audio_environment(std::shared_ptr<BatchAudioEnvironment> env) {
  batch_audio_slot().set_environment(std::move(env));
}

}  // namespace corvane::config
