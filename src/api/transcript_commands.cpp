/*
 * Builds the dispatcher entries through which the interface changes a saved meeting. Each entry
 * pairs a handler with argument descriptors listed in the order of the handler's parameters, so
 * the two lists must be changed together. A handler moves its decoded arguments into a closure and
 * gives that to the blocking pool, where the body runs against the database pool of the app state.
 * The save and the recovery share one immutable set of dependencies.
 */
#include "api/transcript_commands.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "api/command_params.h"
#include "api/meeting_edit.h"
#include "api/transcript_edit.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "shell/blocking_answer.h"

namespace corvane::api {
namespace {

using shell::Arg;
using shell::CommandMode;
using shell::OptArg;
using shell::on_blocking_pool;
using Elements = std::vector<util::OrderedJson>;

// The two edit commands: "meetingId" and the batch under "updates", handed to `body` with the pool.
template <class Update, class Body>
shell::CommandEntry edit_command(std::string name, Body body) {
  // `body` is copied into the handler and again into the closure of each call, because one
  // registered handler serves many calls. `Update` cannot be deduced, so the caller names it, and
  // it decides how "updates" is decoded.
  return shell::command(
      std::move(name), CommandMode::Task, kArea,
      [body](std::string meeting_id, std::vector<Update> updates, ShellRef shell, AppStatePtr app) {
        // The closure owns the id and the batch, since it may run after this handler has returned
        // and its parameters are gone.
        return on_blocking_pool(shell.get(), [body, id = std::move(meeting_id), updates = std::move(updates), app] {
          return body(app->database_manager.pool(), id, updates);
        });
      },
      Arg<std::string>{"meetingId"}, Arg<std::vector<Update>>{"updates"}, shell::AppParam{}, app_state());
}

}  // namespace

std::vector<shell::CommandEntry> transcript_commands(TranscriptSaveDeps deps) {
  // Both closures that need the dependencies hold this pointer, so they outlive this function and
  // stay alive while a call still uses them. They are const because calls may read them at the
  // same time.
  auto shared = std::make_shared<const TranscriptSaveDeps>(std::move(deps));
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "api_save_transcript", CommandMode::Task, kArea,
      [shared](std::string meeting_id, std::string title, Elements transcripts, OptText folder_path, OptText token,
               ShellRef shell, AppStatePtr app) {
        // A plain pointer that owns nothing: the shell must outlive the task that uses it.
        shell::Shell* sh = &shell.get();
        // The token is reduced to a flag here, so its text is not carried into the request.
        SaveTranscriptRequest request{std::move(meeting_id), std::move(title), std::move(transcripts),
                                      std::move(folder_path), token.has_value()};
        // `mutable` lets the body move the request out; in a const closure the same std::move
        // would copy the whole transcript. It also means the closure can run only once with its
        // data intact.
        return on_blocking_pool(*sh, [request = std::move(request), shared, sh, app]() mutable {
          return save_transcript(app->database_manager.pool(), sh->stores(), std::move(request), *shared);
        });
      },
      Arg<std::string>{"meetingId"}, Arg<std::string>{"meetingTitle"}, Arg<Elements>{"transcripts"},
      OptArg<std::string>{"folderPath"}, auth_token(), shell::AppParam{}, app_state()));
  out.push_back(edit_command<TranscriptTextUpdate>("api_update_transcript_segments", update_transcript_segments));
  out.push_back(edit_command<TranscriptSpeakerUpdate>("api_update_transcript_speaker_segments",
                                                      update_transcript_speaker_segments));
  out.push_back(shell::command(
      "api_save_meeting_title", CommandMode::Task, kArea,
      [](std::string meeting_id, std::string title, OptText token, ShellRef shell, AppStatePtr app) {
        shell::Shell* sh = &shell.get();
        // The recordings root is read inside the task at each rename, not once when the entries
        // are built.
        return on_blocking_pool(*sh, [id = std::move(meeting_id), title = std::move(title),
                                      token_given = token.has_value(), app, sh] {
          return save_meeting_title(app->database_manager.pool(), config::get_recordings_root(sh->stores()), id,
                                    title, token_given);
        });
      },
      Arg<std::string>{"meetingId"}, Arg<std::string>{"title"}, auth_token(), shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "api_dismiss_interrupted_notice", CommandMode::Task, kArea,
      [](std::string meeting_id, ShellRef shell, AppStatePtr app) {
        return on_blocking_pool(shell.get(), [id = std::move(meeting_id), app] {
          return dismiss_interrupted_notice(app->database_manager.pool(), id);
        });
      },
      Arg<std::string>{"meetingId"}, shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "api_recover_missing_transcripts", CommandMode::Task, kArea,
      [shared](std::string meeting_id, Elements transcripts, ShellRef shell, AppStatePtr app) {
        // Only `env` is used, but capturing `shared` keeps it alive until the recovery ends.
        return on_blocking_pool(shell.get(), [id = std::move(meeting_id), items = std::move(transcripts), shared,
                                              app] {
          return recover_missing_transcripts(app->database_manager.pool(), id, items, shared->env);
        });
      },
      Arg<std::string>{"meetingId"}, Arg<Elements>{"transcripts"}, shell::AppParam{}, app_state()));
  return out;
}

}  // namespace corvane::api
