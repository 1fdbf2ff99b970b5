// The interface's commands of the language-model provider catalogues (subsystem 16), each a task:
//   get_openai_models, get_anthropic_models, get_groq_models, get_openrouter_models (`apiKey`, optional): the
//     provider's list of models as records with snake_case keys, from its 72-hour cache or the provider;
//   get_ollama_models (`endpoint`, optional): the models of an Ollama server;
//   pull_ollama_model, delete_ollama_model (`modelName`, `endpoint` optional): null once the pull or delete ended;
//   get_ollama_model_context (`modelName`, `endpoint` optional): the model's context window in tokens, 4000 when
//     it cannot be learnt (it never fails).
// The remote lists and the Ollama calls run on the runtime's blocking pool. Failures answer the unit's text.
//
// `install_summary_context_hook` gives the summary pipeline the Ollama context size through its own metadata
// cache (separate from the command's).
#pragma once

#include <vector>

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
};

std::vector<shell::CommandEntry> llm_commands(LlmCommandDeps deps = {});

// Installs the summary pipeline's `ollama_context_length` hook (keeping its other hooks).
void install_summary_context_hook();

}  // namespace corvane::llm
