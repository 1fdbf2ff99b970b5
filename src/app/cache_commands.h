// The commands that empty the cached model lists of the remote language-model providers: all of them, or the
// one a provider name selects ("openai"/"custom-openai", "claude", "groq", "openrouter"; the local and hosted
// providers keep no list).
#pragma once

#include <functional>
#include <vector>

#include "shell/dispatcher.h"

namespace corvane::app {

// Each provider's cache clear; an unset one has no cache in this build.
struct ModelCacheClearers {
  std::function<void()> openai;
  std::function<void()> anthropic;
  std::function<void()> groq;
  std::function<void()> openrouter;
};

// clear_llm_models_cache, clear_provider_models_cache.
std::vector<shell::CommandEntry> cache_commands(ModelCacheClearers clearers = {});

}  // namespace corvane::app
