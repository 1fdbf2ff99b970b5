/*
 * Lower-cases a model name and runs it through ordered substring rules to get a token limit, and
 * bounds the context size requested for a prompt. No state is kept between calls. The order of the
 * rules is part of the result: a narrower name has to be tested before a broader one that it
 * contains, and a name that matches nothing falls to a default.
 */
#include "summary/context_window.h"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <string>

#include "summary/token_estimate.h"
#include "util/utf8.h"

namespace corvane::summary {
namespace {

bool has_any(const std::string& name, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return name.find(w) != std::string::npos; });
}

std::uint32_t openai_style_window(const std::string& m) {
  if (has_any(m, {"claude"})) return 200000;
  if (has_any(m, {"gemini"})) return 1000000;
  if (has_any(m, {"llama-3.1", "llama-3.3", "llama3.1"})) return 128000;
  if (has_any(m, {"mistral-large", "mistral-medium", "command-r"})) return 128000;
  if (has_any(m, {"gpt-4.1"})) return 1000000;
  if (has_any(m, {"gpt-5"})) return 200000;
  // A prefix test, because "o1" or "o3" could also sit inside an unrelated name.
  if (m.starts_with("o1") || m.starts_with("o3")) return 200000;
  if (has_any(m, {"/o1", "/o3"})) return 200000;  // a routed name with a vendor prefix
  if (has_any(m, {"gpt-4o", "gpt-4-turbo", "128k"})) return 128000;
  if (has_any(m, {"gpt-4-32k", "mixtral"})) return 32768;
  // Has to stay below the other gpt-4 rules: "gpt-4.1", "gpt-4o" and "gpt-4-32k" contain this text
  // too and would drop to 8192.
  if (has_any(m, {"gpt-4"})) return 8192;
  if (has_any(m, {"gpt-3.5-turbo-0613", "gpt-3.5-turbo-0301"})) return 4096;
  if (has_any(m, {"16k", "gpt-3.5"})) return 16384;
  return 32768;
}

}  // namespace

std::uint32_t model_context_window(LLMProvider provider, std::string_view model) {
  const std::string m = util::ascii_lower(model);
  switch (provider) {
    case LLMProvider::Claude:
      return 200000;
    case LLMProvider::Groq:
      if (has_any(m, {"llama-3.1", "llama-3.3", "128k"})) return 128000;
      if (has_any(m, {"mixtral", "32768"})) return 32768;
      if (has_any(m, {"llama3", "8192"})) return 8192;
      return 32768;
    case LLMProvider::Ollama:
    case LLMProvider::BuiltInAI:
    case LLMProvider::Hosted:
      return 32768;
    case LLMProvider::OpenAI:
    case LLMProvider::OpenRouter:
    case LLMProvider::CustomOpenAI:
      return openai_style_window(m);
  }
  // Reached only by a provider value that no case names.
  return 32768;
}

std::uint32_t claude_max_output_tokens(std::string_view model) {
  const std::string m = util::ascii_lower(model);
  if (has_any(m, {"claude-3-5", "claude-3.5", "claude-3-7", "claude-3.7"})) return 8192;
  if (has_any(m, {"claude-3"})) return 4096;
  return 16384;
}

// With 1000 estimated tokens and 32768 requested, the prompt bound of 7144 wins; with 0 requested,
// the floor of 4096 wins.
std::uint32_t estimate_num_ctx(std::string_view text, std::uint32_t requested) {
  constexpr std::uint64_t max32 = std::numeric_limits<std::uint32_t>::max();
  const std::uint64_t prompt = std::min<std::uint64_t>(estimate_tokens(text) + 6144, max32);
  const std::uint64_t wanted = std::max<std::uint64_t>(requested, 4096);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>({wanted, prompt, 16384}));
}

}  // namespace corvane::summary
