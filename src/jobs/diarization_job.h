// The diarization job: labels the speakers of one saved meeting as a background job. Its run calls the
// diarization service itself (on a task of its own), turns the service's stages into job progress, links the
// job's token to the meeting's cancel flag and maps the service's errors to short texts; when the run labelled no
// transcript row it waits a little for rows to appear and re-attributes them once from the stored artifact.
//
// The run, in order: DIARIZATION_JOB_RUNNING set, DIARIZATION_PARKED cleared and DIARIZATION_ACTIVE counted
// (undone on every end, DIARIZATION_PAUSED cleared too); the analytics attempt opened (source "recording");
// refusals before any task starts: a recordings transfer (cancelled/deferred), no AppState, no app-data folder,
// a meeting already registered for cancellation; then the engine task, the stage forwarder (which drops a stage
// when the job's progress channel is full) and the CancelBridge. After the engine task: the meeting's cancel
// registration is cleared with the run's own flag and the forwarder stopped at once. A service error or an
// unpersisted outcome after a cancel ends the job cancelled; an outcome otherwise sends the degraded signal,
// finishes the attempt, runs the post-run wait when no row was assigned, and succeeds.
//
// Errors (JobError::Failed texts): TRANSFER_REFUSAL, APP_STATE_MISSING, "app data dir unavailable: {}", the
// cancellation registry's refusal, "Diarization crashed unexpectedly: {}", map_diarization_error(...);
// wait_parked: PARK_TIMEOUT.
//
// Concurrency: pause, resume and wait_parked may be called from any task while the run goes on; every flag is an
// atomic written without a lock. The waits (post-run poll, wait_parked) use the job clock, so tests drive them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "diarization/engine_flags.h"
#include "diarization/run_records.h"
#include "diarization/service/batch_run.h"
#include "diarization/traits.h"
#include "jobs/job.h"
#include "jobs/job_clock.h"
#include "shell/shell.h"
#include "util/usage_properties.h"

namespace corvane::jobs {

// Why a diarization was requested: initial, retry or rerun (analytics writes "initial", "retry", "rerun").
using DiarizationAttemptKind = util::DiarizationAttemptKind;

inline constexpr std::string_view TRANSFER_REFUSAL =
    "a recordings transfer is in progress; retry diarization after it finishes";
inline constexpr std::string_view APP_STATE_MISSING = "AppState not yet managed; diarization job failed";
inline constexpr std::string_view PARK_TIMEOUT = "timed out waiting for diarization to park";
// The folder text of map_diarization_error, which the submission also refuses with when the meeting has no folder.
inline constexpr std::string_view FOLDER_MISSING = "Recording folder missing for this meeting";
inline constexpr std::size_t DIARIZATION_STAGE_CAPACITY = 8;
inline constexpr int REATTRIBUTE_ATTEMPTS = 10;
inline constexpr std::chrono::seconds REATTRIBUTE_INTERVAL{2};
inline constexpr std::chrono::milliseconds DIARIZATION_PARK_POLL{100};

// decode 2, segment 4, engine p < 70: "embed" p / 70 × 76 + 4, p ≥ 70: "cluster" (min(p, 100) − 70) / 30 × 15 + 80,
// align 96, persist 98; 32-bit float arithmetic.
JobProgress translate_stage(diarization::DiarizationStage stage);

// The interface's text for a service error's display text (its outermost message), by the first phrase its ASCII
// lower-case copy contains: "no audio file", "audio path", "no meeting audio file found" → the audio text;
// "meeting folder", "recording folder" → the folder text; "missing diarization model", "model file" → the models
// text; else "Diarization failed: " and the text unchanged.
std::string map_diarization_error(std::string_view display_text);

// Sets `flag` once `token` is cancelled (at once when it already is); dropping the bridge unlinks them and leaves
// the flag as it is.
class CancelBridge {
 public:
  CancelBridge(const shell::CancelToken& token, diarization::CancelFlag flag);

 private:
  shell::CancelToken::Registration registration_;
};

// What one engine run is handed.
struct DiarizationRunRequest {
  database::Pool pool;
  std::string meeting_id;
  std::filesystem::path app_data_dir;
  std::filesystem::path meeting_folder;
  std::optional<std::uint64_t> requested_speaker_count;
  diarization::CancelFlag cancel;
  diarization::ProgressSender stages;
};

// The diarization service as the job calls it; tests script one.
using DiarizationService = std::function<shell::Task<diarization::service::RunResult>(DiarizationRunRequest)>;

// The program's service: the batch run without words, pausable, the requested count capped at the 32-bit limit,
// diarization.json written only under the recordings root. `engine` replaces the real engine (tests).
DiarizationService batch_diarization_service(shell::Shell& shell, diarization::EngineBuilder engine = {});

struct DiarizationJobOrder {
  std::optional<std::uint64_t> requested_speaker_count;
  std::string meeting_id;
  std::filesystem::path meeting_folder;  // absolute
  JobOrigin origin = JobOrigin::Desktop;
  DiarizationAttemptKind attempt = DiarizationAttemptKind::Initial;
};

class DiarizationJob final : public Job {
 public:
  DiarizationJob(shell::Shell& shell, DiarizationJobOrder order, DiarizationService service, JobClock clock = {});

  JobKind kind() const override { return JobKind::Diarization; }
  ResourceClass resource_class() const override { return ResourceClass::None; }
  JobSnapshot initial_snapshot() const override;
  bool is_retryable() const override { return true; }
  shell::Task<JobOutcome> run(shell::CancelToken token, shell::Sender<JobProgress> progress) override;
  void pause() override;
  void resume() override;
  bool is_pausable() const override { return true; }
  // Success once the engine has parked or the run is over; PARK_TIMEOUT after `limit`; polls every 100 ms.
  shell::Task<ParkOutcome> wait_parked(std::chrono::milliseconds limit) override;
  std::optional<std::string> meeting_id_for_dedup() const override { return order_.meeting_id; }

  const DiarizationJobOrder& order() const { return order_; }

 private:
  shell::Shell& shell_;
  DiarizationJobOrder order_;
  DiarizationService service_;
  JobClock clock_;
};

// Up to `attempts` reads of the meeting's rows, `interval` apart while none exists (a cancel of `token` ends the
// wait at once); once a row exists, one re-attribution from the folder's artifact. Failures are only logged.
shell::Task<void> poll_and_reattribute_if_unassigned(shell::Runtime& runtime, const JobClock& clock,
                                                     database::Pool pool, std::string meeting_id,
                                                     std::filesystem::path meeting_folder, shell::CancelToken token,
                                                     int attempts, std::chrono::steady_clock::duration interval);

}  // namespace corvane::jobs
