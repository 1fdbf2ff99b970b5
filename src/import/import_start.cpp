/*
 * Queues an import as a background job and reports how it ended. A start request becomes a job and
 * a starter that share one scope id; once the queue calls the starter, the launched task runs the
 * import and sends its closing event under that id. A retry passes through the same start
 * function, so it gets a fresh id and meets the same checks.
 */
#include "import/import_start.h"

#include <cmath>
#include <memory>
#include <utility>

#include "audio/session/meeting_name.h"
#include "config/batch_abort_flags.h"
#include "import/engines.h"
#include "import/import_run.h"
#include "jobs/import_job.h"
#include "jobs/manager.h"
#include "jobs/retry.h"
#include "util/uuid.h"

namespace corvane::import {
namespace {


using util::OrderedJson;

config::BatchAudioSlot& slot_of(const ImportLaunch& launch) { return launch.batch_slot(); }

void emit_error(shell::Shell& shell, std::string_view scope_id, std::string_view error) {
  OrderedJson payload;
  payload["scope_id"] = scope_id;
  payload["error"] = error;
  (void)shell.emit(jobs::IMPORT_ERROR_EVENT, payload);
}

// Holds the run function as a parameter, which keeps its closure alive while the task runs. Only a
// returned result is reported here; an exception leaves the task and is announced through the
// crash sink instead.
shell::Task<void> run_and_report_import(shell::Shell* shell, std::optional<std::string> job_id, std::string scope_id,
                                        ImportRequest request, util::DiarizationAttemptKind attempt, ImportRun run,
                                        config::BatchAudioSlot& slot) {
  const std::string provider = request.provider.value_or(std::string(LOCAL_WHISPER));
  auto running = run(job_id, scope_id, request, attempt);
  auto result = co_await std::move(running);
  // Success and failure both pass through the unload and the flag clearing. The event goes out
  // last, so a listener that reacts to it finds those steps already done.
  auto unloading = slot.unload_engine_after_batch(provider);
  co_await std::move(unloading);
  clear_pause_flags(import_profile());
  if (result) {
    (void)shell->emit(jobs::IMPORT_COMPLETE_EVENT, complete_payload(*result, scope_id));
  } else {
    emit_error(*shell, scope_id, result.error());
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
  // JSON has no number for NaN or infinity.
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
  if (job_id) emit_job_progress(shell, *job_id, stage, percent, message);
}

jobs::Starter make_import_starter(shell::Shell& shell, std::string scope_id, ImportRequest request,
                                  util::DiarizationAttemptKind attempt, ImportLaunch launch,
                                  std::function<void(shell::TaskHandle, shell::TaskHandle)> launched) {
  if (!launch.run) launch.run = import_run_for_shell(shell);
  shell::Shell* sh = &shell;
  const BatchLaunchPlan plan{&import_profile(), &config::IMPORT_IN_PROGRESS, IMPORT_FLAG_HELD, WORKER_CRASHED,
                             WORKER_TERMINATED};
  // The lambda is not a coroutine itself: it copies its captures into the parameters of
  // `run_and_report_import`, so the task does not depend on the lambda staying alive. The shell
  // and the slot are not copied and must outlive the task.
  ReportBody body = [sh, scope_id, request = std::move(request), attempt, run = launch.run](
                        std::optional<std::string> job_id, config::BatchAudioSlot& slot) {
    return run_and_report_import(sh, std::move(job_id), scope_id, request, attempt, run, slot);
  };
  // Uses the same scope id and event as an ordinary failure, so a crash reaches the same
  // listeners.
  ErrorSink crash = [sh, scope_id](std::string_view error) { emit_error(*sh, scope_id, error); };
  return make_batch_starter(shell, plan, launch, std::move(body), std::move(crash), std::move(launched));
}

shell::Task<util::Result<ImportStarted>> start_import_audio_with_attempt(shell::Shell& shell, ImportRequest request,
                                                                        jobs::JobOrigin origin,
                                                                        util::DiarizationAttemptKind attempt,
                                                                        ImportLaunch launch) {
  // The title (the file's name, as the page or the gateway offers it) follows the rule of every meeting title.
  request.title = audio::session::clean_meeting_name(request.title);
  const std::string provider = request.provider.value_or(std::string(LOCAL_WHISPER));
  const bool local = jobs::is_local_whisper_provider(provider);
  // Only a local provider is refused here; a cloud one may start while a recording is being
  // finished.
  if (local && recording_is_finishing(slot_of(launch))) {
    co_return util::fail(std::string(FINISHING_SAVING_REFUSAL));
  }
  auto manager = shell.state().try_get<jobs::JobManager>();
  if (!manager) co_return util::fail(std::string(NO_JOB_MANAGER));

  std::string scope_id = util::random_uuid_v4();
  // Registered before the job is queued, so that even its first events find a listener.
  auto listeners = jobs::register_import_listeners(shell, scope_id);
  jobs::ImportJobOrder job_order;
  // The manifest keeps the provider as requested, while the job gets the resolved one. With no
  // provider given, the manifest holds none and the job holds the local default; a retry applies
  // the default again. It must be filled before `request` is moved into the starter.
  job_order.manifest = jobs::ImportManifest{request.source_path, request.title, request.language, request.model,
                                           request.provider};
  job_order.display_title = request.title;
  job_order.provider = provider;
  job_order.model = request.model;
  job_order.origin = origin;
  job_order.resource_class = local ? jobs::ResourceClass::LocalWhisper : jobs::ResourceClass::Cloud;
  auto job = std::make_shared<jobs::ImportJob>(shell, std::move(listeners), std::move(job_order));
  auto starter = make_import_starter(shell, scope_id, std::move(request), attempt, std::move(launch));
  auto enqueuing = manager->enqueue_with_starter(std::move(job), std::move(starter));
  std::string id = co_await std::move(enqueuing);
  // The job id is always set on success; the retry start below dereferences it without a test.
  co_return ImportStarted{std::string(IMPORT_ENQUEUED), std::move(id)};
}

// The callback keeps its own copy of `launch` and passes a copy to each start, so it can serve
// repeated retries. It holds only a pointer to the shell, which must outlive it.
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
