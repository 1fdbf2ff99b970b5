/*
 * Builds the two commands that empty cached model lists: one runs the four clear functions in
 * turn, the other picks one by provider name. Both handlers hold the same shared copy of the
 * functions, so it lives as long as either entry.
 */
#include "app/cache_commands.h"

#include <memory>
#include <string>

#include "util/log.h"

namespace corvane::app {
namespace {

constexpr std::string_view kLogTarget = "corvane::app::cache_commands";

// Calling an empty std::function throws, so a clearer left unset is skipped here.
void run(const std::function<void()>& clear) {
  if (clear) clear();
}

}  // namespace

std::vector<shell::CommandEntry> cache_commands(ModelCacheClearers clearers) {
  auto shared = std::make_shared<ModelCacheClearers>(std::move(clearers));
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command("clear_llm_models_cache", shell::CommandMode::Immediate, 1, [shared]() {
    run(shared->openai);
    run(shared->anthropic);
    run(shared->groq);
    run(shared->openrouter);
    CZ_INFO("All LLM model caches cleared");
  }));
  out.push_back(shell::command(
      "clear_provider_models_cache", shell::CommandMode::Immediate, 1,
      [shared](std::string provider) {
        // Points into the shared clearers, so no function is copied; the branches that leave it
        // null return before the dereference below.
        const std::function<void()>* clear = nullptr;
        if (provider == "openai" || provider == "custom-openai") {
          clear = &shared->openai;
        } else if (provider == "claude") {
          clear = &shared->anthropic;
        } else if (provider == "groq") {
          clear = &shared->groq;
        } else if (provider == "openrouter") {
          clear = &shared->openrouter;
        } else if (provider == "ollama" || provider == "hosted" || provider == "builtin-ai") {
          return;
        } else {
          CZ_DEBUG("No model cache for provider: {}", provider);
          return;
        }
        run(*clear);
        CZ_INFO("Cleared model cache for provider: {}", provider);
      },
      shell::Arg<std::string>{"provider"}));
  return out;
}

}  // namespace corvane::app
