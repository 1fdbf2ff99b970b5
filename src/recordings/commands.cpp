/*
 * Builds the table entries through which the interface reaches the retention and transfer code.
 * The two retention config handlers work on the preferences store directly in the task, while the
 * others, which touch the database or the disk, hand their work to the runtime's blocking pool and
 * answer with that job's result. The handlers hold no state of their own and take the shell's
 * stores and the shared database state as parameters.
 */
#include "recordings/commands.h"

#include <memory>
#include <optional>
#include <string>

#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "recordings/retention_preview.h"
#include "recordings/retention_settings.h"
#include "recordings/retention_sweep.h"
#include "recordings/transfer_commands.h"
#include "util/time_format.h"

namespace corvane::recordings {
namespace {

using shell::Arg;
using shell::CommandMode;
using shell::OptArg;
using AppStatePtr = std::shared_ptr<database::AppState>;
using ShellRef = std::reference_wrapper<shell::Shell>;

constexpr int kArea = 21;

}  // namespace

// In each entry the descriptors after the handler stand in the same order as the handler's
// parameters, so the two must be changed together.
std::vector<shell::CommandEntry> commands() {
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "get_retention_config", CommandMode::Task, kArea,
      [](ShellRef shell) { return retention_config_json(config::load_recording_preferences(shell.get().stores())); },
      shell::AppParam{}));
  out.push_back(shell::command(
      "set_retention_config", CommandMode::Task, kArea,
      [](std::optional<std::uint32_t> days, util::OrderedJson mode, ShellRef shell) -> util::Result<util::Json> {
        // The mode arrives as raw JSON and is parsed here, so an unknown value is answered with an
        // invalid-argument text naming "mode", and nothing is stored.
        auto chosen = config::parse_retention_mode(mode);
        if (!chosen) return util::fail(shell::invalid_args_message("mode", "set_retention_config", chosen.error()));
        return set_retention_config(shell.get().stores(), days, *chosen);
      },
      OptArg<std::uint32_t>{"days"}, Arg<util::OrderedJson>{"mode"}, shell::AppParam{}));
  out.push_back(shell::command(
      "compute_retention_preview_command", CommandMode::Task, kArea,
      [](ShellRef shell, AppStatePtr app) {
        // The blocking job may outlast this handler, so it captures a plain pointer to the shell,
        // which must outlive the job, and its own shared pointer to the database state, which
        // keeps that state alive until the job ends.
        shell::Shell* sh = &shell.get();
        return sh->runtime().spawn_blocking([sh, app] {
          // The time is read when the job runs, not when it is queued, so a wait for a pool thread
          // does not make the preview stale.
          return compute_retention_preview(sh->stores(), app->database_manager.pool(), util::now_utc());
        });
      },
      shell::AppParam{}, shell::StateParam<database::AppState>{"state"}));
  out.push_back(shell::command(
      "confirm_retention_sweep", CommandMode::Task, kArea,
      [](bool confirm, std::string setting_key, ShellRef shell, AppStatePtr app) {
        shell::Shell* sh = &shell.get();
        return sh->runtime().spawn_blocking(
            [confirm, key = std::move(setting_key), sh, app]() -> util::Result<util::Json> {
              // The flag and the key go on as received; this handler does not test them, so a
              // false "confirm" reaches the sweep function too.
              auto counts = confirm_retention_sweep(sh->stores(), app->database_manager.pool(), confirm, key,
                                                    util::now_utc());
              if (!counts) return util::fail(counts.error());
              return retention_sweep_counts_json(*counts);
            });
      },
      Arg<bool>{"confirm"}, Arg<std::string>{"settingKey"}, shell::AppParam{},
      shell::StateParam<database::AppState>{"state"}));
  out.push_back(shell::command(
      "transfer_recordings", CommandMode::Task, kArea,
      [](std::string mode, std::string destination, std::optional<bool> overwrite, ShellRef shell, AppStatePtr app) {
        shell::Shell* sh = &shell.get();
        return sh->runtime().spawn_blocking(
            [sh, app, mode = std::move(mode), destination = std::move(destination), overwrite] {
              // An absent "overwrite" reaches the transfer as false.
              return transfer_recordings_command(*sh, app->database_manager.pool(), mode, destination,
                                                 overwrite.value_or(false));
            });
      },
      Arg<std::string>{"mode"}, Arg<std::string>{"destination"}, OptArg<bool>{"overwrite"}, shell::AppParam{},
      shell::StateParam<database::AppState>{"state"}));
  out.push_back(shell::command(
      "get_recordings_location_info", CommandMode::Task, kArea,
      [](ShellRef shell) {
        shell::Shell* sh = &shell.get();
        return sh->runtime().spawn_blocking(
            [sh]() -> util::Result<util::Json> { return recordings_location_info(sh->stores()); });
      },
      shell::AppParam{}));
  return out;
}

}  // namespace corvane::recordings
