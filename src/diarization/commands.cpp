/*
 * Runs and cancels a meeting's diarization and drops staged results, as commands for the shell's
 * dispatcher. A run first settles its paths on the blocking pool, then raises the active count,
 * checks for a transfer, registers its cancel flag and awaits the batch run. The cancel command
 * reaches that run only through the registered flag. The registration is cleared before the
 * outcome is turned into events, analytics and the reply.
 */
#include "diarization/commands.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "audio/common/meeting_metadata_lock.h"
#include "audio/session/facade.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "database/meetings_repository.h"
#include "diarization/analytics.h"
#include "diarization/cancellation.h"
#include "diarization/diarization_switch.h"
#include "diarization/live_precompute/sealed_staging.h"
#include "diarization/service/batch_run.h"
#include "diarization/service/outcome_signal.h"
#include "shell/blocking_work.h"
#include "util/log.h"

namespace corvane::diarization {
namespace {

namespace fs = std::filesystem;
using AppStatePtr = std::shared_ptr<database::AppState>;
using ShellRef = std::reference_wrapper<shell::Shell>;
using Deps = std::shared_ptr<const DiarizationCommandDeps>;

constexpr std::string_view kLogTarget = "corvane::diarization::commands";

// Holds one count of DIARIZATION_ACTIVE for as long as it lives.
class ActiveCount {
 public:
  ActiveCount() { audio::session::DIARIZATION_ACTIVE.fetch_add(1); }
  ~ActiveCount() { audio::session::DIARIZATION_ACTIVE.fetch_sub(1); }
  // A copy would lower the count a second time for a single raise, so copying is deleted.
  ActiveCount(const ActiveCount&) = delete;
  ActiveCount& operator=(const ActiveCount&) = delete;
};

// The paths a run works with, settled together before it starts so that later steps need no
// further lookup.
struct RunPlace {
  fs::path app_data_dir;
  fs::path meeting_folder;
  fs::path recordings_root;
};

// The checks before anything runs: the switch, the app-data folder and the meeting's folder. Blocking.
util::Result<RunPlace> resolve_run_place(shell::Shell& shell, const database::Pool& pool, const std::string& id,
                                         std::optional<bool> recording_start_diarization) {
  // Asked first, so a refused run touches neither the database nor the meeting's folder.
  if (auto allowed = ensure_diarization_allowed_for_run(recording_start_diarization); !allowed) {
    return util::fail(allowed.error());
  }
  auto app_data = shell.app_data_dir();
  if (!app_data) return util::fail("app data dir unavailable: " + app_data.error());
  auto stored = database::MeetingsRepository::get_meeting_folder_path(pool, id);
  if (!stored) return util::fail("failed to resolve meeting folder: " + stored.error());
  // Two layers: `stored` fails when the query fails, while an empty optional inside it means the
  // query worked but the meeting has no folder.
  if (!*stored) return util::fail(fmt::format("no recording folder recorded for meeting {}", id));
  const fs::path root = config::get_recordings_root(shell.stores());
  auto folder = audio::common::resolve_meeting_folder(root, **stored, audio::common::FolderAccess::Read);
  if (!folder) return util::fail("failed to resolve meeting folder: " + folder.error());
  return RunPlace{*app_data, *folder, root};
}

// The id, the app state and the deps are taken by value because the coroutine outlives the call
// that starts it. The shell is only referenced and must stay alive until the task ends.
shell::Task<util::Result<util::OrderedJson>> run_diarization(shell::Shell& shell, AppStatePtr app, Deps deps,
                                                             std::string meeting_id,
                                                             std::optional<bool> recording_start_diarization) {
  if (database::is_blank(meeting_id)) co_return util::fail("meetingId must not be empty");
  // Capturing by reference holds because the captured variables live in this coroutine's frame,
  // which stays suspended at the co_await below while the worker uses them.
  std::function<util::Result<RunPlace>()> resolve = [&]() {
    return resolve_run_place(shell, app->database_manager.pool(), meeting_id, recording_start_diarization);
  };
  auto place = co_await shell::on_blocking_pool<RunPlace>(shell.runtime(), std::move(resolve));
  if (!place) co_return util::fail(place.error());

  // Declared after the path checks, so a refused call is never counted. Its destructor lowers the
  // count on every later co_return, whichever branch is taken.
  ActiveCount active;
  util::DiarizationAnalyticsAttempt attempt;  // source recording, attempt initial, no requested count
  // Read once the count is already raised. Nothing is registered yet, so this exit has no cancel
  // flag to clear.
  if (audio::session::TRANSFER_IN_PROGRESS.load()) {
    co_return util::to_json(finish_attempt(
        attempt, {std::nullopt, std::nullopt, util::DiarizationStatus::Cancelled, util::DiarizationReason::Deferred}));
  }
  // A refusal here means another run owns the entry for this id, so this call returns without
  // clearing it.
  auto cancel = register_cancellation(meeting_id);
  if (!cancel) co_return util::fail(cancel.error());

  service::RunOptions options{place->recordings_root, deps->engine_builder, deps->after_planning};
  auto run = service::run_batch_diarization_with_words(shell.runtime(), std::nullopt, app->database_manager.pool(),
                                                       meeting_id, place->app_data_dir, place->meeting_folder, *cancel,
                                                       {}, std::nullopt, false, std::move(options));
  auto outcome = co_await std::move(run);
  // Runs before the outcome is examined, so success and failure both free the id for a next run.
  // `cancel` still holds the flag, which keeps the check below valid after the map has dropped it.
  clear_cancellation(meeting_id, *cancel);

  if (!outcome) {
    // The flag decides, not the error text: a run that failed for another reason after a cancel
    // request also counts as cancelled and emits no degraded event. The caller gets a failure in
    // both cases.
    if (cancel_requested(*cancel)) {
      finish_attempt(attempt, {std::nullopt, std::nullopt, util::DiarizationStatus::Cancelled,
                               util::DiarizationReason::Cancelled});
    } else {
      service::emit_diarization_degraded(shell, meeting_id, util::to_text(util::DiarizationReason::DiarizationFailed));
      finish_attempt(attempt, {std::nullopt, std::nullopt, util::DiarizationStatus::Failed,
                               util::DiarizationReason::DiarizationFailed});
    }
    co_return util::fail("diarization failed: " + outcome.error().message);
  }
  CZ_INFO("diarization complete for {}: {} speakers, {} rows assigned", meeting_id, outcome->speaker_count,
          outcome->assigned_row_count);
  service::emit_diarization_outcome_signal(shell, meeting_id, outcome->speaker_count, outcome->rejected_embeddings,
                                           outcome->total_embeddings, outcome->artifact_exists);
  co_return util::to_json(finish_attempt(attempt, outcome_of_run(*outcome)));
}

util::Result<util::OrderedJson> cancel_diarization(const std::string& meeting_id) {
  if (database::is_blank(meeting_id)) return util::fail("meetingId must not be empty");
  // Only sets the flag and does not wait for the run to stop; the run's own command reports the
  // end. A meeting without a run gets the same null answer, just without the log line.
  if (request_cancellation(meeting_id)) CZ_INFO("diarization cancellation requested for {}", meeting_id);
  return util::OrderedJson(nullptr);
}

}  // namespace

std::vector<shell::CommandEntry> diarization_commands(DiarizationCommandDeps deps) {
  // One const copy serves all calls. Each run takes its own shared pointer, so the deps last as
  // long as the longest run.
  auto shared = std::make_shared<const DiarizationCommandDeps>(std::move(deps));
  std::vector<shell::CommandEntry> out;
  // The descriptors after the handler follow the order of its parameters: id, optional switch,
  // shell, app state. Change both together.
  out.push_back(shell::command(
      "run_diarization", shell::CommandMode::Task, DIARIZATION_COMMAND_AREA,
      [shared](std::string meeting_id, std::optional<bool> at_start, ShellRef shell, AppStatePtr app) {
        return run_diarization(shell.get(), std::move(app), shared, std::move(meeting_id), at_start);
      },
      shell::Arg<std::string>{"meetingId"}, shell::OptArg<bool>{"recordingStartDiarization"}, shell::AppParam{},
      shell::StateParam<database::AppState>{"state"}));
  out.push_back(shell::command(
      "cancel_diarization", shell::CommandMode::Task, DIARIZATION_COMMAND_AREA,
      [](std::string meeting_id) { return cancel_diarization(meeting_id); }, shell::Arg<std::string>{"meetingId"}));
  out.push_back(shell::command(
      "discard_staged_diarization_result_for_folder", shell::CommandMode::Task, DIARIZATION_COMMAND_AREA,
      [](std::string folder, ShellRef shell) -> util::Result<util::OrderedJson> {
        return util::OrderedJson(live_precompute::discard_staged_diarization_result_for_folder(
            config::get_recordings_root(shell.get().stores()), fs::path(folder)));
      },
      shell::Arg<std::string>{"meetingFolderPath"}, shell::AppParam{}));
  return out;
}

}  // namespace corvane::diarization
