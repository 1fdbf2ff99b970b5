// Keeps the machine's heavy audio work apart. At most one batch job (an import or a retranscription) holds the
// process-wide batch-audio slot at a time, and none can take it while a recording is live or starting. A
// recording start, after the session owner has claimed it, takes the recording-start guard, which is refused
// while a batch job holds the slot, while the previous recording is still stopping, or while a recordings
// transfer or delete runs. A paused batch job lends the slot and its loaded local speech models to a recording:
// on pause it gives the slot back and unloads the Whisper and Parakeet models after noting which were loaded (the
// pause snapshot); on resume it takes the slot back and reloads them.
//
// What the slot reads of the rest of the process (the session owner's phase word, the transfer flag, the import
// and retranscription flags, the shared local engines, the clock) comes through `BatchAudioEnvironment`; the
// owners of those things install theirs with `install_batch_audio_environment`. Until then the process reads as
// idle: no recording, no transfer, no engines.
//
//   auto guard = co_await batch_audio_slot().acquire_batch_audio_job_with_retry(BatchAudioJob::Import, 30s);
//   if (!guard) co_return fail(guard.error());   // "Import already in progress." ...
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/runtime.h"
#include "util/result.h"

namespace corvane::config {

// The two kinds of batch job; no other work (diarization, summaries) takes the slot.
enum class BatchAudioJob { Import, Retranscription };
// "Import" or "Retranscription", as the log lines show the kind.
std::string_view batch_audio_job_name(BatchAudioJob job);

// The session owner's phase word: phase code in the low three bits, capture-live flag in bit 3, start-claim flag
// in bit 4.
inline constexpr std::uint32_t PHASE_CODE_MASK = 0x7;
inline constexpr std::uint32_t PHASE_STOPPING = 3;
inline constexpr std::uint32_t CAPTURE_LIVE_FLAG = 8;
inline constexpr std::uint32_t START_CLAIM_FLAG = 16;

// The process-wide flags of the running import or retranscription.
struct BatchJobFlags {
  bool in_progress = false;
  bool cancelled = false;  // cancel requested
  bool paused = false;     // pause requested
  bool parked = false;     // paused with the slot and the engines released
};

// What a paused batch job unloaded, to be reloaded on resume.
struct PausedModelSnapshot {
  std::optional<std::string> whisper_model;
  std::optional<bool> whisper_diarization_gate;
  std::optional<std::string> parakeet_model;
  bool empty() const { return !whisper_model && !parakeet_model; }
  bool operator==(const PausedModelSnapshot&) const = default;
};

// The shared local Whisper engine as this unit uses it.
class LocalWhisperEngine {
 public:
  virtual ~LocalWhisperEngine() = default;
  virtual shell::Task<std::optional<std::string>> get_current_model() = 0;
  virtual shell::Task<std::optional<bool>> loaded_diarization_gate() = 0;
  virtual shell::Task<util::Status> load_model(std::string name, std::optional<bool> diarization_gate) = 0;
  virtual shell::Task<void> unload_model() = 0;
  virtual shell::Task<void> reset_transcription_state() = 0;
};

// The shared local Parakeet engine as this unit uses it.
class LocalParakeetEngine {
 public:
  virtual ~LocalParakeetEngine() = default;
  virtual shell::Task<std::optional<std::string>> get_current_model() = 0;
  virtual shell::Task<util::Status> load_model(std::string name) = 0;
  virtual shell::Task<void> unload_model() = 0;
};

// Everything the slot reads of the rest of the process.
class BatchAudioEnvironment {
 public:
  virtual ~BatchAudioEnvironment() = default;
  // The session owner's phase word, loaded without a lock (acquire ordering).
  virtual std::uint32_t phase_word() const = 0;
  // Submits StartFailed to the session owner (releases a start claim while Starting; harmless otherwise).
  virtual void submit_start_failed() = 0;
  // True while a recordings transfer or delete of recordings runs.
  virtual bool transfer_in_progress() const = 0;
  virtual BatchJobFlags import_flags() const = 0;
  virtual BatchJobFlags retranscription_flags() const = 0;
  // The shared engines, cloned out of their slots (the slot's lock is released on return); null when not created.
  virtual std::shared_ptr<LocalWhisperEngine> whisper_engine() = 0;
  virtual std::shared_ptr<LocalParakeetEngine> parakeet_engine() = 0;
  // The clock and the wait of the polling loops (injected in tests).
  virtual std::chrono::steady_clock::time_point now() const;
  virtual shell::Task<void> sleep_for(std::chrono::steady_clock::duration duration);
};

// The environment of a process in which nothing has been installed: idle session, no transfer, no batch job, no
// engines, the steady clock and the runtime's timers.
class IdleBatchAudioEnvironment : public BatchAudioEnvironment {
 public:
  std::uint32_t phase_word() const override { return 0; }
  void submit_start_failed() override {}
  bool transfer_in_progress() const override { return false; }
  BatchJobFlags import_flags() const override { return {}; }
  BatchJobFlags retranscription_flags() const override { return {}; }
  std::shared_ptr<LocalWhisperEngine> whisper_engine() override { return nullptr; }
  std::shared_ptr<LocalParakeetEngine> parakeet_engine() override { return nullptr; }
};

class BatchAudioSlot;

// Issued for one kind. Destroying it frees the slot only while the slot still holds that same kind.
class BatchAudioJobGuard {
 public:
  BatchAudioJobGuard(BatchAudioJobGuard&& other) noexcept;
  BatchAudioJobGuard& operator=(BatchAudioJobGuard&& other) noexcept;
  BatchAudioJobGuard(const BatchAudioJobGuard&) = delete;
  BatchAudioJobGuard& operator=(const BatchAudioJobGuard&) = delete;
  ~BatchAudioJobGuard();
  BatchAudioJob kind() const { return kind_; }

  struct State;

 private:
  friend class BatchAudioSlot;
  BatchAudioJobGuard(std::shared_ptr<State> state, BatchAudioJob kind) : state_(std::move(state)), kind_(kind) {}
  void release();
  std::shared_ptr<State> state_;
  BatchAudioJob kind_;
};

// Stands for the start claim the session owner's start has taken. Destroying it submits StartFailed, which
// releases a claim still Starting and changes nothing after a successful start.
class RecordingStartGuard {
 public:
  RecordingStartGuard(RecordingStartGuard&& other) noexcept;
  RecordingStartGuard& operator=(RecordingStartGuard&& other) noexcept;
  RecordingStartGuard(const RecordingStartGuard&) = delete;
  RecordingStartGuard& operator=(const RecordingStartGuard&) = delete;
  ~RecordingStartGuard();

 private:
  friend class BatchAudioSlot;
  explicit RecordingStartGuard(std::shared_ptr<BatchAudioEnvironment> env) : env_(std::move(env)) {}
  std::shared_ptr<BatchAudioEnvironment> env_;
};

class BatchAudioSlot {
 public:
  explicit BatchAudioSlot(std::shared_ptr<BatchAudioEnvironment> env = nullptr);

  // Replaces what the slot reads (the process installs the real environment at start-up).
  void set_environment(std::shared_ptr<BatchAudioEnvironment> env);
  std::shared_ptr<BatchAudioEnvironment> environment() const;

  // Refusals: "Cannot start audio import while recording is active or starting." /
  // "Cannot start retranscription while recording is active or starting." (tested before the slot), then
  // "Import already in progress.", "Cannot start audio import while retranscription is in progress.",
  // "Cannot start retranscription while audio import is in progress.", "Retranscription already in progress.".
  util::Result<BatchAudioJobGuard> acquire_batch_audio_job(BatchAudioJob job);
  // Retries every 100 ms until the limit has passed; the last refusal when it never succeeds.
  shell::Task<util::Result<BatchAudioJobGuard>> acquire_batch_audio_job_with_retry(
      BatchAudioJob job, std::chrono::steady_clock::duration limit);

  // Empties the slot when it holds this kind (the job keeps its guard).
  void release_batch_job_for_pause(BatchAudioJob job);
  // Takes the slot back after a pause: success when free or already held by this kind; the refusals of
  // acquire_batch_audio_job otherwise.
  util::Status reclaim_batch_job_after_pause(BatchAudioJob job);

  // Refusals: "Recording already in progress", "Cannot start recording while audio import is in progress.",
  // "Cannot start recording while retranscription is in progress.", "Previous recording is still saving. Try
  // again in a moment.", "Cannot start recording while a recordings folder transfer or delete is in progress".
  util::Result<RecordingStartGuard> acquire_recording_start_guard();

  void store_pause_snapshot(BatchAudioJob job, PausedModelSnapshot snapshot);
  std::optional<PausedModelSnapshot> take_pause_snapshot(BatchAudioJob job);

  // Unloads the loaded local models (nothing while a recording is live or starting) and stores what it unloaded
  // as the kind's snapshot when anything was.
  shell::Task<PausedModelSnapshot> snapshot_and_unload_local_engines(BatchAudioJob job);
  // Reloads the kind's snapshot, Whisper first. Errors: "Failed to reload Whisper model '{}': {}",
  // "Failed to reload Parakeet model '{}': {}".
  shell::Task<util::Status> resume_reload_from_snapshot(BatchAudioJob job);

  // Unloads the local model a finished batch job used ("parakeet", "localWhisper"); nothing while a recording is
  // live or starting.
  shell::Task<void> unload_engine_after_batch(std::string provider);

  // Waits, polling every 100 ms up to the limit, until no import or retranscription is paused-but-not-parked or
  // cancelling. Always returns; a timeout is logged.
  shell::Task<void> wait_for_local_engine_idle(std::chrono::steady_clock::duration limit);

  // The kind holding the slot now.
  std::optional<BatchAudioJob> active_job() const;

 private:
  util::Status refusal_if_recording(BatchAudioJob job, bool capture_live, bool start_claim) const;
  std::shared_ptr<BatchAudioJobGuard::State> state_;
};

// Pipeline workers still running after their import or retranscription job was declared cancelled (the job
// stopped waiting for them). Only those two jobs change it: +1 when the cancel drain gives up, -1 when the worker
// finally reports or its drain task is dropped.
inline std::atomic<std::uint64_t> ZOMBIE_DRAIN_COUNT{0};

inline constexpr std::chrono::seconds BATCH_JOB_ACQUIRE_LIMIT{30};
inline constexpr std::chrono::seconds LOCAL_ENGINE_IDLE_LIMIT{60};
inline constexpr std::chrono::milliseconds BATCH_POLL_INTERVAL{100};

// The one process-wide slot.
BatchAudioSlot& batch_audio_slot();
void install_batch_audio_environment(std::shared_ptr<BatchAudioEnvironment> env);

}  // namespace corvane::config
