#include "api/connection_commands.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "api/api_response.h"
#include "api/command_params.h"
#include "api/external_links.h"
#include "database/app_state.h"
#include "shell/blocking_work.h"

namespace corvane::api {
namespace {

using shell::Arg;
using shell::CommandMode;
using shell::OptArg;
using Answer = shell::Task<util::Result<util::OrderedJson>>;

// A body answering a record, a JSON value, a bare text or nothing (null), run on the blocking pool.
template <class Work>
Answer on_pool(shell::Shell& shell, Work work) {
  auto body = [work = std::move(work)]() -> util::Result<util::OrderedJson> {
    auto answer = work();
    if (!answer) return util::fail(answer.error());
    using Value = typename std::remove_cvref_t<decltype(answer)>::value_type;
    if constexpr (std::is_void_v<Value>) {
      return util::OrderedJson(nullptr);
    } else if constexpr (std::is_same_v<Value, util::OrderedJson>) {
      return std::move(*answer);
    } else if constexpr (std::is_same_v<Value, std::string>) {
      return util::OrderedJson(std::move(*answer));
    } else {
      return to_json(*answer);
    }
  };
  return shell::on_blocking_pool<util::OrderedJson>(
      shell, std::function<util::Result<util::OrderedJson>()>(std::move(body)));
}

void add_custom_endpoint_commands(std::vector<shell::CommandEntry>& out, const net::HttpLimits& limits) {
  out.push_back(shell::command(
      "api_save_custom_openai_config", CommandMode::Task, kArea,
      [](SaveCustomOpenAIConfigRequest request, ShellRef shell, AppStatePtr app) {
        return on_pool(shell.get(), [request = std::move(request), app] {
          return util::Result<util::OrderedJson>(save_custom_openai_config(app->database_manager.pool(), request));
        });
      },
      Arg<SaveCustomOpenAIConfigRequest>{"request"}, shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "api_get_custom_openai_config", CommandMode::Task, kArea,
      [](ShellRef shell, AppStatePtr app) {
        return on_pool(shell.get(), [app] {
          return util::Result<util::OrderedJson>(get_custom_openai_config(app->database_manager.pool()));
        });
      },
      shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "api_test_custom_openai_connection", CommandMode::Task, kArea,
      [limits](TestCustomOpenAIConnectionRequest request, ShellRef shell) {
        return on_pool(shell.get(), [request = std::move(request), limits] {
          return util::Result<ApiResponse>(ApiResponse::ok(to_json(test_custom_openai_connection(request, limits))));
        });
      },
      Arg<TestCustomOpenAIConnectionRequest>{"request"}, shell::AppParam{}));
}

void add_backend_commands(std::vector<shell::CommandEntry>& out, const BackendTarget& backend) {
  out.push_back(shell::command(
      "api_get_profile", CommandMode::Task, kArea,
      [backend](std::string email, OptText token, ShellRef shell) {
        return on_pool(shell.get(), [backend, email = std::move(email), token = std::move(token)] {
          return get_profile(backend, ProfileRequest{email}, token);
        });
      },
      Arg<std::string>{"email"}, auth_token(), shell::AppParam{}));
  out.push_back(shell::command(
      "api_save_profile", CommandMode::Task, kArea,
      [backend](std::string email, OptText token, ShellRef shell) {
        return on_pool(shell.get(), [backend, email = std::move(email), token = std::move(token)] {
          return save_profile(backend, SaveProfileRequest{email}, token);
        });
      },
      Arg<std::string>{"email"}, auth_token(), shell::AppParam{}));
  out.push_back(shell::command(
      "api_update_profile", CommandMode::Task, kArea,
      [backend](std::string email, std::string company, std::string position, OptText token, ShellRef shell) {
        UpdateProfileRequest request{std::move(email), std::move(company), std::move(position)};
        return on_pool(shell.get(), [backend, request = std::move(request), token = std::move(token)] {
          return update_profile(backend, request, token);
        });
      },
      Arg<std::string>{"email"}, Arg<std::string>{"company"}, Arg<std::string>{"position"}, auth_token(),
      shell::AppParam{}));
  out.push_back(shell::command(
      "test_backend_connection", CommandMode::Task, kArea,
      [backend](OptText token, ShellRef shell) {
        return on_pool(shell.get(),
                       [backend, token = std::move(token)] { return test_backend_connection(backend, token); });
      },
      auth_token(), shell::AppParam{}));
  out.push_back(shell::command(
      "debug_backend_connection", CommandMode::Task, kArea,
      [backend](ShellRef shell) {
        return on_pool(shell.get(), [backend] { return debug_backend_connection(backend); });
      },
      shell::AppParam{}));
}

}  // namespace

std::vector<shell::CommandEntry> connection_commands(ConnectionCommandDeps deps) {
  std::vector<shell::CommandEntry> out;
  add_custom_endpoint_commands(out, deps.connection_test);
  add_backend_commands(out, deps.backend);
  out.push_back(shell::command(
      "open_external_url", CommandMode::Task, kArea,
      [](std::string url, ShellRef shell) {
        shell::Shell* sh = &shell.get();
        return on_pool(*sh, [sh, url = std::move(url)] {
          // The opener's own exceptions are its failure, reported like any error it answers.
          return open_external_url(url, [sh](std::string_view href) -> util::Status {
            try {
              return sh->open_url(href);
            } catch (...) {
              return util::fail(shell::exception_text(std::current_exception()));
            }
          });
        });
      },
      Arg<std::string>{"url"}, shell::AppParam{}));
  return out;
}

}  // namespace corvane::api
