#include "import/import_start.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include "audio/session/facade.h"
#include "config/batch_abort_flags.h"
#include "import/import_run.h"
#include "jobs/import_job.h"
#include "jobs/manager.h"
#include "jobs/retry.h"
#include "util/log.h"
#include "util/uuid.h"

namespace corvane::import {
namespace {

constexpr std::string_view kLogTarget = "corvane::import::start";

using util::OrderedJson;

config::BatchAudioSlot& slot_of(const ImportLaunch& launch) {
  return launch.slot ? *launch.slot : config::batch_audio_slot();
}

// The import flag and the batch-audio slot held by one launched import; released once, the slot first.
class ImportHold {
 public:
  explicit ImportHold(config::BatchAudioJobGuard guard) : guard_(std::move(guard)) {}
  ImportHold(const ImportHold&) = delete;
  ImportHold& operator=(const ImportHold&) = delete;
  ~ImportHold() { release(); }

  void release() {
    std::lock_guard lock(mutex_);
    if (released_) return;
    released_ = true;
    guard_.reset();
    config::IMPORT_IN_PROGRESS.store(false);
  }

 private:
  std::mutex mutex_;
  std::optional<config::BatchAudioJobGuard> guard_;
  bool released_ = false;
};

void clear_pause_flags() {
  config::IMPORT_PAUSED.store(false);
  config::IMPORT_PARKED.store(false);
}

void emit_error(shell::Shell& shell, std::string_view scope_id, std::string_view error) {
  OrderedJson payload;
  payload["scope_id"] = scope_id;
  payload["error"] = error;
  (void)shell.emit(jobs::IMPORT_ERROR_EVENT, payload);
}

struct ReporterArgs {
  shell::Shell* shell;
  std::optional<std::string> job_id;
  std::string scope_id;
  ImportRequest request;
  util::DiarizationAttemptKind attempt;
  ImportRun run;
  config::BatchAudioSlot* slot;
};

// The hold is a parameter so that the frame's end gives it up whatever ends the task.
shell::Task<void> report(ReporterArgs args, std::shared_ptr<ImportHold> hold) {
  const std::string provider = args.request.provider.value_or(std::string(LOCAL_WHISPER));
  auto running = args.run(args.job_id, args.scope_id, args.request, args.attempt);
  auto result = co_await std::move(running);
  auto unloading = args.slot->unload_engine_after_batch(provider);
  co_await std::move(unloading);
  clear_pause_flags();
  if (result) {
    (void)args.shell->emit(jobs::IMPORT_COMPLETE_EVENT, complete_payload(*result, args.scope_id));
  } else {
    emit_error(*args.shell, args.scope_id, result.error());
  }
  hold->release();
}

shell::Task<void> guard_reporter(shell::Shell* shell, std::string scope_id, shell::TaskHandle reporter,
                                 std::shared_ptr<ImportHold> hold) {
  auto joining = reporter.join();
  const shell::JoinOutcome end = co_await std::move(joining);
  if (end.completed()) co_return;
  hold->release();
  clear_pause_flags();
  if (end.panicked()) {
    CZ_ERROR("Import worker panicked: {}", end.failure);
    emit_error(*shell, scope_id, WORKER_CRASHED);
  } else {
    CZ_WARN("Import worker was aborted before reporting a result: {}", "task cancelled");
    emit_error(*shell, scope_id, WORKER_TERMINATED);
  }
}

// IMPORT_IN_PROGRESS taken, or the last refusal once the limit has passed.
shell::Task<util::Status> take_import_flag(const ImportLaunch& launch) {
  const auto first = std::chrono::steady_clock::now();
  for (;;) {
    std::optional<std::string_view> refusal;
    bool expected = false;
    if (!config::IMPORT_IN_PROGRESS.compare_exchange_strong(expected, true)) {
      refusal = IMPORT_FLAG_HELD;
    } else if (audio::session::TRANSFER_IN_PROGRESS.load()) {
      config::IMPORT_IN_PROGRESS.store(false);
      refusal = TRANSFER_RUNNING;
    }
    if (!refusal) co_return util::ok();
    if (std::chrono::steady_clock::now() - first >= launch.flag_limit) co_return util::fail(std::string(*refusal));
    co_await shell::sleep_for(launch.retry_interval);
  }
}

}  // namespace

OrderedJson to_json(const ImportStarted& started) {
  OrderedJson out;
  out["message"] = started.message;
  if (started.job_id) out["jobId"] = *started.job_id;
  return out;
}

OrderedJson complete_payload(const ImportResult& result, std::string_view scope_id) {
  OrderedJson out;
  out["duration_seconds"] = std::isfinite(result.duration_seconds) ? OrderedJson(result.duration_seconds) : nullptr;
  out["meeting_id"] = result.meeting_id;
  out["scope_id"] = scope_id;
  out["segments_count"] = result.segments_count;
  out["title"] = result.title;
  return out;
}

void emit_progress(shell::Shell& shell, const std::optional<std::string>& job_id, std::string_view scope_id,
                   std::string_view stage, std::uint32_t percent, std::string_view message) {
  OrderedJson progress;
  progress["scope_id"] = scope_id;
  progress["stage"] = stage;
  progress["progress_percentage"] = percent;
  progress["message"] = message;
  (void)shell.emit(jobs::IMPORT_PROGRESS_EVENT, progress);
  if (!job_id) return;
  OrderedJson job;
  job["id"] = *job_id;
  job["message"] = message;
  job["progress"] = static_cast<double>(percent);
  job["stage"] = stage;
  (void)shell.emit(JOB_PROGRESS_EVENT, job);
}

jobs::Starter make_import_starter(shell::Shell& shell, std::string scope_id, ImportRequest request,
                                  util::DiarizationAttemptKind attempt, ImportLaunch launch,
                                  std::function<void(shell::TaskHandle, shell::TaskHandle)> launched) {
  if (!launch.run) launch.run = import_run_for_shell(shell);
  shell::Shell* sh = &shell;
  return [sh, scope_id = std::move(scope_id), request = std::move(request), attempt, launch = std::move(launch),
          launched = std::move(launched)](std::string job_id) -> shell::Task<util::Status> {
    auto taking = take_import_flag(launch);
    if (auto flag = co_await std::move(taking); !flag) co_return flag;
    config::BatchAudioSlot& slot = slot_of(launch);
    auto acquiring = slot.acquire_batch_audio_job_with_retry(config::BatchAudioJob::Import, launch.slot_limit);
    auto guard = co_await std::move(acquiring);
    if (!guard) {
      config::IMPORT_IN_PROGRESS.store(false);
      co_return util::fail(guard.error());
    }
    config::IMPORT_CANCELLED.store(false);
    config::IMPORT_PAUSED.store(false);
    auto hold = std::make_shared<ImportHold>(std::move(*guard));
    ReporterArgs args{sh, std::move(job_id), scope_id, request, attempt, launch.run, &slot};
    auto reporter = shell::spawn_joinable(
        sh->runtime(), [args = std::move(args), hold](shell::CancelToken) mutable -> shell::Task<void> {
          return report(std::move(args), std::move(hold));
        });
    auto crash_guard = shell::spawn_joinable(
        sh->runtime(), [sh, scope_id = scope_id, reporter, hold](shell::CancelToken) -> shell::Task<void> {
          return guard_reporter(sh, scope_id, reporter, hold);
        });
    hold.reset();
    if (launched) launched(reporter, crash_guard);
    co_return util::ok();
  };
}

shell::Task<util::Result<ImportStarted>> start_import_audio_with_attempt(shell::Shell& shell, ImportRequest request,
                                                                        jobs::JobOrigin origin,
                                                                        util::DiarizationAttemptKind attempt,
                                                                        ImportLaunch launch) {
  const std::string provider = request.provider.value_or(std::string(LOCAL_WHISPER));
  const bool local = jobs::is_local_whisper_provider(provider);
  auto env = slot_of(launch).environment();
  const std::uint32_t word = env ? env->phase_word() : 0;
  if (local && (word & config::PHASE_CODE_MASK) == config::PHASE_STOPPING) {
    co_return util::fail(std::string(FINISHING_SAVING_REFUSAL));
  }
  auto manager = shell.state().try_get<jobs::JobManager>();
  if (!manager) co_return util::fail(std::string(NO_JOB_MANAGER));

  std::string scope_id = util::random_uuid_v4();
  auto listeners = jobs::register_import_listeners(shell, scope_id);
  jobs::ImportJobSpec job_spec;
  job_spec.manifest = jobs::ImportManifest{request.source_path, request.title, request.language, request.model,
                                           request.provider};
  job_spec.display_title = request.title;
  job_spec.provider = provider;
  job_spec.model = request.model;
  job_spec.origin = origin;
  job_spec.resource_class = local ? jobs::ResourceClass::LocalWhisper : jobs::ResourceClass::Cloud;
  auto job = std::make_shared<jobs::ImportJob>(shell, std::move(listeners), std::move(job_spec));
  auto starter = make_import_starter(shell, scope_id, std::move(request), attempt, std::move(launch));
  auto enqueuing = manager->enqueue_with_starter(std::move(job), std::move(starter));
  std::string id = co_await std::move(enqueuing);
  co_return ImportStarted{std::string(IMPORT_ENQUEUED), std::move(id)};
}

void register_import_retry_start(shell::Shell& shell, ImportLaunch launch) {
  shell::Shell* sh = &shell;
  jobs::retry_starts(shell)->register_import(
      [sh, launch](jobs::ImportManifest manifest, jobs::JobOrigin origin,
                   util::DiarizationAttemptKind attempt) -> shell::Task<util::Result<std::string>> {
        ImportRequest request{std::move(manifest.source_path), std::move(manifest.title), std::move(manifest.language),
                              std::move(manifest.model), std::move(manifest.provider)};
        auto starting = start_import_audio_with_attempt(*sh, std::move(request), origin, attempt, launch);
        auto started = co_await std::move(starting);
        if (!started) co_return std::unexpected(started.error());
        co_return std::move(*started->job_id);
      });
}

}  // namespace corvane::import
