#include "audio/session/session_owner.h"

#include <exception>

#include "audio/session/reducer.h"
#include "audio/session/stop/stop_phase.h"
#include "audio/session/transcription_task.h"
#include "util/log.h"
#include "util/uuid.h"

namespace corvane::audio::session {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::session::owner";

template <class T>
bool holds(const Command& c) {
  return std::holds_alternative<T>(c);
}

std::vector<config::feature_flags::FlagEntry> load_process_flags() {
  auto loaded = config::feature_flags::load();
  config::feature_flags::log_flags_line(loaded.effective);
  return loaded.effective.entries();
}

// The key of the Starting or Recording request, if the state has one.
const StartRequest* request_of(const State& state) {
  if (auto* s = std::get_if<phase::Starting>(&state)) return &s->request;
  if (auto* r = std::get_if<phase::Recording>(&state)) return &r->request;
  return nullptr;
}

}  // namespace

SessionOwner::SessionOwner(bool sink, std::optional<Instant> epoch)
    : epoch_(epoch.value_or(std::chrono::steady_clock::now())), sink_(sink), state_(State{phase::Idle{}}) {}

void SessionOwner::set_hooks(OwnerHooks hooks) {
  std::lock_guard lock(hooks_mutex_);
  hooks_ = std::move(hooks);
}

void SessionOwner::update_hooks(const std::function<void(OwnerHooks&)>& change) {
  std::lock_guard lock(hooks_mutex_);
  change(hooks_);
}

void SessionOwner::set_reducer_for_test(Reducer reducer) {
  std::lock_guard lock(hooks_mutex_);
  reducer_ = std::move(reducer);
}

void SessionOwner::set_flag_loader(std::function<std::vector<config::feature_flags::FlagEntry>()> loader) {
  std::lock_guard lock(hooks_mutex_);
  flag_loader_ = std::move(loader);
}

std::int64_t SessionOwner::micros_since_epoch(Instant now) const {
  return std::chrono::duration_cast<std::chrono::microseconds>(now - epoch_).count();
}

Transition SessionOwner::submit(const Command& command, Instant now) {
  Reducer reducer;
  {
    std::lock_guard lock(hooks_mutex_);
    reducer = reducer_;
  }
  Transition t;
  bool live_before = false;
  bool live_after = false;
  {
    auto guard = state_.lock();
    std::uint64_t before = word_.load();
    if (guard.poisoned() && !std::holds_alternative<phase::Poisoned>(*guard)) {
      *guard = phase::Poisoned{};
      before = (before & (CAPTURE_LIVE_BIT | START_CLAIM_BIT)) | static_cast<std::uint64_t>(PhaseCode::Poisoned);
      word_.store(before);
    }
    const bool was_stopping = std::holds_alternative<phase::Stopping>(*guard);
    try {
      t = reducer ? reducer(*guard, command, now) : apply(*guard, command, now);
    } catch (...) {
      CZ_ERROR("[SESSION_OWNER] the reducer panicked on {}; the owner is now Poisoned", debug_text(command));
      t = Transition{{}, phase::Poisoned{}, Verdict::OwnerPoisoned};
      if (was_stopping) {
        t.effects = {{EffectKind::ResetStopPhase, {}},
                     {EffectKind::HeartbeatGrace,
                      std::chrono::duration_cast<std::chrono::milliseconds>(STOP_HEARTBEAT_GRACE)}};
      }
    }

    live_before = capture_live(before);
    bool live = live_before;
    bool claim = start_claimed(before);
    if (holds<command::Start>(command) && t.verdict == Verdict::Applied) claim = true;
    if (holds<command::StartSucceeded>(command) && t.verdict == Verdict::Applied) live = true;
    if (holds<command::StartFailed>(command)) claim = false;
    if (holds<command::CaptureReleased>(command)) live = false;
    live_after = live;

    std::uint64_t deadline_us = 0;
    if (auto* settling = std::get_if<phase::Settling>(&t.state)) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(settling->deadline - epoch_).count();
      // Rounded up, so a reader never sees Idle before the state does.
      deadline_us = ns <= 0 ? 0 : static_cast<std::uint64_t>((ns + 999) / 1000);
    }
    *guard = t.state;
    word_.store(encode_phase_word(code_of(t.state), live, claim, deadline_us), std::memory_order_seq_cst);
  }
  if (sink_) {
    carry_out(t.effects, live_before != live_after ? std::optional<bool>(live_after) : std::nullopt);
  }
  return t;
}

void SessionOwner::carry_out(const std::vector<Effect>& effects, std::optional<bool> capture_changed_to) {
  OwnerHooks hooks;
  {
    std::lock_guard lock(hooks_mutex_);
    hooks = hooks_;
  }
  for (const auto& effect : effects) {
    try {
      switch (effect.kind) {
        case EffectKind::ArmHeartbeat:
          if (hooks.arm_heartbeat) hooks.arm_heartbeat();
          break;
        case EffectKind::HeartbeatGrace:
          if (hooks.heartbeat_grace) hooks.heartbeat_grace(effect.duration);
          break;
        case EffectKind::ResetStopPhase:
          stop_phase::marks().reset_current();
          break;
        case EffectKind::ReissueStop:
          break;  // reported to the caller of start_succeeded
      }
    } catch (const std::exception& e) {
      CZ_ERROR("[SESSION_OWNER] an effect failed after the transition: {}", e.what());
    }
  }
  if (capture_changed_to && hooks.mark_recording) {
    try {
      hooks.mark_recording(*capture_changed_to);
    } catch (const std::exception& e) {
      CZ_ERROR("[SESSION_OWNER] the crash-evidence mark failed: {}", e.what());
    }
  }
}

State SessionOwner::state() const {
  auto guard = state_.lock();
  return *guard;
}

std::shared_ptr<const StartSnapshot> SessionOwner::start_snapshot() const {
  std::optional<std::string> key;
  {
    State current = state();
    if (auto* request = request_of(current)) key = request->session_key;
  }
  if (!key) return nullptr;
  std::lock_guard lock(snapshot_mutex_);
  if (snapshot_ && snapshot_->session_key == *key) return snapshot_;
  return nullptr;
}

std::shared_ptr<const StartSnapshot> SessionOwner::start_snapshot_with(std::any decode_options,
                                                                       bool diarization_enabled,
                                                                       std::uint8_t setting) {
  std::string key;
  {
    State current = state();
    if (auto* request = request_of(current)) {
      key = request->session_key;
    } else {
      CZ_WARN("[SESSION_OWNER] a Start snapshot was asked for with no Start in progress; using a fresh session key");
      key = util::random_uuid_v4();
    }
  }
  std::function<std::vector<config::feature_flags::FlagEntry>()> loader;
  {
    std::lock_guard lock(hooks_mutex_);
    loader = flag_loader_;
  }
  std::lock_guard lock(snapshot_mutex_);
  if (snapshot_ && snapshot_->session_key == key) return snapshot_;
  auto built = std::make_shared<StartSnapshot>();
  built->decode_options = std::move(decode_options);
  built->flags = loader ? loader() : load_process_flags();
  built->session_key = key;
  built->diarization_enabled = diarization_enabled;
  built->setting = setting;
  snapshot_ = built;
  return snapshot_;
}

std::optional<std::string> SessionOwner::last_start_error() const {
  std::lock_guard lock(error_mutex_);
  return last_start_error_;
}

void SessionOwner::set_last_start_error(std::optional<std::string> error) {
  std::lock_guard lock(error_mutex_);
  last_start_error_ = std::move(error);
}

ClaimResult SessionOwner::claim_stop_target(const StopTargetKey& expected) {
  auto guard = state_.lock();
  std::lock_guard claim(claim_mutex_);
  const phase::Recording* recording = std::get_if<phase::Recording>(&*guard);
  const bool claimable = recording && recording->request.origin == Origin::Api &&
                         claimed_stop_key_ != recording->request.session_key;
  switch (expected.kind) {
    case StopTargetKey::Kind::None:
      if (!claimable) return {ClaimResult::Kind::NoTarget, {}};
      break;
    case StopTargetKey::Kind::Key:
      if (!claimable || expected.key != recording->request.session_key) return {ClaimResult::Kind::Mismatch, {}};
      break;
    case StopTargetKey::Kind::Invalid:
      return {ClaimResult::Kind::Mismatch, {}};
  }
  claimed_stop_key_ = recording->request.session_key;
  return {ClaimResult::Kind::Claimed, recording->request.session_key};
}

std::shared_ptr<RecordingManager> SessionOwner::install_manager(std::shared_ptr<RecordingManager> manager) {
  std::lock_guard lock(manager_mutex_);
  return std::exchange(manager_, std::move(manager));
}

std::shared_ptr<RecordingManager> SessionOwner::take_manager() {
  std::lock_guard lock(manager_mutex_);
  return std::exchange(manager_, nullptr);
}

std::shared_ptr<TranscriptionTask> SessionOwner::install_transcription_task(std::shared_ptr<TranscriptionTask> task) {
  std::lock_guard lock(task_mutex_);
  return std::exchange(transcription_task_, std::move(task));
}

std::shared_ptr<TranscriptionTask> SessionOwner::take_transcription_task() {
  std::lock_guard lock(task_mutex_);
  return std::exchange(transcription_task_, nullptr);
}

void SessionOwner::abort_transcription_task() {
  std::shared_ptr<TranscriptionTask> task;
  {
    std::lock_guard lock(task_mutex_);
    task = transcription_task_;
  }
  if (task) task->abort();
}

std::optional<std::uint64_t> SessionOwner::replace_transcript_listener(std::optional<std::uint64_t> id) {
  std::lock_guard lock(listener_mutex_);
  return std::exchange(transcript_listener_, id);
}

std::optional<std::uint64_t> SessionOwner::take_transcript_listener() {
  std::lock_guard lock(listener_mutex_);
  return std::exchange(transcript_listener_, std::nullopt);
}

}  // namespace corvane::audio::session
