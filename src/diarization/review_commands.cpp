/*
 * Builds the table entries through which the interface reaches the speaker review. An entry pairs
 * a command name with a handler and with descriptors that line up with the handler's parameters by
 * position. The handler moves its arguments into a job, shares ownership of the database state
 * with it and returns the blocking pool's task. The job then calls the review functions with the
 * pool taken from that state.
 */
#include "diarization/review_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "diarization/commands.h"
#include "diarization/meeting_speakers.h"
#include "diarization/preview_clip.h"
#include "diarization/review_state.h"
#include "shell/blocking_answer.h"

namespace corvane::diarization {
namespace {

using shell::Arg;
using shell::CommandMode;
using shell::on_blocking_pool;
using shell::OptArg;
using AppStatePtr = std::shared_ptr<database::AppState>;
using ShellRef = std::reference_wrapper<shell::Shell>;

shell::StateParam<database::AppState> app_state() { return {"state"}; }
Arg<std::string> meeting_id_arg() { return {"meetingId"}; }

// A command of the meeting id alone.
template <class Body>
shell::CommandEntry meeting_command(std::string name, Body body) {
  return shell::command(
      std::move(name), CommandMode::Task, DIARIZATION_COMMAND_AREA,
      [body](std::string meeting_id, ShellRef shell, AppStatePtr app) {
        // The wrapper is a handler parameter and ends with the handler, so the job keeps a plain
        // pointer. It does not own the shell, which has to outlive the job.
        shell::Shell* sh = &shell.get();
        // Capturing `app` by value keeps the database state alive until the job has run. The body
        // is copied, not moved, because the handler can be called again.
        return on_blocking_pool(*sh, [body, id = std::move(meeting_id), sh, app] { return body(*sh, *app, id); });
      },
      meeting_id_arg(), shell::AppParam{}, app_state());
}

const database::Pool& pool_of(const database::AppState& app) { return app.database_manager.pool(); }

}  // namespace

std::vector<shell::CommandEntry> review_commands(ReviewCommandDeps deps) {
  // Handlers run after this function has returned, when a reference to `deps` would dangle, so the
  // dependencies move into shared constant storage.
  auto shared = std::make_shared<const ReviewCommandDeps>(std::move(deps));
  std::vector<shell::CommandEntry> out;
  out.push_back(
      meeting_command("get_meeting_speakers", [](shell::Shell&, database::AppState& app, const std::string& id) {
        return build_meeting_speakers_response(pool_of(app), id);
      }));
  out.push_back(
      meeting_command("get_speaker_review_state", [](shell::Shell& sh, database::AppState& app, const std::string& id) {
        return get_speaker_review_state(pool_of(app), config::get_recordings_root(sh.stores()), id);
      }));
  out.push_back(shell::command(
      "create_meeting_speaker", CommandMode::Task, DIARIZATION_COMMAND_AREA,
      [](std::string meeting_id, std::string display_name, ShellRef shell, AppStatePtr app) {
        // The shell is needed just to start this job, so the job does not capture it.
        return on_blocking_pool(shell.get(), [id = std::move(meeting_id), name = std::move(display_name), app] {
          return create_meeting_speaker_inner(pool_of(*app), id, name);
        });
      },
      meeting_id_arg(), Arg<std::string>{"displayName"}, shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "set_segment_speaker", CommandMode::Task, DIARIZATION_COMMAND_AREA,
      [](std::string meeting_id, std::string transcript_id, std::optional<std::int64_t> speaker_id, ShellRef shell,
         AppStatePtr app) {
        // An absent meetingSpeakerId reaches set_segment_speaker as an empty optional and is not
        // turned into an id such as 0.
        return on_blocking_pool(shell.get(), [id = std::move(meeting_id), row = std::move(transcript_id), speaker_id,
                                              app] { return set_segment_speaker(pool_of(*app), id, row, speaker_id); });
      },
      meeting_id_arg(), Arg<std::string>{"transcriptId"}, OptArg<std::int64_t>{"meetingSpeakerId"}, shell::AppParam{},
      app_state()));
  out.push_back(shell::command(
      "commit_meeting_speaker_changes", CommandMode::Task, DIARIZATION_COMMAND_AREA,
      [shared](std::string meeting_id, MeetingSpeakerChangesPayload changes, ShellRef shell,
               AppStatePtr app) -> shell::Task<std::expected<void, util::OrderedJson>> {
        shell::Shell* sh = &shell.get();
        // The failure of this command is a JSON record instead of a text, so the job spells out
        // its result type and is spawned on the runtime directly, where the other commands use
        // on_blocking_pool.
        auto work = [shared, sh, id = std::move(meeting_id), changes = std::move(changes),
                     app]() -> std::expected<void, util::OrderedJson> {
          JobTableReader jobs;
          // The reader stays empty when no job table was supplied. Wrapping an empty function
          // would give a reader that looks usable but throws std::bad_function_call when called.
          // The closure also delays the lookup until the reader is called.
          if (shared->job_table) jobs = [shared, sh] { return shared->job_table(*sh); };
          auto saved = commit_meeting_speaker_changes(pool_of(*app), id, changes, jobs);
          if (!saved) return std::unexpected(to_json(saved.error()));
          // Empty braces build the success value of a void result, not an error.
          return {};
        };
        return sh->runtime().spawn_blocking(std::move(work));
      },
      meeting_id_arg(), Arg<MeetingSpeakerChangesPayload>{"changes"}, shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "apply_meeting_speaker_tags", CommandMode::Task, DIARIZATION_COMMAND_AREA,
      [](std::string meeting_id, std::vector<MeetingSpeakerTagPayload> tags, std::optional<bool> at_start,
         ShellRef shell, AppStatePtr app) {
        // `at_start` stays optional, so the callee can tell an absent flag from false.
        return on_blocking_pool(shell.get(), [id = std::move(meeting_id), tags = std::move(tags), at_start, app] {
          return apply_meeting_speaker_tags(pool_of(*app), id, tags, at_start);
        });
      },
      meeting_id_arg(), Arg<std::vector<MeetingSpeakerTagPayload>>{"tags"}, OptArg<bool>{"recordingStartDiarization"},
      shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "mark_speaker_reviewed", CommandMode::Task, DIARIZATION_COMMAND_AREA,
      [](std::string meeting_id, std::string review_key, ShellRef shell, AppStatePtr app) {
        shell::Shell* sh = &shell.get();
        // The job needs the shell pointer because it looks up the recordings root itself, on the
        // worker.
        return on_blocking_pool(*sh, [id = std::move(meeting_id), key = std::move(review_key), sh, app] {
          return mark_speaker_reviewed(pool_of(*app), config::get_recordings_root(sh->stores()), id, key);
        });
      },
      meeting_id_arg(), Arg<std::string>{"reviewKey"}, shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "get_speaker_group_preview_clip", CommandMode::Task, DIARIZATION_COMMAND_AREA,
      [](std::string meeting_id, std::string cluster_key, ShellRef shell, AppStatePtr app) {
        shell::Shell* sh = &shell.get();
        return on_blocking_pool(*sh, [id = std::move(meeting_id), key = std::move(cluster_key), sh, app] {
          return get_speaker_group_preview_clip(sh->asset_scope(), pool_of(*app),
                                                config::get_recordings_root(sh->stores()), id, key);
        });
      },
      meeting_id_arg(), Arg<std::string>{"clusterKey"}, shell::AppParam{}, app_state()));
  return out;
}

}  // namespace corvane::diarization
