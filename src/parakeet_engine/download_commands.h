// The interface's commands for Parakeet model downloads: start one (following it through progress events until it
// ends), cancel it, retry it after a failure, and delete a model folder.
//
//   parakeet_download_model { modelName }   → null; events "parakeet-model-download-progress" while it runs,
//                                              then one "parakeet-model-download-complete" or "...-error"
//   parakeet_cancel_download { modelName }  → null at once; the running download then fails
//   parakeet_retry_download { modelName }   → as download (a running one is cancelled and awaited first)
//   parakeet_delete_corrupted_model { modelName } → "Successfully deleted Parakeet model '{}'"
//
// Every command replies "Parakeet engine not initialized" while the engine slot is empty (and sends no event).
// A failed download replies "Failed to download Parakeet model: {}" and its error event carries the same engine
// message without that prefix. Events that cannot be delivered are logged and change nothing else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "parakeet_engine/model_download.h"
#include "shell/dispatcher.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::parakeet_engine::commands {

inline constexpr std::string_view DOWNLOAD_PROGRESS_EVENT = "parakeet-model-download-progress";
inline constexpr std::string_view DOWNLOAD_COMPLETE_EVENT = "parakeet-model-download-complete";
inline constexpr std::string_view DOWNLOAD_ERROR_EVENT = "parakeet-model-download-error";

// {modelName, progress, downloaded_mb, total_mb, speed_mbps, status}; status "completed" exactly at 100.
util::OrderedJson download_progress_payload(const std::string& model_name, const DetailedDownloadProgress& progress);

// The download steps shared by the download and retry commands.
shell::Task<util::Status> parakeet_download_model(shell::Shell& shell, std::string model_name);
shell::Task<util::Status> parakeet_cancel_download(std::string model_name);
shell::Task<util::Status> parakeet_retry_download(shell::Shell& shell, std::string model_name);
shell::Task<util::Result<std::string>> parakeet_delete_corrupted_model(std::string model_name);

// parakeet_download_model, parakeet_cancel_download, parakeet_retry_download, parakeet_delete_corrupted_model
// (all task mode).
std::vector<shell::CommandEntry> parakeet_download_commands();

}  // namespace corvane::parakeet_engine::commands
