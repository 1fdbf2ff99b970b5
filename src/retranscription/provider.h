// The engines a retranscription can run on and how the job's provider text names one.
//
// `resolve_retranscription_provider`: no text is local Whisper; a text is lower-cased as a whole (nothing
// trimmed) and matched exactly: "whisper", "localwhisper" → LocalWhisper; "parakeet"; "groq"; "openai";
// "custom", "openaicompatible", "openai-compatible" → OpenAICompatible. Anything else is the error
// "Unsupported retranscription provider '{}'. Supported providers: localWhisper, parakeet, groq, openai,
// openai-compatible" with the lower-cased text.
//
// `counts_as_local`: whether a provider text runs a local engine for the finishing-saving refusal and the job's
// resource class: the job system's local names ("local", "parakeet", "localwhisper", "local-whisper", any case)
// and "whisper" in any case, which resolves to local Whisper. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane::retranscription {

enum class TranscriptionProvider { LocalWhisper, Parakeet, Groq, OpenAI, OpenAICompatible };

struct ResolvedProvider {
  TranscriptionProvider provider = TranscriptionProvider::LocalWhisper;
  std::string id;  // canonical: "localWhisper", "parakeet", "groq", "openai", "openai-compatible"
};

std::string_view canonical_id(TranscriptionProvider provider);

util::Result<ResolvedProvider> resolve_retranscription_provider(const std::optional<std::string>& provider);

bool counts_as_local(std::string_view provider);

}  // namespace corvane::retranscription
