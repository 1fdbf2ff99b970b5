// What the local language-model areas give the summary pipeline, as hooks they install at start-up (the summary
// area sits below them and cannot call up): the built-in generation and a built-in model's context size (the
// local engine), and an Ollama model's context length (the provider catalogues). An absent hook answers as a
// model that is not there. Installing and reading are guarded by a lock; the hooks themselves must be callable
// from any thread. Tests install fakes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "shell/runtime.h"
#include "shell/task_handle.h"
#include "util/result.h"

namespace corvane::summary {

struct LocalModelHooks {
  // Generates with the built-in model (app-data folder, model, system prompt, user prompt, token); the error is
  // the engine's reason ("Generation cancelled by user", a model not in the catalogue, ...).
  // References, which the caller keeps alive until the task ends (shell/runtime.h's coroutine-temporary rule).
  std::function<shell::Task<util::Result<std::string>>(
      const std::filesystem::path&, const std::string&, const std::string&, const std::string&,
      const std::optional<shell::CancelToken>&)>
      generate_with_builtin;
  // The built-in catalogue's context size of a model; none when the name is not in the catalogue.
  std::function<std::optional<std::uint32_t>(const std::string& model)> builtin_context_size;
  // An Ollama model's context length (model, endpoint or none for the default), or the error text.
  std::function<util::Result<std::uint32_t>(const std::string& model, const std::optional<std::string>& endpoint)>
      ollama_context_length;
};

inline constexpr std::string_view BUILTIN_UNAVAILABLE = "Built-in generation is not available";

void install_local_model_hooks(LocalModelHooks hooks);
LocalModelHooks local_model_hooks();

}  // namespace corvane::summary
