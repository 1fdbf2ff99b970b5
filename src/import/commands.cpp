/*
 * Builds the table entries through which the interface validates a recording, picks one in a
 * dialog and starts an import. A table lambda receives the arguments and returns the task of the
 * matching body. Both validating bodies end in the same blocking-pool step, the dialog one after
 * first waiting on a channel for the chosen path. Starting an import hands the request on and
 * turns the answer into JSON.
 */
#include "import/commands.h"

#include <optional>
#include <string>

#include "import/import_start.h"
#include "import/source_check.h"
#include "shell/channel_ends.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::import {
namespace {

namespace fs = std::filesystem;
using shell::Arg;
using ShellRef = std::reference_wrapper<shell::Shell>;
using util::OrderedJson;

constexpr std::string_view kLogTarget = "corvane::import::commands";
constexpr int kArea = 20;

// The closure owns the path, so the worker thread reads nothing from this coroutine's frame. A
// failed check comes back with its error text unchanged.
shell::Task<util::Result<OrderedJson>> describe(shell::Runtime& runtime, fs::path path) {
  auto work = [path = std::move(path)]() -> util::Result<OrderedJson> {
    auto info = validate_audio_file(path);
    if (!info) return std::unexpected(info.error());
    return to_json(*info);
  };
  co_return co_await runtime.spawn_blocking(std::move(work));
}

}  // namespace

shell::Task<util::Result<OrderedJson>> validate_audio_file_command(shell::Runtime& runtime, fs::path path) {
  CZ_INFO("Validating audio file: {}", util::redact_path(path));
  co_return co_await describe(runtime, std::move(path));
}

shell::Task<util::Result<OrderedJson>> select_and_validate_audio_command(shell::Runtime& runtime, FilePicker pick) {
  CZ_INFO("Opening file dialog for audio import");
  shell::FileDialogOptions options;
  options.title = "Import a recording";
  shell::FileFilter filter{"Audio Files", {}};
  for (auto ext : SUPPORTED_EXTENSIONS) filter.extensions.emplace_back(ext);
  options.filters.push_back(std::move(filter));

  auto [sender, receiver] = shell::make_channel<std::optional<fs::path>>();
  shell::PathAnswer answer = [sender](std::optional<fs::path> picked) { sender.send(std::move(picked)); };
  // Drops this frame's sender so that the callback holds the last one. If it stayed, an answer
  // destroyed uncalled would leave the channel open and the receive below would wait for ever.
  sender.reset();
  pick(options, std::move(answer));
  auto received = co_await receiver.receive();
  // The answer was dropped uncalled (the shell went away): its sender closed the channel.
  if (!received) co_return util::fail("File dialog task failed: the dialog closed without an answer");
  // Two layers of optional: the outer is empty when the channel closed, the inner when the user
  // chose nothing. The second is a normal result, so it answers null instead of an error.
  if (!*received) {
    CZ_INFO("User cancelled file selection");
    co_return OrderedJson(nullptr);
  }
  const fs::path chosen = std::move(**received);
  CZ_INFO("User selected: {}", util::redact_path(chosen));
  auto described = co_await describe(runtime, chosen);
  if (!described) CZ_ERROR("Validation failed: {}", util::redact_paths_in_text(described.error()));
  co_return described;
}

shell::Task<util::Result<OrderedJson>> start_import_audio_command(shell::Shell& shell, ImportRequest request) {
  auto starting = start_import_audio_with_attempt(shell, std::move(request), jobs::JobOrigin::Desktop,
                                                 util::DiarizationAttemptKind::Initial);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
  co_return to_json(*started);
}

std::vector<shell::CommandEntry> import_commands() {
  std::vector<shell::CommandEntry> out;
  // Names bind to the lambda's parameters by position. Several neighbours share a type, so
  // swapping sourcePath with title, or model with provider, would still compile and fill the wrong
  // field.
  out.push_back(shell::command(
      "start_import_audio_command", shell::CommandMode::Task, kArea,
      [](std::string source_path, std::string title, std::optional<std::string> language,
         std::optional<std::string> model, std::optional<std::string> provider, ShellRef shell) {
        return start_import_audio_command(
            shell.get(), ImportRequest{std::move(source_path), std::move(title), std::move(language),
                                       std::move(model), std::move(provider)});
      },
      Arg<std::string>{"sourcePath"}, Arg<std::string>{"title"}, shell::OptArg<std::string>{"language"},
      shell::OptArg<std::string>{"model"}, shell::OptArg<std::string>{"provider"}, shell::AppParam{}));
  out.push_back(shell::command(
      "validate_audio_file_command", shell::CommandMode::Task, kArea,
      [](std::string path, ShellRef shell) {
        return validate_audio_file_command(shell.get().runtime(), fs::path(path));
      },
      Arg<std::string>{"path"}, shell::AppParam{}));
  out.push_back(shell::command(
      "select_and_validate_audio_command", shell::CommandMode::Task, kArea,
      [](ShellRef shell) {
        // The parameter ends with this lambda, while the picker may run later inside the task, so
        // a plain pointer is captured by value. The shell has to outlive the task.
        shell::Shell* sh = &shell.get();
        return select_and_validate_audio_command(
            sh->runtime(), [sh](const shell::FileDialogOptions& options, shell::PathAnswer answer) {
              sh->pick_file(options, std::move(answer));
            });
      },
      shell::AppParam{}));
  return out;
}

}  // namespace corvane::import
