/*
 * Turns a retranscription request into a queued job, and later the outcome of that job's run into
 * shell events. The start function checks the request, registers listeners and enqueues a job
 * together with a starter; the request is not run there. The starter wraps the `report` coroutine,
 * which resolves the provider, awaits the run and emits the final event. One scope id, made per
 * start, ties these steps together: the listeners get it before the job exists, and the progress,
 * complete and error payloads carry it. A retry goes through the same start function, so it gets a
 * new scope id and the same checks.
 */
#include "retranscription/retranscription_start.h"

#include <cmath>
#include <memory>
#include <utility>

#include "config/batch_abort_flags.h"
#include "import/batch_profile.h"
#include "jobs/manager.h"
#include "jobs/retranscription_job.h"
#include "jobs/retry.h"
#include "retranscription/retranscription_run.h"
#include "shell/state.h"
#include "util/log.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace corvane::retranscription {
namespace {

constexpr std::string_view kLogTarget = "corvane::retranscription::start";

using util::OrderedJson;

// Shared by the reporter and the crash sink, so an ordinary failure and a crashed worker reach
// listeners in the same shape. The emit result is dropped because an error event that cannot be
// sent has no further way to be told.
void emit_error(shell::Shell& shell, std::string_view scope_id, std::string_view meeting_id, std::string_view error) {
  OrderedJson payload;
  payload["scope_id"] = scope_id;
  payload["meeting_id"] = meeting_id;
  payload["error"] = error;
  (void)shell.emit(jobs::RETRANSCRIPTION_ERROR_EVENT, payload);
}

// Ends in one event, complete or error, sent only after the engine unload and the clearing of the
// pause flags. The parameters are held by value because the coroutine outlives its caller's
// arguments; `slot` is a reference and must stay alive until the coroutine ends.
shell::Task<void> report(shell::Shell* shell, std::optional<std::string> job_id, std::string scope_id,
                         RetranscriptionRequest request, util::DiarizationAttemptKind attempt, RetranscriptionRun run,
                         config::BatchAudioSlot& slot) {
  util::Result<RetranscriptionResult> result = util::fail("");
  if (auto provider = resolve_retranscription_provider(request.provider); !provider) {
    result = util::fail(provider.error());
  } else {
    // Copied first: the provider is moved into the run on the next line, and the unload still
    // needs its id.
    const std::string id = provider->id;
    auto running = run(job_id, scope_id, request, std::move(*provider), attempt);
    result = co_await std::move(running);
    // Reached after a failed run as well as a successful one, since `result` is not examined until
    // both cleanup steps are done.
    auto unloading = slot.unload_engine_after_batch(id);
    co_await std::move(unloading);
    import::clear_pause_flags(import::retranscription_profile());
  }
  if (result) {
    (void)shell->emit(jobs::RETRANSCRIPTION_COMPLETE_EVENT, complete_payload(*result, scope_id));
  } else {
    CZ_WARN("[RETRANSCRIBE] failed meeting={} ({})", request.meeting_id, result.error());
    emit_error(*shell, scope_id, request.meeting_id, result.error());
  }
}

}  // namespace

OrderedJson to_json(const RetranscriptionStarted& started) {
  OrderedJson out;
  out["meeting_id"] = started.meeting_id;
  out["message"] = started.message;
  if (started.job_id) out["jobId"] = *started.job_id;
  return out;
}

OrderedJson complete_payload(const RetranscriptionResult& result, std::string_view scope_id) {
  OrderedJson out;
  // JSON has no NaN or infinity, so such a duration is written as an explicit null; 12.5 stays
  // 12.5.
  out["duration_seconds"] = std::isfinite(result.duration_seconds) ? OrderedJson(result.duration_seconds) : nullptr;
  if (result.folder_copy_unwritten) out["folder_copy_unwritten"] = *result.folder_copy_unwritten;
  out["language"] = result.language ? OrderedJson(*result.language) : nullptr;
  out["meeting_id"] = result.meeting_id;
  out["provider"] = result.provider ? OrderedJson(*result.provider) : nullptr;
  out["scope_id"] = scope_id;
  out["segments_count"] = result.segments_count;
  out["speaker_label_restore_dropped_count"] = result.speaker_label_restore_dropped_count;
  return out;
}

void emit_progress(shell::Shell& shell, std::string_view meeting_id, std::string_view scope_id,
                   const std::optional<std::string>& job_id, std::string_view stage, std::uint32_t percent,
                   std::string_view message) {
  OrderedJson progress;
  progress["scope_id"] = scope_id;
  progress["meeting_id"] = meeting_id;
  progress["stage"] = stage;
  progress["progress_percentage"] = percent;
  progress["message"] = message;
  (void)shell.emit(jobs::RETRANSCRIPTION_PROGRESS_EVENT, progress);
  // The job's own progress comes second and only inside a job; a run without a job id still
  // reports to the meeting's listeners.
  if (job_id) import::emit_job_progress(shell, *job_id, stage, percent, message);
}

jobs::Starter make_retranscription_starter(shell::Shell& shell, std::string scope_id, RetranscriptionRequest request,
                                           util::DiarizationAttemptKind attempt, RetranscriptionLaunch launch,
                                           std::function<void(shell::TaskHandle, shell::TaskHandle)> launched) {
  if (!launch.run) launch.run = retranscription_run_for_shell(shell);
  shell::Shell* sh = &shell;
  const import::BatchLaunchPlan plan{&import::retranscription_profile(), &config::RETRANSCRIPTION_IN_PROGRESS,
                                     RETRANSCRIPTION_FLAG_HELD, WORKER_CRASHED, WORKER_TERMINATED};
  // Taken before the request is moved into `body`, because the crash sink needs the id as well.
  const std::string meeting_id = request.meeting_id;
  import::ReportBody body = [sh, scope_id, request = std::move(request), attempt, run = launch.run](
                                std::optional<std::string> job_id, config::BatchAudioSlot& slot) {
    // Passes copies of the captured values, so the coroutine does not depend on the lambda object
    // staying alive. The shell is held by plain pointer and must outlive the job.
    return report(sh, std::move(job_id), scope_id, request, attempt, run, slot);
  };
  import::ErrorSink crash = [sh, scope_id, meeting_id](std::string_view error) {
    emit_error(*sh, scope_id, meeting_id, error);
  };
  return import::make_batch_starter(shell, plan, launch, std::move(body), std::move(crash), std::move(launched));
}

shell::Task<util::Result<RetranscriptionStarted>> start_retranscription_with_attempt(
    shell::Shell& shell, RetranscriptionRequest request, bool /*force*/, util::DiarizationAttemptKind attempt,
    RetranscriptionLaunch launch) {
  // A job for no meeting, or for no folder, could only fail later, after it had been queued and shown.
  if (util::utf8_trim(request.meeting_id).empty()) co_return util::fail(std::string(EMPTY_MEETING_ID));
  if (util::utf8_trim(request.meeting_folder_path).empty()) co_return util::fail(std::string(EMPTY_MEETING_FOLDER));
  // The default serves the local check and the job's description only; `request.provider` stays
  // unset, and `report` resolves it from the request as given.
  const std::string provider = request.provider.value_or("localWhisper");
  const bool local = counts_as_local(provider);
  if (local && import::recording_is_finishing(launch.batch_slot())) {
    co_return util::fail(std::string(FINISHING_SAVING_REFUSAL));
  }
  // Looked up before the listeners are registered, so a start refused here leaves none behind.
  auto manager = shell.state().try_get<jobs::JobManager>();
  if (!manager) co_return util::fail(std::string(NO_JOB_MANAGER));

  std::string scope_id = util::random_uuid_v4();
  // Registered before the enqueue, so that events of a job that starts at once already have their
  // listeners.
  auto listeners = jobs::register_retranscribe_listeners(shell, request.meeting_id, scope_id);
  jobs::RetranscribeJobOrder job_order;
  job_order.manifest = request;
  job_order.meeting_id = request.meeting_id;
  // A view into the request's title, so it has to be used up before the request is moved into the
  // starter. A title of only spaces trims to nothing and the meeting id is shown instead; "
  // Standup " is shown as "Standup".
  const std::string_view trimmed = request.display_title ? util::utf8_trim(*request.display_title) : "";
  job_order.display_title = trimmed.empty() ? request.meeting_id : std::string(trimmed);
  job_order.provider = provider;
  job_order.model = request.model;
  // Follows the same `local` value as the refusal above, so a provider checked against a finishing
  // recording is also queued as local work.
  job_order.resource_class = local ? jobs::ResourceClass::LocalWhisper : jobs::ResourceClass::Cloud;
  auto job = std::make_shared<jobs::RetranscribeJob>(shell, std::move(listeners), std::move(job_order));
  // The request is moved away on the next line, while the answer still has to name the meeting.
  const std::string meeting_id = request.meeting_id;
  auto starter = make_retranscription_starter(shell, scope_id, std::move(request), attempt, std::move(launch));
  auto enqueuing = manager->enqueue_with_starter(std::move(job), std::move(starter));
  std::string id = co_await std::move(enqueuing);
  co_return RetranscriptionStarted{meeting_id, std::string(RETRANSCRIPTION_ENQUEUED), std::move(id)};
}

void register_retranscription_retry_start(shell::Shell& shell, RetranscriptionLaunch launch) {
  shell::Shell* sh = &shell;
  jobs::retry_starts(shell)->register_retranscription(
      [sh, launch](RetranscriptionRequest request, bool force,
                   util::DiarizationAttemptKind attempt) -> shell::Task<util::Result<std::string>> {
        auto starting = start_retranscription_with_attempt(*sh, std::move(request), force, attempt, launch);
        auto started = co_await std::move(starting);
        if (!started) co_return std::unexpected(started.error());
        // Every successful start fills `job_id`, so the optional holds a value here; a change that
        // lets a start succeed without a job must change this line too.
        co_return std::move(*started->job_id);
      });
}

}  // namespace corvane::retranscription
