#include "api/commands.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "api/api.h"
#include "api/command_params.h"
#include "api/meeting_folder.h"
#include "database/app_state.h"

namespace corvane::api {
namespace {

using shell::Arg;
using shell::CommandMode;
using shell::OptArg;

template <class T>
util::OrderedJson answer_json(const T& record) {
  return to_json(record);
}

template <class T>
util::OrderedJson answer_json(const std::vector<T>& records) {
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& r : records) list.push_back(to_json(r));
  return list;
}

// The body on the blocking pool, its answer made there too (a long transcript makes a large document), so the
// runtime's threads never wait for the database. `Answer` is the tree (answer_json) or, for a record whose answer
// is megabytes, the text written straight from it (written_json), so that no tree is built only to be written and
// freed. A plain function, not a coroutine: the work is handed straight to spawn_blocking, which owns it from
// there.
template <class Answer = util::OrderedJson, class Work>
shell::Task<util::Result<Answer>> record_on_blocking_pool(shell::Shell& shell, Work work) {
  return shell.runtime().spawn_blocking([work = std::move(work)]() -> util::Result<Answer> {
    auto answer = work();
    if (!answer) return util::fail(answer.error());
    if constexpr (std::is_same_v<Answer, util::JsonText>) {
      return written_json(*answer);
    } else {
      return answer_json(*answer);
    }
  });
}

// A body answering a bare value (a text or null, a number, null for done) on the blocking pool.
template <class Work>
shell::Task<util::Result<util::OrderedJson>> value_on_blocking_pool(shell::Shell& shell, Work work) {
  return shell.runtime().spawn_blocking([work = std::move(work)]() -> util::Result<util::OrderedJson> {
    auto answer = work();
    if (!answer) return util::fail(answer.error());
    using Value = std::remove_cvref_t<decltype(*answer)>;
    if constexpr (std::is_same_v<Value, void>) {
      return util::OrderedJson(nullptr);
    } else if constexpr (std::is_same_v<Value, float>) {
      return util::OrderedJson(util::f32_for_answer(*answer));
    } else {
      return *answer ? util::OrderedJson(**answer) : util::OrderedJson(nullptr);
    }
  });
}

// The four meeting-folder commands: each takes "meetingId" and hands its body the shell and the pool.
template <class Body>
shell::CommandEntry folder_command(std::string name, Body body) {
  return shell::command(
      std::move(name), CommandMode::Task, kArea,
      [body](std::string meeting_id, ShellRef shell, AppStatePtr app) {
        shell::Shell* sh = &shell.get();
        return value_on_blocking_pool(*sh, [body, id = std::move(meeting_id), sh, app] {
          return body(*sh, app->database_manager.pool(), id);
        });
      },
      Arg<std::string>{"meetingId"}, shell::AppParam{}, app_state());
}

void add_folder_commands(std::vector<shell::CommandEntry>& out) {
  out.push_back(folder_command("api_get_meeting_folder_path", get_meeting_folder_path));
  out.push_back(folder_command("api_get_meeting_audio_path", get_meeting_audio_path));
  out.push_back(folder_command("open_meeting_folder", open_meeting_folder));
  out.push_back(folder_command("api_get_meeting_degradation_rate", get_meeting_degradation_rate));
}

}  // namespace

std::vector<shell::CommandEntry> api_commands() {
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "api_get_meetings", CommandMode::Task, kArea,
      [](std::optional<std::string> token, ShellRef shell, AppStatePtr app) {
        return record_on_blocking_pool(shell.get(), [token_given = token.has_value(), app] {
          return get_meetings(app->database_manager.pool(), token_given);
        });
      },
      auth_token(), shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "api_get_meeting", CommandMode::Task, kArea,
      [](std::string meeting_id, std::optional<std::string> token, ShellRef shell, AppStatePtr app) {
        auto read = [id = std::move(meeting_id), token_given = token.has_value(), app] {
          return get_meeting(app->database_manager.pool(), id, token_given);
        };
        return record_on_blocking_pool<util::JsonText>(shell.get(), std::move(read));
      },
      Arg<std::string>{"meetingId"}, auth_token(), shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "api_search_transcripts", CommandMode::Task, kArea,
      [](std::string query, std::optional<std::string> token, ShellRef shell, AppStatePtr app) {
        shell::Shell* sh = &shell.get();
        return record_on_blocking_pool(*sh, [q = std::move(query), token_given = token.has_value(), sh, app] {
          return search_transcripts(app->database_manager.pool(), sh->stores(), q, token_given);
        });
      },
      Arg<std::string>{"query"}, auth_token(), shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "api_get_usage_stats", CommandMode::Task, kArea,
      [](ShellRef shell, AppStatePtr app) {
        return record_on_blocking_pool(shell.get(), [app] { return get_usage_stats(app->database_manager.pool()); });
      },
      shell::AppParam{}, app_state()));
  add_folder_commands(out);
  return out;
}

}  // namespace corvane::api
