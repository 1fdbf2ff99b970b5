// The holder of the one built-in model store (ModelManagerState, shell-managed, registered empty before any
// window), its two initialisations (a background task at start-up, a lazy one on a command's first use), and the
// choices the built-in AI commands make: the recommended model for the machine's memory and the preferred
// downloaded model.
//
// The slot is filled only while it is empty: an initialisation that finds it filled (the start-up task and a lazy
// one overlapping) keeps the store that is there, so a running download is never hidden behind a second store
// that could start a second writer of the same partial file.
//
// Errors: "Failed to get app data dir: {}", "Failed to create ModelManager: {}", "Failed to initialize
// ModelManager: {}" (start-up); "Failed to initialize model manager: {}" and "Model manager not initialized"
// (obtaining the store). Concurrency: the slot's lock is held only to look at or fill the slot; the store's file
// work runs on the runtime's blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/model_manager.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::llm {

struct ModelManagerState {
  shell::AsyncMutex lock;
  std::shared_ptr<ModelManager> manager;  // guarded by `lock`
};

// The machine's total memory in bytes, from sysinfo(2).
std::uint64_t system_total_memory_bytes();
// Whole GiB of `total_memory` (system_total_memory_bytes when empty), fractions dropped.
std::uint64_t get_system_ram_gb(const std::function<std::uint64_t()>& total_memory = {});
// "qwen3.5:4b" above 8 GiB, else "qwen3.5:2b".
std::string recommended_model_for(std::uint64_t ram_gb);
// The available model with the highest preference (qwen3.5:4b, qwen3.5:2b, gemma3:4b, gemma3:1b; the later one in
// the list wins a tie); none when no model is available.
std::optional<std::string> choose_available_summary_model(const std::vector<ModelInfo>& models);

// The download options of a store made without any: the built-in sources and limits (one process-wide value).
const DownloadOptions& default_download_options();

// The options are read when the store is made; they must stay alive until the task ends.
// The lazy initialisation: a store for <app data>/models/summary, initialised, put into the slot when it is still
// empty. Errors: the path resolver's or the store's text; nothing is stored then.
shell::Task<util::Status> init_model_manager(shell::Shell& shell,
                                             const DownloadOptions& options = default_download_options());
// The start-up initialisation, with its own error texts (see above).
shell::Task<util::Status> init_model_manager_at_startup(
    shell::Shell& shell, const DownloadOptions& options = default_download_options());
// Runs init_model_manager_at_startup and logs its outcome; the set-up sequence spawns it and does not wait.
shell::Task<void> run_model_manager_startup(shell::Shell& shell);

// The store for a command: with `lazy`, an empty slot is first filled by init_model_manager.
shell::Task<util::Result<std::shared_ptr<ModelManager>>> obtain_model_manager(
    shell::Shell& shell, bool lazy, const DownloadOptions& options = default_download_options());

}  // namespace corvane::llm
