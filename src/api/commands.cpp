#include "api/commands.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/api.h"
#include "database/app_state.h"

namespace corvane::api {
namespace {

using shell::Arg;
using shell::CommandMode;
using shell::OptArg;
using AppStatePtr = std::shared_ptr<database::AppState>;
using ShellRef = std::reference_wrapper<shell::Shell>;

constexpr int kArea = 12;

shell::StateParam<database::AppState> app_state() { return {"state"}; }
OptArg<std::string> auth_token() { return {"authToken"}; }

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

// The body on the blocking pool, its answer built there too (a long transcript makes a large document), so the
// runtime's threads never wait for the database. A plain function, not a coroutine: the work is handed straight
// to spawn_blocking, which owns it from there.
template <class Work>
shell::Task<util::Result<util::OrderedJson>> on_blocking_pool(shell::Shell& shell, Work work) {
  return shell.runtime().spawn_blocking([work = std::move(work)]() -> util::Result<util::OrderedJson> {
    auto answer = work();
    if (!answer) return util::fail(answer.error());
    return answer_json(*answer);
  });
}

}  // namespace

std::vector<shell::CommandEntry> api_commands() {
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "api_get_meetings", CommandMode::Task, kArea,
      [](std::optional<std::string> token, ShellRef shell, AppStatePtr app) {
        return on_blocking_pool(shell.get(), [token_given = token.has_value(), app] {
          return get_meetings(app->database_manager.pool(), token_given);
        });
      },
      auth_token(), shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "api_get_meeting", CommandMode::Task, kArea,
      [](std::string meeting_id, std::optional<std::string> token, ShellRef shell, AppStatePtr app) {
        return on_blocking_pool(shell.get(), [id = std::move(meeting_id), token_given = token.has_value(), app] {
          return get_meeting(app->database_manager.pool(), id, token_given);
        });
      },
      Arg<std::string>{"meetingId"}, auth_token(), shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "api_search_transcripts", CommandMode::Task, kArea,
      [](std::string query, std::optional<std::string> token, ShellRef shell, AppStatePtr app) {
        shell::Shell* sh = &shell.get();
        return on_blocking_pool(*sh, [q = std::move(query), token_given = token.has_value(), sh, app] {
          return search_transcripts(app->database_manager.pool(), sh->stores(), q, token_given);
        });
      },
      Arg<std::string>{"query"}, auth_token(), shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "api_get_usage_stats", CommandMode::Task, kArea,
      [](ShellRef shell, AppStatePtr app) {
        return on_blocking_pool(shell.get(), [app] { return get_usage_stats(app->database_manager.pool()); });
      },
      shell::AppParam{}, app_state()));
  return out;
}

}  // namespace corvane::api
