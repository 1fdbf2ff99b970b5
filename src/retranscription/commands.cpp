/*
 * Binds the retranscription start to the command table and turns its outcome into JSON. The table
 * entry unpacks the named arguments into a RetranscriptionRequest, and the coroutine passes that
 * on, awaits the start and returns either the converted answer or the error text unchanged.
 */
#include "retranscription/commands.h"

#include <functional>
#include <optional>
#include <string>

namespace corvane::retranscription {
namespace {

using shell::Arg;
using shell::OptArg;
using ShellRef = std::reference_wrapper<shell::Shell>;
constexpr int kArea = 19;

}  // namespace

// The request is taken by value and so lives in the coroutine's frame, but the shell is a
// reference and must outlive the returned task.
shell::Task<util::Result<util::OrderedJson>> start_retranscription_command(shell::Shell& shell,
                                                                           RetranscriptionRequest request, bool force) {
  auto starting =
      start_retranscription_with_attempt(shell, std::move(request), force, util::DiarizationAttemptKind::Initial);
  auto started = co_await std::move(starting);
  if (!started) co_return std::unexpected(started.error());
  co_return to_json(*started);
}

std::vector<shell::CommandEntry> retranscription_commands() {
  std::vector<shell::CommandEntry> out;
  // Argument names pair with the lambda's parameters by position: "meetingFolderPath" fills
  // folder, "spanStartS" fills span_start_s and AppParam supplies the shell. Reordering one list
  // means reordering the other.
  out.push_back(shell::command(
      "start_retranscription_command", shell::CommandMode::Task, kArea,
      [](std::string meeting_id, std::string folder, std::optional<std::string> language,
         std::optional<std::string> model, std::optional<std::string> provider,
         std::optional<std::string> display_title, bool force, std::optional<double> span_start_s, ShellRef shell) {
        return start_retranscription_command(
            shell.get(),
            RetranscriptionRequest{std::move(meeting_id), std::move(folder), std::move(language), std::move(model),
                                   std::move(provider), std::move(display_title), span_start_s},
            force);
      },
      Arg<std::string>{"meetingId"}, Arg<std::string>{"meetingFolderPath"}, OptArg<std::string>{"language"},
      OptArg<std::string>{"model"}, OptArg<std::string>{"provider"}, OptArg<std::string>{"displayTitle"},
      Arg<bool>{"force"}, OptArg<double>{"spanStartS"}, shell::AppParam{}));
  return out;
}

}  // namespace corvane::retranscription
