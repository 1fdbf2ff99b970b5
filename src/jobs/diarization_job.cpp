/*
 * Runs one speaker-labelling pass over a meeting and reports it as a job outcome. The run starts
 * two tasks: the engine task calls the service and leaves its result in a shared slot, while the
 * forwarder turns the service's stages into job progress. Cancelling travels from the job's token
 * through CancelBridge into the meeting's flag, whereas pausing goes through process-wide atomics,
 * so it is not tied to one job object. The run judges the joined engine task first and the stored
 * result second, and closes the analytics attempt before any late re-attribution.
 */
#include "jobs/diarization_job.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "audio/session/facade.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "database/repository_sql.h"
#include "diarization/analytics.h"
#include "diarization/cancellation.h"
#include "diarization/service/outcome_signal.h"
#include "diarization/service/reattribute.h"
#include "shell/blocking_work.h"
#include "shell/task_handle.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::jobs {

namespace {

constexpr std::string_view kLogTarget = "corvane::jobs::diarization_job";
constexpr std::string_view AUDIO_MISSING = "Recording audio missing for this meeting";
constexpr std::string_view MODELS_MISSING = "Diarization models missing. Reinstall the app to restore them.";

using diarization::DiarizationStage;
using util::DiarizationReason;
using util::DiarizationStatus;

// The process-wide flags of one run: set on construction, restored on destruction however the run ends.
class RunFlags {
 public:
  // PARKED is cleared before JOB_RUNNING is set, because wait_parked takes either a parked engine
  // or no running job as success, and a leftover true would end a new wait at once. PAUSED is left
  // alone, so a pause asked for before the run starts still holds.
  RunFlags() {
    diarization::DIARIZATION_PARKED.store(false, std::memory_order_release);
    diarization::DIARIZATION_JOB_RUNNING.store(true, std::memory_order_release);
    audio::session::DIARIZATION_ACTIVE.fetch_add(1);
  }
  // Clearing PAUSED keeps a pause from reaching into the next run. DIARIZATION_ACTIVE is a
  // counter, so it is lowered by one and not reset.
  ~RunFlags() {
    diarization::DIARIZATION_PAUSED.store(false, std::memory_order_release);
    diarization::DIARIZATION_PARKED.store(false, std::memory_order_release);
    diarization::DIARIZATION_JOB_RUNNING.store(false, std::memory_order_release);
    audio::session::DIARIZATION_ACTIVE.fetch_sub(1);
  }
  RunFlags(const RunFlags&) = delete;
  RunFlags& operator=(const RunFlags&) = delete;
};

// The match is case-sensitive, so the caller passes a lower-case haystack and lower-case phrases.
bool contains_any(const std::string& haystack, std::initializer_list<std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view p) { return haystack.find(p) != std::string::npos; });
}

util::DiarizationTerminalOutcome bare_outcome(DiarizationStatus status, DiarizationReason reason) {
  return {std::nullopt, std::nullopt, status, reason};
}

// The meeting's rows as the post-run wait reads them; only their number matters to it.
util::Result<std::size_t> count_meeting_rows(const database::Pool& pool, const std::string& meeting_id) {
  namespace sql = database::repo_sql;
  auto rows = sql::with_connection(pool, [&](database::Connection& db) {
    return sql::query<std::string>(
        db,
        "SELECT id, audio_start_time, audio_end_time FROM transcripts WHERE meeting_id = ? ORDER BY "
        "(audio_start_time IS NULL), audio_start_time ASC, id ASC",
        {meeting_id}, [](const sql::Stmt& s) { return s.text("id"); });
  });
  // A failed read stays an error and does not become a count of 0, since the poll gives up on an
  // error but keeps waiting on 0.
  if (!rows) return util::fail(std::move(rows.error()));
  return rows->size();
}

}  // namespace

JobProgress translate_stage(DiarizationStage stage) {
  switch (stage.kind) {
    case DiarizationStage::Kind::Decode: return {"decode", "Decoding audio", 2.0f};
    case DiarizationStage::Kind::Segment: return {"segment", "Finding speech segments", 4.0f};
    case DiarizationStage::Kind::Align: return {"align", "Aligning transcript", 96.0f};
    case DiarizationStage::Kind::Persist: return {"persist", "Saving speakers", 98.0f};
    case DiarizationStage::Kind::Engine: break;
  }
  // The percent is clamped first, as its 8-bit type can hold up to 255. Both bands meet at 80: 35
  // gives 35 / 70 × 76 + 4 = 42, 70 gives 80, 85 gives 15 / 30 × 15 + 80 = 87.5 and 100 gives 95,
  // just under the 96 of the align stage. Changing one constant without the others would make the
  // bar jump or run backwards.
  const float p = static_cast<float>(std::min<std::uint8_t>(stage.percent, 100));
  if (p < 70.0f) return {"embed", "Analyzing speaker voices", p / 70.0f * 76.0f + 4.0f};
  return {"cluster", "Grouping speakers", (p - 70.0f) / 30.0f * 15.0f + 80.0f};
}

// The first matching row wins, so a text naming both an audio path and a model file gets the audio
// text. Only the search uses the lower-case copy; the fallback quotes the original spelling.
std::string map_diarization_error(std::string_view display_text) {
  const std::string lower = util::ascii_lower(display_text);
  // The service's "no meeting audio file found in {folder}" names no other phrase: without its own row a
  // missing recording showed the generic text with a path.
  if (contains_any(lower, {"no audio file", "audio path", "no meeting audio file found"})) {
    return std::string(AUDIO_MISSING);
  }
  if (contains_any(lower, {"meeting folder", "recording folder"})) return std::string(FOLDER_MISSING);
  if (contains_any(lower, {"missing diarization model", "model file"})) return std::string(MODELS_MISSING);
  return "Diarization failed: " + std::string(display_text);
}

// The callback owns its own copy of the flag handle, so it does not depend on the constructor's
// argument. A null flag is ignored. The link lasts as long as registration_, so the bridge must
// live for as long as a cancel should reach the flag.
CancelBridge::CancelBridge(const shell::CancelToken& token, diarization::CancelFlag flag)
    : registration_(token.on_cancel([flag = std::move(flag)] {
        if (flag) flag->store(true);
      })) {}

DiarizationService batch_diarization_service(shell::Shell& shell, diarization::EngineBuilder engine) {
  // The shell is captured by reference and must outlive the service. The lambda is a coroutine
  // that reads its captures through the closure, so the closure must also stay alive until the
  // returned task has finished.
  return [&shell, engine = std::move(engine)](DiarizationRunRequest request) -> shell::Task<diarization::service::RunResult> {
    std::optional<std::uint32_t> forced;
    if (request.requested_speaker_count) {
      // Capping before the cast prevents wrap-around: 4294967296 becomes 4294967295, where a plain
      // cast would give 0. An absent count stays absent.
      forced = static_cast<std::uint32_t>(
          std::min<std::uint64_t>(*request.requested_speaker_count, std::numeric_limits<std::uint32_t>::max()));
    }
    diarization::service::RunOptions options;
    options.recordings_root = config::get_recordings_root(shell.stores());
    // Copied, not moved, so that the service can be called again with the same builder.
    options.engine_builder = engine;
    auto run = diarization::service::run_batch_diarization_with_words(
        shell.runtime(), forced, request.pool, request.meeting_id, request.app_data_dir, request.meeting_folder,
        request.cancel, {}, std::optional<diarization::ProgressSender>(std::move(request.stages)), true,
        std::move(options));
    auto result = co_await std::move(run);
    co_return result;
  };
}

DiarizationJob::DiarizationJob(shell::Shell& shell, DiarizationJobOrder order, DiarizationService service,
                               JobClock clock)
    : shell_(shell), order_(std::move(order)), service_(std::move(service)), clock_(clock.filled()) {}

// The kind, resource class and retryable values repeat what the overrides in the class answer;
// change them together.
JobSnapshot DiarizationJob::initial_snapshot() const {
  JobSnapshot s;
  s.kind = JobKind::Diarization;
  s.resource_class = ResourceClass::None;
  s.display_title = "Identifying speakers";
  s.provider = "local";
  s.model = "pyannote community-1";
  s.meeting_id = order_.meeting_id;
  s.created_at = clock_.now();
  s.is_retryable = true;
  s.origin = order_.origin;
  s.requested_speaker_count = order_.requested_speaker_count;
  return s;
}

// This only raises the request. The engine's actual stop shows in DIARIZATION_PARKED, which
// wait_parked watches.
void DiarizationJob::pause() { diarization::DIARIZATION_PAUSED.store(true, std::memory_order_release); }

void DiarizationJob::resume() { diarization::DIARIZATION_PAUSED.store(false, std::memory_order_release); }

shell::Task<ParkOutcome> DiarizationJob::wait_parked(std::chrono::milliseconds limit) {
  const auto deadline = saturating_deadline(clock_.mono(), limit);
  shell::CancelToken never;
  for (;;) {
    // The flags are read before the deadline, so even a limit of 0 succeeds when the engine is
    // already parked. A limit of 250 ms is checked at about 0, 100, 200 and 300 ms and fails at
    // the last, so a timeout can come up to one poll late.
    if (diarization::DIARIZATION_PARKED.load(std::memory_order_acquire) ||
        !diarization::DIARIZATION_JOB_RUNNING.load(std::memory_order_acquire)) {
      co_return ParkOutcome{};
    }
    if (clock_.mono() >= deadline) co_return std::unexpected(JobError::failed(std::string(PARK_TIMEOUT)));
    co_await clock_.sleep(never, DIARIZATION_PARK_POLL);
  }
}

shell::Task<JobOutcome> DiarizationJob::run(shell::CancelToken token, shell::Sender<JobProgress> progress) {
  // Declared first and therefore destroyed last: the flags stay set until the other locals of the
  // run are gone, on every return below.
  RunFlags flags;
  util::DiarizationAnalyticsAttempt attempt;
  attempt.requested_speaker_count = order_.requested_speaker_count;
  attempt.source = util::DiarizationSource::Recording;
  attempt.attempt = order_.attempt;
  // Each return below closes the attempt exactly once, through this helper, through `cancelled`,
  // or by the direct call near the end. A new return path has to do the same.
  auto fail = [&attempt](DiarizationStatus status, DiarizationReason reason, std::string text) -> JobOutcome {
    diarization::finish_attempt(attempt, bare_outcome(status, reason));
    return std::unexpected(JobError::failed(std::move(text)));
  };
  auto cancelled = [&attempt]() -> JobOutcome {
    diarization::finish_attempt(attempt, bare_outcome(DiarizationStatus::Cancelled, DiarizationReason::Cancelled));
    return std::unexpected(JobError::cancelled());
  };

  // RunFlags has already raised DIARIZATION_ACTIVE when this is read, so there is no gap between
  // the check and the count. Analytics records the refusal as cancelled and deferred, but the job
  // itself ends as failed, with a text to show.
  if (audio::session::TRANSFER_IN_PROGRESS.load()) {
    co_return fail(DiarizationStatus::Cancelled, DiarizationReason::Deferred, std::string(TRANSFER_REFUSAL));
  }
  auto app = shell_.state().try_get<database::AppState>();
  if (!app) {
    CZ_WARN("DiarizationJob::run: AppState not yet managed; failing job gracefully.");
    co_return fail(DiarizationStatus::Failed, DiarizationReason::DiarizationFailed, std::string(APP_STATE_MISSING));
  }
  database::Pool pool = app->database_manager.pool();
  auto app_data = shell_.app_data_dir();
  if (!app_data) {
    co_return fail(DiarizationStatus::Failed, DiarizationReason::DiarizationFailed,
                   "app data dir unavailable: " + app_data.error());
  }
  const std::filesystem::path meeting_folder = order_.meeting_folder;
  // From here until clear_cancellation there must be no return: the meeting would stay registered,
  // and a later run for it would be refused.
  auto registered = diarization::register_cancellation(order_.meeting_id);
  if (!registered) {
    co_return fail(DiarizationStatus::Failed, DiarizationReason::DiarizationFailed, registered.error());
  }
  const diarization::CancelFlag cancel = *registered;

  shell::Runtime& runtime = shell_.runtime();
  auto [stage_tx, stage_rx] = shell::make_channel<DiarizationStage>(DIARIZATION_STAGE_CAPACITY);
  auto stages = std::make_shared<shell::Receiver<DiarizationStage>>(std::move(stage_rx));
  // The loop listens to its own token and not to the job's, so stages still flow while a cancelled
  // engine winds down. It ends when its handle is cancelled or receive yields nothing.
  shell::TaskHandle forwarder =
      shell::spawn_joinable(runtime, [stages, progress](shell::CancelToken own) -> shell::Task<void> {
        while (auto stage = co_await shell::receive(*stages, own)) (void)progress.try_send(translate_stage(*stage));
      });
  progress.reset();  // the forwarder holds the run's only progress sender from here on

  // Stays empty when the engine task ends before storing anything, which the checks after the join
  // tell apart from a stored service error.
  auto result = std::make_shared<std::optional<diarization::service::RunResult>>();
  shell::JoinOutcome joined;
  {
    CancelBridge bridge(token, cancel);
    DiarizationRunRequest request{pool, order_.meeting_id, *app_data, meeting_folder, order_.requested_speaker_count,
                                  cancel, std::move(stage_tx)};
    // The task gets its own copy, so its closure needs nothing from this job object.
    auto service = service_;
    // The task's own token is ignored, since cancelling reaches the service through the request's
    // flag. Running the service on a separate task lets a crash come back as a join outcome with a
    // text.
    shell::TaskHandle engine = shell::spawn_joinable(
        runtime, [service, request = std::move(request), result](shell::CancelToken) mutable -> shell::Task<void> {
          auto running = service(std::move(request));
          *result = co_await std::move(running);
        });
    joined = co_await engine.join();
    // Only done after the join, so the registration covers the engine's whole life.
    diarization::clear_cancellation(order_.meeting_id, cancel);
    forwarder.cancel();
  }  // the bridge ends with the engine task
  // Waiting for the forwarder means that no progress is sent once the run has returned.
  co_await forwarder.join();

  if (joined.panicked()) {
    co_return fail(DiarizationStatus::Failed, DiarizationReason::DiarizationFailed,
                   "Diarization crashed unexpectedly: " + joined.failure);
  }
  // `*result` is the optional slot, `**result` the service's result and `***result` the outcome.
  // The order of the checks matters, because each dereference relies on the one before having
  // held.
  if (joined.cancelled() || !*result) co_return cancelled();
  if (!**result) {
    // A service error after a cancel is taken as the effect of that cancel, so it is not shown as
    // a failure.
    if (token.cancelled()) co_return cancelled();
    co_return fail(DiarizationStatus::Failed, DiarizationReason::DiarizationFailed,
                   map_diarization_error((**result).error().message));
  }
  const diarization::BatchDiarizationOutcome outcome = ***result;
  // Once the speakers are persisted a late cancel no longer counts, and the run goes on to
  // succeed.
  if (token.cancelled() && !outcome.persisted) co_return cancelled();

  diarization::service::emit_diarization_outcome_signal(shell_, order_.meeting_id, outcome.speaker_count,
                                                        outcome.rejected_embeddings, outcome.total_embeddings,
                                                        outcome.artifact_exists);
  diarization::finish_attempt(attempt, diarization::outcome_of_run(outcome));
  // Zero assigned rows may mean that the transcript is not stored yet. The attempt is already
  // closed and `outcome` is fixed, so the result still reports 0 assigned rows even when the wait
  // below updates some. The run flags stay set meanwhile.
  if (outcome.assigned_row_count == 0) {
    co_await poll_and_reattribute_if_unassigned(runtime, clock_, pool, order_.meeting_id, meeting_folder, token,
                                                REATTRIBUTE_ATTEMPTS, REATTRIBUTE_INTERVAL);
  }
  co_return DiarizationResult{order_.meeting_id, order_.requested_speaker_count, outcome.speaker_count,
                              outcome.assigned_row_count};
}

shell::Task<void> poll_and_reattribute_if_unassigned(shell::Runtime& runtime, const JobClock& clock,
                                                     database::Pool pool, std::string meeting_id,
                                                     std::filesystem::path meeting_folder, shell::CancelToken token,
                                                     int attempts, std::chrono::steady_clock::duration interval) {
  // With 10 attempts 2 seconds apart, and leaving out the time of the reads, the rows are read at
  // 0, 2, ... 18 s. A sleep follows the last read too, so an empty wait ends at about 20 s.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (token.cancelled()) co_return;
    // Capturing by reference holds because this coroutine stays suspended, with its frame alive,
    // until the blocking work has answered.
    std::function<util::Result<std::size_t>()> read = [&] { return count_meeting_rows(pool, meeting_id); };
    auto rows = co_await shell::on_blocking_pool<std::size_t>(runtime, std::move(read));
    if (!rows) {
      CZ_WARN("[diarization-reattribute] row poll load failed for {}; giving up: {}", meeting_id, rows.error());
      co_return;
    }
    // The first rows seen trigger the single re-attribution, and the wait ends whether it succeeds
    // or fails; rows that arrive later are not picked up here.
    if (*rows > 0) {
      std::function<util::Result<diarization::service::ReattributeOutcome>()> reattribute = [&] {
        return diarization::service::reattribute_from_diarization_artifact(pool, meeting_id, meeting_folder);
      };
      auto done = co_await shell::on_blocking_pool<diarization::service::ReattributeOutcome>(runtime,
                                                                                             std::move(reattribute));
      if (done) {
        CZ_INFO("[diarization-reattribute] post-run reattribute for {}: artifact_present={} rows_updated={} "
                "attributed={}/{}",
                meeting_id, done->artifact_present, done->rows_updated, done->attributed, done->total);
      } else {
        CZ_WARN("[diarization-reattribute] post-run reattribute failed for {} (transcript stands; "
                "api_save_transcript stays as safety net): {}",
                meeting_id, done.error());
      }
      co_return;
    }
    bool stop = false;
    // A cancel during the sleep arrives as an exception. It is caught here because, thrown on into
    // the run, it would replace the success of an outcome already settled.
    try {
      co_await clock.sleep(token, interval);
    } catch (const shell::TaskCancelled&) {
      stop = true;
    }
    if (stop) co_return;
  }
}

}  // namespace corvane::jobs
