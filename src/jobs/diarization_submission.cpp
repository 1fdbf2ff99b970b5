/*
 * Turns a meeting id into an enqueued diarization job, or into one refusal text. Cheap checks come
 * first, then the folder lookup on the blocking pool, and the job is built only when everything it
 * needs is known. Since the lookup suspends, a rerun has its conflict check made both before it
 * and at the enqueue.
 */
#include "jobs/diarization_submission.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "database/meetings_repository.h"
#include "shell/blocking_work.h"
#include "util/log.h"

namespace corvane::jobs {

namespace {
constexpr std::string_view kLogTarget = "corvane::jobs::commands";
constexpr std::size_t MAX_MEETING_ID_BYTES = 64;
}  // namespace

bool is_valid_meeting_id(std::string_view meeting_id) {
  if (meeting_id.empty() || meeting_id.size() > MAX_MEETING_ID_BYTES) return false;
  // The ranges are spelled out, so the locale plays no part and each byte of a non-ASCII letter is
  // refused. "mtg-01_a" passes; "a.b" and "a/b" do not.
  return std::all_of(meeting_id.begin(), meeting_id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The arguments are taken by value because they must survive the suspensions; `shell` is a
// reference and has to outlive the task.
shell::Task<util::Result<std::string>> submit_diarization(shell::Shell& shell, std::shared_ptr<JobManager> manager,
                                                          std::string meeting_id,
                                                          std::optional<std::uint64_t> requested_speaker_count,
                                                          JobOrigin origin, DiarizationAttemptKind attempt,
                                                          DiarizationJobDeps deps) {
  if (!is_valid_meeting_id(meeting_id)) co_return util::fail(std::string(INVALID_MEETING_ID));
  const bool rerun = attempt == DiarizationAttemptKind::Rerun;
  if (rerun) {
    auto clear = co_await manager->ensure_rerun_not_conflicting(meeting_id, requested_speaker_count);
    if (!clear) co_return util::fail(std::move(clear.error()));
  }
  auto app = shell.state().try_get<database::AppState>();
  if (!app) co_return util::fail(std::string(APP_STATE_UNAVAILABLE));

  std::function<util::Result<std::optional<std::string>>()> lookup = [&] {
    return database::MeetingsRepository::get_meeting_folder_path(app->database_manager.pool(), meeting_id);
  };
  auto stored = co_await shell::on_blocking_pool<std::optional<std::string>>(shell.runtime(), std::move(lookup));
  // Two layers: a failed lookup is an error, while a successful one may still hold no folder,
  // which is refused separately below.
  if (!stored) {
    CZ_WARN("jobs_submit_diarization: folder lookup failed for {}: {}", meeting_id, stored.error());
    co_return util::fail(std::string(FOLDER_LOOKUP_FAILED));
  }
  if (!*stored) co_return util::fail(std::string(FOLDER_MISSING));
  std::filesystem::path folder(**stored);
  // A stored "standup" becomes "standup" under the recordings root; an absolute path is kept as it
  // is.
  if (!folder.is_absolute()) folder = config::get_recordings_root(shell.stores()) / folder;

  DiarizationService service = deps.service ? std::move(deps.service) : batch_diarization_service(shell);
  // The job shares the manager's clock, so its creation time and its waits follow the same time
  // source.
  auto job = std::make_shared<DiarizationJob>(
      shell, DiarizationJobOrder{requested_speaker_count, meeting_id, std::move(folder), origin, attempt},
      std::move(service), manager->clock());
  if (rerun) co_return co_await manager->enqueue_conflict_checked(std::move(job), requested_speaker_count);
  co_return co_await manager->enqueue(std::move(job));
}

}  // namespace corvane::jobs
