/*
 * Builds the table entries for the commands on transcript settings, model settings and API keys.
 * An entry pairs a lambda with argument descriptors that match its parameters by position. When a
 * command is called, the lambda gathers its decoded arguments into a closure and returns what the
 * blocking pool gives for it, so the database and store work runs on a pool thread, possibly after
 * the lambda has ended. The closure therefore owns its texts and holds the application state
 * itself, while the shell is at most a raw pointer.
 */
#include "api/settings_commands.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/command_params.h"
#include "database/app_state.h"

namespace corvane::api {
namespace {

using shell::Arg;
using shell::CommandMode;
using shell::OptArg;

// The body on the blocking pool, so the runtime's threads never wait for the database or the store file. A plain
// function, not a coroutine: the work is handed straight to spawn_blocking, which owns it from there.
template <class Work>
auto run_on_blocking_pool(shell::Shell& shell, Work work) {
  return shell.runtime().spawn_blocking(std::move(work));
}

// Keeps three outcomes apart: a failed read passes its error on, a successful read with nothing
// stored answers JSON null, and a stored config is converted. The first star in **read opens the
// result, the second the optional.
util::Result<util::OrderedJson> model_config_answer(util::Result<std::optional<ModelConfig>> read) {
  if (!read) return util::fail(read.error());
  return *read ? to_json(**read) : util::OrderedJson(nullptr);
}

}  // namespace

std::vector<shell::CommandEntry> settings_commands(SettingsCommandDeps deps) {
  std::vector<shell::CommandEntry> out;
  // Descriptors follow the lambda's parameters one for one: the unnamed OptText takes
  // auth_token(), ShellRef takes AppParam and AppStatePtr takes app_state(). A parameter added to
  // one list needs its partner at the same place in the other.
  out.push_back(shell::command(
      "api_save_transcript_config", CommandMode::Task, kArea,
      [](std::string provider, std::string model, OptText api_key, OptText base_url,
         std::optional<std::uint32_t> sample_rate, std::optional<bool> interim, OptText, ShellRef shell,
         AppStatePtr app) {
        // The pool runs the body through this pointer, so the shell has to outlive work that is
        // still queued.
        shell::Shell* sh = &shell.get();
        // Filled by position; provider and model are both strings, so swapping them would still
        // compile.
        TranscriptConfigSave save{std::move(provider), std::move(model), std::move(api_key),
                                  std::move(base_url), sample_rate,      interim};
        return run_on_blocking_pool(*sh, [save = std::move(save), sh, app] {
          return save_transcript_config(app->database_manager.pool(), sh->stores(), save);
        });
      },
      Arg<std::string>{"provider"}, Arg<std::string>{"model"}, OptArg<std::string>{"apiKey"},
      OptArg<std::string>{"baseUrl"}, OptArg<std::uint32_t>{"sampleRate"}, OptArg<bool>{"emitInterimResults"},
      auth_token(), shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "api_get_transcript_config", CommandMode::Task, kArea,
      [](OptText, ShellRef shell, AppStatePtr app) {
        shell::Shell* sh = &shell.get();
        return run_on_blocking_pool(*sh,
                                [sh, app] { return get_transcript_config(app->database_manager.pool(), sh->stores()); });
      },
      auth_token(), shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "api_get_transcript_api_key", CommandMode::Task, kArea,
      [](std::string provider, OptText, ShellRef shell, AppStatePtr app) {
        shell::Shell* sh = &shell.get();
        // The parameter ends with the lambda, so the text moves into the closure.
        return run_on_blocking_pool(*sh, [provider = std::move(provider), sh, app] {
          return get_transcript_api_key(app->database_manager.pool(), sh->stores(), provider);
        });
      },
      Arg<std::string>{"provider"}, auth_token(), shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "api_save_model_config", CommandMode::Task, kArea,
      [handover = std::move(deps.helper_handover)](std::string provider, std::string model, std::string whisper_model,
                                                   OptText api_key, OptText endpoint, OptText, ShellRef shell,
                                                   AppStatePtr app) {
        ModelConfigSave save{std::move(provider), std::move(model), std::move(whisper_model), std::move(api_key),
                             std::move(endpoint)};
        shell::Shell* sh = &shell.get();
        HelperHandover after_save;
        // Wrapped only when set: a lambda around an empty std::function would make after_save look
        // present, and calling it would throw std::bad_function_call. The handover is copied for
        // each call, so the entry keeps its own for the next save.
        if (handover) after_save = [handover, sh] { handover(*sh); };
        return run_on_blocking_pool(*sh, [save = std::move(save), after_save = std::move(after_save), app] {
          return save_model_config(app->database_manager.pool(), save, after_save);
        });
      },
      Arg<std::string>{"provider"}, Arg<std::string>{"model"}, Arg<std::string>{"whisperModel"},
      OptArg<std::string>{"apiKey"}, OptArg<std::string>{"ollamaEndpoint"}, auth_token(), shell::AppParam{},
      app_state()));
  out.push_back(shell::command(
      "api_get_model_config", CommandMode::Task, kArea,
      [](OptText, ShellRef shell, AppStatePtr app) {
        // The shell is used here just to reach the pool; the closure keeps no pointer to it
        // because the read needs the database alone.
        return run_on_blocking_pool(shell.get(),
                                [app] { return model_config_answer(get_model_config(app->database_manager.pool())); });
      },
      auth_token(), shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "api_get_api_key", CommandMode::Task, kArea,
      [](std::string provider, OptText, ShellRef shell, AppStatePtr app) {
        return run_on_blocking_pool(shell.get(), [provider = std::move(provider), app] {
          return get_api_key(app->database_manager.pool(), provider);
        });
      },
      Arg<std::string>{"provider"}, auth_token(), shell::AppParam{}, app_state()));
  out.push_back(shell::command(
      "api_delete_api_key", CommandMode::Task, kArea,
      [](std::string provider, OptText, ShellRef shell, AppStatePtr app) {
        return run_on_blocking_pool(shell.get(), [provider = std::move(provider), app] {
          return delete_api_key(app->database_manager.pool(), provider);
        });
      },
      Arg<std::string>{"provider"}, auth_token(), shell::AppParam{}, app_state()));
  return out;
}

}  // namespace corvane::api
