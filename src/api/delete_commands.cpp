/*
 * Builds two table entries whose handlers hand their decoded arguments to a blocking task, which
 * then calls `delete_meeting` or `delete_all_recordings`. The token is reduced to a flag saying
 * whether one was given, so its text never enters the task. The shell is captured as a plain
 * pointer and must outlive the task.
 */
#include "api/delete_commands.h"

#include <memory>
#include <optional>
#include <string>

#include "api/command_params.h"
#include "api/meeting_delete.h"
#include "database/app_state.h"

namespace corvane::api {
namespace {

using shell::Arg;
using shell::CommandMode;
using shell::OptArg;

}  // namespace

std::vector<shell::CommandEntry> delete_commands() {
  std::vector<shell::CommandEntry> out;
  // The descriptors after the lambda line up with its parameters one for one, so adding or moving
  // a parameter means changing both lists together.
  out.push_back(shell::command(
      "api_delete_meeting", CommandMode::Task, kArea,
      [](std::string meeting_id, bool delete_files, std::optional<std::string> token, ShellRef shell,
         AppStatePtr app) {
        shell::Shell* sh = &shell.get();
        return sh->runtime().spawn_blocking(
            [id = std::move(meeting_id), delete_files, token_given = token.has_value(), sh, app] {
              return delete_meeting(sh->stores(), app->database_manager.pool(), id, delete_files, token_given);
            });
      },
      Arg<std::string>{"meetingId"}, Arg<bool>{"deleteFiles"}, OptArg<std::string>{"authToken"}, shell::AppParam{},
      shell::StateParam<database::AppState>{"state"}));
  out.push_back(shell::command(
      "api_delete_all_recordings", CommandMode::Task, kArea,
      [](bool confirm, std::optional<util::OrderedJson> mode, std::optional<std::string> token, ShellRef shell,
         AppStatePtr app) {
        shell::Shell* sh = &shell.get();
        // Not a coroutine (shell/runtime.h's coroutine-temporary rule): the mode is read in the work, before the body runs.
        return sh->runtime().spawn_blocking([confirm, mode = std::move(mode), token_given = token.has_value(), sh,
                                             app]() -> util::Result<util::OrderedJson> {
          config::RetentionMode chosen = config::RetentionMode::WholeMeeting;
          // The mode arrives as raw JSON and is parsed here, so that a bad value is refused with a
          // text naming the argument and the command before the delete claims or changes anything.
          if (mode && !mode->is_null()) {
            auto parsed = config::parse_retention_mode(*mode);
            if (!parsed) {
              return util::fail(shell::invalid_args_message("mode", "api_delete_all_recordings", parsed.error()));
            }
            chosen = *parsed;
          }
          auto report =
              delete_all_recordings(sh->stores(), app->database_manager.pool(), confirm, chosen, token_given);
          // Only a refused or aborted run is an error. Folders that could not be dealt with are
          // counters in the report, so two failed audio purges still answer "success" with
          // `audioPurgeFailed` at 2.
          if (!report) return util::fail(report.error());
          return delete_all_report_json(*report);
        });
      },
      Arg<bool>{"confirm"}, OptArg<util::OrderedJson>{"mode"}, OptArg<std::string>{"authToken"}, shell::AppParam{},
      shell::StateParam<database::AppState>{"state"}));
  return out;
}

}  // namespace corvane::api
