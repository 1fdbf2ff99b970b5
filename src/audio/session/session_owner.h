// The session owner: the one authority on whether a recording runs. Every start, stop and release is a
// `Command` submitted here; the transition function (reducer.h) decides the next phase, the verdict and the
// effects; `submit` stores the state under its lock, publishes the phase word (session_state.h) that every other
// thread reads without a lock, and then carries out the effects on the submitting thread.
//
// Failure: when the transition function throws, or a holder of the state lock failed while holding it, the owner
// turns Poisoned for the life of the process: starts are refused (OwnerPoisoned), stops are let through so that
// capture can still be torn down.
//
// What the owner reaches outside itself (the heartbeat, the crash-evidence mark) comes through `OwnerHooks`,
// which the areas owning those install; the stop-phase reset goes to the process-wide stop-phase stores. An
// owner built without a sink carries out no effect and no mark (for exercising the transitions).
//
// Beside the state the owner keeps the session cells (cells.h), the last start error, the claimed stop key, the
// start snapshot of the current session key, the recording-manager slot, the transcript-update listener id and
// the count of that listener's writes in flight.
// Lock order: state lock before the claimed-stop-key lock; the snapshot and last-start-error locks are never
// taken while the state lock is held; the manager slot's lock comes before any recording-state lock.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/session/cells.h"
#include "audio/session/session_state.h"
#include "config/feature_flags.h"
#include "util/pending_work.h"
#include "util/poisonable_mutex.h"

namespace corvane::audio::session {

// The owner of one running recording's resources (built by the start road).
class RecordingManager;
// The live transcription task of the running recording (transcription_task.h).
class TranscriptionTask;

// An immutable record built once per session key at bring-up and shared by reference.
struct StartSnapshot {
  std::any decode_options;  // the bring-up's decode options, carried unchanged
  std::vector<config::feature_flags::FlagEntry> flags;
  std::string session_key;
  bool diarization_enabled = false;
  std::uint8_t setting = 0;  // one further setting of the bring-up, carried unchanged
};

// The expected key of a stop request through the gateway's recording control.
struct StopTargetKey {
  enum class Kind { None, Key, Invalid } kind = Kind::None;
  std::string key;
  static StopTargetKey none() { return {}; }
  static StopTargetKey of(std::string key) { return {Kind::Key, std::move(key)}; }
  static StopTargetKey invalid() { return {Kind::Invalid, {}}; }
};

struct ClaimResult {
  enum class Kind { NoTarget, Claimed, Mismatch } kind = Kind::NoTarget;
  std::string session_key;  // Claimed only
  bool operator==(const ClaimResult&) const = default;
};

// Effects outside the owner. Unset hooks do nothing.
struct OwnerHooks {
  std::function<void()> arm_heartbeat;
  // The grace the heartbeat gets after a stop; the heartbeat applies it only when armed.
  std::function<void(std::chrono::milliseconds)> heartbeat_grace;
  // The crash-evidence mark: whether a recording is live.
  std::function<void(bool recording)> mark_recording;
};

// The transition function; replaceable in tests (a throwing one poisons the owner).
using Reducer = std::function<Transition(const State&, const Command&, Instant)>;

class SessionOwner {
 public:
  // An owner in Idle with empty cells; `epoch` (default now) is the origin of the word's deadline.
  explicit SessionOwner(bool sink, std::optional<Instant> epoch = std::nullopt);
  static std::unique_ptr<SessionOwner> with_sink(bool sink) { return std::make_unique<SessionOwner>(sink); }
  static std::unique_ptr<SessionOwner> production() { return with_sink(true); }

  void set_hooks(OwnerHooks hooks);
  // Changes some hooks and keeps the others (each area installs its own).
  void update_hooks(const std::function<void(OwnerHooks&)>& change);
  void set_reducer_for_test(Reducer reducer);
  // The feature-flag loader of `start_snapshot_with` (default: the process flags, with their log line).
  void set_flag_loader(std::function<std::vector<config::feature_flags::FlagEntry>()> loader);

  // ---- Submitting ---------------------------------------------------------------------------------------------
  Transition submit(const Command& command, Instant now);

  // ---- The phase word -----------------------------------------------------------------------------------------
  Instant epoch() const { return epoch_; }
  std::uint64_t phase_word() const { return word_.load(std::memory_order_seq_cst); }
  // Microseconds since the epoch at `now` (what decode_phase compares with).
  std::int64_t micros_since_epoch(Instant now) const;
  PhaseCode phase_at(Instant now) const { return decode_phase(phase_word(), micros_since_epoch(now)); }

  // ---- Reading under the lock ---------------------------------------------------------------------------------
  State state() const;
  std::shared_ptr<const StartSnapshot> start_snapshot() const;
  std::shared_ptr<const StartSnapshot> start_snapshot_with(std::any decode_options, bool diarization_enabled,
                                                           std::uint8_t setting);
  std::optional<std::string> last_start_error() const;
  void set_last_start_error(std::optional<std::string> error);
  ClaimResult claim_stop_target(const StopTargetKey& expected);

  // ---- Start calls not yet submitted ----------------------------------------------------------------------------
  // A start call waits (for a batch job to let go of the speech engine) before it submits Start; while it waits
  // the phase is still at rest. The call holds a mark for that time, so that a stop meanwhile is answered as a
  // stop during a start and not as one with nothing to stop. The mark ends when the token is dropped.
  using StartCallMark = util::PendingWork::Token;
  StartCallMark mark_start_call() { return start_calls_.enter(); }
  bool start_call_pending() const { return start_calls_.count() > 0; }

  // ---- Slots --------------------------------------------------------------------------------------------------
  Cells& cells() { return cells_; }
  // Runs `f` with the recording-manager slot (a shared pointer, empty when no recording runs) under its lock.
  template <class F>
  auto with_manager_slot(F&& f) {
    std::lock_guard lock(manager_mutex_);
    return f(manager_);
  }
  // Installs a manager, giving back the one found there (the caller drops it).
  std::shared_ptr<RecordingManager> install_manager(std::shared_ptr<RecordingManager> manager);
  std::shared_ptr<RecordingManager> take_manager();

  // The live transcription task's slot: the worker installs its handle, the stop takes it for the drain.
  std::shared_ptr<TranscriptionTask> install_transcription_task(std::shared_ptr<TranscriptionTask> task);
  std::shared_ptr<TranscriptionTask> take_transcription_task();
  // Aborts the task in the slot (if any) and leaves it there for the stop's drain.
  void abort_transcription_task();

  // The transcript-update listener registered at the latest start.
  std::optional<std::uint64_t> replace_transcript_listener(std::optional<std::uint64_t> id);
  std::optional<std::uint64_t> take_transcript_listener();
  // The listener's transcript-file writes still queued or running; the stop waits for them before it reads the
  // folder's transcript.
  util::PendingWork& transcript_writes() { return transcript_writes_; }

 private:
  void carry_out(const std::vector<Effect>& effects, std::optional<bool> capture_changed_to);

  const Instant epoch_;
  const bool sink_;
  mutable util::PoisonableMutex<State> state_;
  std::atomic<std::uint64_t> word_{0};

  mutable std::mutex hooks_mutex_;
  OwnerHooks hooks_;
  Reducer reducer_;
  std::function<std::vector<config::feature_flags::FlagEntry>()> flag_loader_;

  mutable std::mutex error_mutex_;
  std::optional<std::string> last_start_error_;
  std::mutex claim_mutex_;
  std::optional<std::string> claimed_stop_key_;
  mutable std::mutex snapshot_mutex_;
  std::shared_ptr<const StartSnapshot> snapshot_;
  Cells cells_;
  std::mutex manager_mutex_;
  std::shared_ptr<RecordingManager> manager_;
  std::mutex task_mutex_;
  std::shared_ptr<TranscriptionTask> transcription_task_;
  std::mutex listener_mutex_;
  std::optional<std::uint64_t> transcript_listener_;
  util::PendingWork transcript_writes_;
  util::PendingWork start_calls_;
};

}  // namespace corvane::audio::session
