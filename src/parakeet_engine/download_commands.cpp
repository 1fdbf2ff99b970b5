/*
 * Drives model downloads for the interface through the engine held in `PARAKEET_ENGINE` and
 * reports their course as shell events. The commands first take their own handle from the slot,
 * then work through the engine's `downloads()` object. A download turns engine progress into
 * events and ends with a complete or an error event before it replies. A retry clears the way
 * first, by cancelling, resetting the status and rescanning, and then runs those same download
 * steps. The last function binds the commands to their names and arguments for the dispatcher.
 */
#include "parakeet_engine/download_commands.h"

#include <fmt/format.h>

#include <functional>
#include <memory>

#include "parakeet_engine/commands.h"
#include "util/log.h"

namespace corvane::parakeet_engine::commands {
namespace {

constexpr std::string_view kLogTarget = "corvane::parakeet_engine::download_commands";
using util::OrderedJson;

void emit_or_log(shell::Shell& shell, std::string_view event, const OrderedJson& payload, std::string_view what) {
  if (auto sent = shell.emit(event, payload); !sent) {
    CZ_ERROR("Failed to emit parakeet download {} event: {}", what, sent.error());
  }
}

}  // namespace

OrderedJson download_progress_payload(const std::string& model_name, const DetailedDownloadProgress& progress) {
  OrderedJson payload = OrderedJson::object();
  payload["modelName"] = model_name;
  payload["progress"] = static_cast<int>(progress.percent);
  payload["downloaded_mb"] = progress.downloaded_mb;
  payload["total_mb"] = progress.total_mb;
  payload["speed_mbps"] = progress.speed_mbps;
  // The word follows from the percentage alone: 99 gives "downloading", 100 gives "completed". How
  // the download really ended is told by the separate complete or error event.
  payload["status"] = progress.percent == 100 ? "completed" : "downloading";
  return payload;
}

shell::Task<util::Status> parakeet_download_model(shell::Shell& shell, std::string model_name) {
  // The local handle keeps the engine alive across the wait below, even if the slot is emptied
  // meanwhile.
  auto engine = PARAKEET_ENGINE.get();
  if (!engine) co_return util::fail(std::string(ENGINE_NOT_INITIALIZED));
  shell::Shell* app = &shell;
  // The callback owns a copy of the name but holds only a pointer to the shell, so the shell must
  // outlive the download.
  ProgressCallback on_progress = [app, model_name](DetailedDownloadProgress progress) {
    CZ_INFO("Parakeet download progress for {}: {}% ({:.1} MB / {:.1} MB @ {:.1} MB/s)", model_name,
            static_cast<int>(progress.percent), progress.downloaded_mb, progress.total_mb, progress.speed_mbps);
    emit_or_log(*app, DOWNLOAD_PROGRESS_EVENT, download_progress_payload(model_name, progress), "progress");
  };
  auto done = co_await engine->downloads().download_model(model_name, std::move(on_progress));
  // Both closing events start from this payload; only a failure adds `error`.
  OrderedJson payload = OrderedJson::object();
  payload["modelName"] = model_name;
  if (!done) {
    payload["error"] = done.error();
    emit_or_log(shell, DOWNLOAD_ERROR_EVENT, payload, "error");
    co_return util::fail(fmt::format("Failed to download Parakeet model: {}", done.error()));
  }
  emit_or_log(shell, DOWNLOAD_COMPLETE_EVENT, payload, "complete");
  co_return util::ok();
}

shell::Task<util::Status> parakeet_cancel_download(std::string model_name) {
  auto engine = PARAKEET_ENGINE.get();
  if (!engine) co_return util::fail(std::string(ENGINE_NOT_INITIALIZED));
  // The reply is success whether or not a download was running, as nothing the call may return is
  // looked at.
  co_await engine->downloads().cancel_download(model_name);
  co_return util::ok();
}

shell::Task<util::Status> parakeet_retry_download(shell::Shell& shell, std::string model_name) {
  CZ_INFO("Retrying download for Parakeet model: {}", model_name);
  auto engine = PARAKEET_ENGINE.get();
  if (!engine) co_return util::fail(std::string(ENGINE_NOT_INITIALIZED));
  // A download still running for this model is asked to stop; the new one below waits until it has ended, so
  // the two never write the same files.
  if (engine->downloads().request_cancel(model_name)) {
    CZ_WARN("Retry: Model {} was still in active downloads, removing", model_name);
  }
  // A model the engine has no entry for skips the reset and goes straight on to the scan.
  if (auto entry = co_await engine->model_entry(model_name)) {
    CZ_INFO("Retry: Resetting model {} status from {} to Missing", model_name, status_text(entry->status));
    co_await engine->set_model_status(model_name, status::Missing{});
  }
  // The scan comes after the reset, so the download starts from what the scan leaves behind. Its
  // outcome is not looked at here.
  co_await engine->discover_models();
  // The name is moved only now, since the steps above still need it. The download looks the engine
  // up in the slot again, so a slot emptied during the waits gives the "not initialized" reply.
  co_return co_await parakeet_download_model(shell, std::move(model_name));
}

shell::Task<util::Result<std::string>> parakeet_delete_corrupted_model(std::string model_name) {
  auto engine = PARAKEET_ENGINE.get();
  if (!engine) co_return util::fail(std::string(ENGINE_NOT_INITIALIZED));
  auto deleted = co_await engine->downloads().delete_model(model_name);
  if (!deleted) co_return util::fail(fmt::format("Failed to delete Parakeet model: {}", deleted.error()));
  co_return std::move(*deleted);
}

// The descriptors after each lambda stand in the order of its parameters: `AppParam` for the
// shell, then `Arg` for the name. The lambdas capture nothing and move the name into the command's
// own task.
std::vector<shell::CommandEntry> parakeet_download_commands() {
  using shell::AppParam;
  using shell::Arg;
  using shell::CommandMode;
  using ShellRef = std::reference_wrapper<shell::Shell>;
  constexpr int AREA = 10;
  std::vector<shell::CommandEntry> entries;
  entries.push_back(shell::command(
      "parakeet_download_model", CommandMode::Task, AREA,
      [](ShellRef sh, std::string name) { return parakeet_download_model(sh.get(), std::move(name)); }, AppParam{},
      Arg<std::string>{"modelName"}));
  // Cancelling takes no shell because it sends no event itself.
  entries.push_back(shell::command(
      "parakeet_cancel_download", CommandMode::Task, AREA,
      [](std::string name) { return parakeet_cancel_download(std::move(name)); }, Arg<std::string>{"modelName"}));
  entries.push_back(shell::command(
      "parakeet_retry_download", CommandMode::Task, AREA,
      [](ShellRef sh, std::string name) { return parakeet_retry_download(sh.get(), std::move(name)); }, AppParam{},
      Arg<std::string>{"modelName"}));
  entries.push_back(shell::command(
      "parakeet_delete_corrupted_model", CommandMode::Task, AREA,
      [](std::string name) { return parakeet_delete_corrupted_model(std::move(name)); },
      Arg<std::string>{"modelName"}));
  return entries;
}

}  // namespace corvane::parakeet_engine::commands
