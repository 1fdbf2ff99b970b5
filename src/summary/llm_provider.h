// The summary providers and the error of one chat-model call.
//
// `LLMProvider` is parsed from its lower-case name (the name is lower-cased, never trimmed) and carries a fixed
// analytics label, a display name and a debug name. `SummaryError` is Cancelled, Api (a provider's error status
// with the message extracted from its body) or Other (a message); its display text is what callers show and
// store. Pure values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.h"

namespace corvane::summary {

enum class LLMProvider : std::uint8_t { OpenAI, Claude, Groq, Ollama, OpenRouter, CustomOpenAI, BuiltInAI, Hosted };

// Error: "Unsupported LLM provider: {name}" with the name as given.
util::Result<LLMProvider> provider_from_str(std::string_view name);
std::string_view analytics_label(LLMProvider provider);
std::string_view provider_name(LLMProvider provider);   // "OpenAI", "Custom OpenAI", "Built-in AI", ...
std::string_view provider_debug(LLMProvider provider);  // the variant name: "CustomOpenAI"

struct SummaryError {
  struct Cancelled {};
  struct Api {
    std::string message;
    std::uint16_t status = 0;
  };
  struct Other {
    std::string message;
  };
  std::variant<Cancelled, Api, Other> value;

  static SummaryError cancelled() { return {Cancelled{}}; }
  static SummaryError api(std::string message, std::uint16_t status) { return {Api{std::move(message), status}}; }
  static SummaryError other(std::string message) { return {Other{std::move(message)}}; }

  bool is_cancelled() const { return std::holds_alternative<Cancelled>(value); }
  const Api* as_api() const { return std::get_if<Api>(&value); }
  // "Summary generation was cancelled", "LLM API request failed: {message}", or the Other message.
  std::string display() const;
};

}  // namespace corvane::summary
