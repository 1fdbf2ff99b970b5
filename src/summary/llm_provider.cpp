/*
 * Turns provider names into enum values and back through one table, and words a SummaryError for
 * display.
 */
#include "summary/llm_provider.h"

#include <array>

#include "util/utf8.h"

namespace corvane::summary {
namespace {

struct ProviderNames {
  std::string_view label;
  std::string_view display;
  std::string_view debug;
};

// Row order must match LLMProvider, because the enum value is the row index in both directions. A
// provider added to the enum needs its row at the same position.
constexpr std::array<ProviderNames, 8> kProviderNames{{
    {"openai", "OpenAI", "OpenAI"},
    {"claude", "Claude", "Claude"},
    {"groq", "Groq", "Groq"},
    {"ollama", "Ollama", "Ollama"},
    {"openrouter", "OpenRouter", "OpenRouter"},
    {"custom-openai", "Custom OpenAI", "CustomOpenAI"},
    {"builtin-ai", "Built-in AI", "BuiltInAI"},
    {"hosted", "Hosted", "Hosted"},
}};

}  // namespace

util::Result<LLMProvider> provider_from_str(std::string_view name) {
  const std::string lower = util::utf8_to_lower(name);
  for (std::size_t i = 0; i < kProviderNames.size(); ++i) {
    // "Groq" is lower-cased to "groq", matches row 2 and gives LLMProvider::Groq.
    if (lower == kProviderNames[i].label) return static_cast<LLMProvider>(i);
  }
  // Accepted on input only; analytics_label answers "builtin-ai" for them.
  if (lower == "localllama" || lower == "local-llama") return LLMProvider::BuiltInAI;
  return util::fail("Unsupported LLM provider: " + std::string(name));
}

std::string_view analytics_label(LLMProvider provider) {
  return kProviderNames[static_cast<std::size_t>(provider)].label;
}
std::string_view provider_name(LLMProvider provider) {
  return kProviderNames[static_cast<std::size_t>(provider)].display;
}
std::string_view provider_debug(LLMProvider provider) {
  return kProviderNames[static_cast<std::size_t>(provider)].debug;
}

std::string SummaryError::display() const {
  if (is_cancelled()) return "Summary generation was cancelled";
  if (const auto* api = as_api()) return "LLM API request failed: " + api->message;
  // Other is the one alternative left here, so std::get cannot throw.
  return std::get<Other>(value).message;
}

}  // namespace corvane::summary
