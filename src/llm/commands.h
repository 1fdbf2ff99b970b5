// The interface's commands of the language-model provider catalogues (subsystem 16), each a task:
//   get_openai_models, get_anthropic_models, get_groq_models, get_openrouter_models (`apiKey`, optional): the
//     provider's list of models as records with snake_case keys, from its 72-hour cache or the provider;
//   get_ollama_models (`endpoint`, optional): the models of an Ollama server;
//   pull_ollama_model, delete_ollama_model (`modelName`, `endpoint` optional): null once the pull or delete ended;
//   get_ollama_model_context (`modelName`, `endpoint` optional): the model's context window in tokens, 4000 when
//     it cannot be learnt (it never fails).
// and the eight built-in AI commands (subsystem 17, builtin_ai.h holds the store they share):
//   builtin_ai_get_recommended_model: "qwen3.5:4b" above 8 GiB of memory, else "qwen3.5:2b";
//   builtin_ai_get_available_summary_model: the preferred downloaded model after a scan, or null;
//   builtin_ai_is_model_ready (`modelName`, `refresh` optional): whether the model reads available;
//   builtin_ai_list_models, builtin_ai_get_model_info (`modelName`): the store's records (null for an unknown one);
//   builtin_ai_download_model (`modelName`): null once downloaded, with "builtin-ai-download-progress" events and
//     one "builtin-ai-download-error" {error, model} on failure;
//   builtin_ai_cancel_download, builtin_ai_delete_model (`modelName`): null; they use only a store that exists.
// The remote lists, the Ollama calls and the store's file work run on the runtime's blocking pool. Failures
// answer the unit's text.
//
// `install_summary_context_hook` gives the summary pipeline the Ollama context size through its own metadata
// cache (separate from the command's).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "llm/model_manager.h"
#include "llm/ollama_metadata.h"
#include "llm/ollama_models.h"
#include "llm/ollama_pull.h"
#include "shell/dispatcher.h"

namespace corvane::llm {

struct LlmCommandDeps {
  ollama::ListOptions list;  // the Ollama list's limits, pauses and program run
  ollama::PullOptions pull;
  // The context command's cache; the process's `command_metadata_cache()` when null.
  ollama::ModelMetadataCache* metadata_cache = nullptr;
  // The built-in models: the machine's memory in bytes (sysinfo(2) when empty), and the options of a store a
  // command creates.
  std::function<std::uint64_t()> total_memory;
  DownloadOptions builtin_downloads;
};

std::vector<shell::CommandEntry> llm_commands(LlmCommandDeps deps = {});

// Installs the summary pipeline's `ollama_context_length` hook (keeping its other hooks).
void install_summary_context_hook();

}  // namespace corvane::llm
