// Built-in generation: one summary written by a built-in model through the llama-helper program. It resolves the
// model (catalogue and file, the file path cached per model name), formats the prompt with the model's template,
// finds or creates the one SidecarManager of the process (SIDECAR_MANAGER), makes sure its helper runs this
// model, sends one "generate" line and reads the reply. The protocol, one compact JSON object per line:
//
//   → {"type":"generate","prompt":…,"max_tokens":4096,"context_size":…,"model_path":…,"temperature":…,"top_k":…,
//      "top_p":…,"presence_penalty":…,"repeat_penalty":…,"penalty_last_n":…,"stop_tokens":[…]}
//   ← {"type":"response","text":…,"error":null}   or   {"type":"error","message":…}
//   → {"type":"ping"}  ← {"type":"pong"}        → {"type":"shutdown"}
//
// Errors are texts, the outermost reason: "Generation cancelled before starting", "Unknown model: {}", "Model file
// not found: {}. Please download the model '{}' first.", "Unknown template: {}", the manager's start and pipe
// texts, "Request timed out after 900s", "Generation cancelled by user" (the helper was killed), "Generation
// cancelled" (a reply came but the token was cancelled), "Failed to parse response: {}", "Sidecar error: {}",
// "Generation failed: {}".
//
// Concurrency: generate_with_builtin is a task on the runtime; its blocking steps run on the blocking pool. The
// slot's lock is held only to look up, create or take out the manager; a generation keeps its own reference, so a
// stop function taking the manager out does not disturb it. The stop functions may be called from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "llm/models.h"
#include "llm/sidecar.h"
#include "shell/runtime.h"
#include "shell/task_handle.h"
#include "util/result.h"

namespace corvane::llm {

inline constexpr std::int32_t MAX_TOKENS = 4096;
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{900'000};

// The process-wide slot of the one manager: empty until the first generation, emptied by the stop functions.
struct SidecarSlot {
  std::mutex mutex;
  std::shared_ptr<SidecarManager> manager;  // guarded by `mutex`
};
SidecarSlot& sidecar_manager_slot();

// What a generation may be given besides its arguments; tests shorten the limits.
struct GenerationOptions {
  std::chrono::milliseconds request_timeout = REQUEST_TIMEOUT;
  SidecarTimings timings;  // for a manager this generation creates
};

// The references must stay alive until the task ends (the caller's locals).
shell::Task<util::Result<std::string>> generate_with_builtin(const std::filesystem::path& app_data_dir,
                                                             const std::string& model_name,
                                                             const std::string& system_prompt,
                                                             const std::string& user_prompt,
                                                             const std::optional<shell::CancelToken>& token,
                                                             const GenerationOptions& options = {});

// The model's file, from the cache when it still exists there, else from the catalogue (then cached).
util::Result<std::filesystem::path> get_cached_model_path(const std::filesystem::path& app_data_dir,
                                                          const std::string& model_name);

// The sampling values the helper is sent: out-of-range and non-finite ones replaced by their neutral values.
SamplingParams normalize_sampling(const SamplingParams& sampling);
// The "generate" line (compact JSON, no line end).
std::string build_generate_request(const std::string& prompt, const ModelDef& model, const SamplingParams& sampling,
                                   const std::filesystem::path& model_path);
// The generated text of a reply line, or its error text (the helper's own texts pass the path redaction).
util::Result<std::string> read_generate_reply(std::string_view line);

// Takes the manager out of the slot and leaves its graceful stop (the requests in flight finish first) to a
// detached task on the runtime's blocking pool, which stops waiting once the runtime shuts down. Nothing when the
// slot is empty.
void shutdown_sidecar_gracefully(shell::Runtime& runtime,
                                 std::function<void(std::chrono::milliseconds)> sleep = {});
// Takes the manager out of the slot and stops its helper before returning: killed at once while it generates,
// else asked to stop and killed after 3 s. Nothing when the slot is empty.
void force_shutdown_sidecar();

// Installs generate_with_builtin and the catalogue's context sizes as the summary pipeline's local-model hooks
// (the other hooks are kept).
void install_builtin_generation_hooks();

}  // namespace corvane::llm
