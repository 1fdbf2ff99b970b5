// Fixed rules for the numbers the providers' chat interfaces do not report: a model's context window (the token
// budget of one call), the output-token limit of a Claude request, and the context size requested from Ollama.
// Model names are matched after ASCII lower-casing, mostly by containment, first matching rule wins. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "summary/llm_provider.h"

namespace corvane::summary {

std::uint32_t model_context_window(LLMProvider provider, std::string_view model);

// 8192 for Claude 3.5 / 3.7 names, 4096 for other Claude 3 names, 16384 otherwise.
std::uint32_t claude_max_output_tokens(std::string_view model);

// min(max(requested, 4096), estimate_tokens(text) + 6144, 16384).
std::uint32_t estimate_num_ctx(std::string_view text, std::uint32_t requested);

}  // namespace corvane::summary
