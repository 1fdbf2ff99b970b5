/*
 * Turns the free provider text of a job into an enum value and one canonical id, so later steps
 * need not know the aliases. Resolving builds its id through canonical_id, which keeps the two in
 * step; counts_as_local works on the raw text and needs no resolving first.
 */
#include "retranscription/provider.h"

#include <fmt/format.h>

#include "jobs/types.h"
#include "util/utf8.h"

namespace corvane::retranscription {

std::string_view canonical_id(TranscriptionProvider provider) {
  switch (provider) {
    case TranscriptionProvider::LocalWhisper:
      return "localWhisper";
    case TranscriptionProvider::Parakeet:
      return "parakeet";
    case TranscriptionProvider::Groq:
      return "groq";
    case TranscriptionProvider::OpenAI:
      return "openai";
    // Leaves the switch for the return after it, which also gives a value outside the enumerators
    // a defined answer.
    case TranscriptionProvider::OpenAICompatible:
      break;
  }
  return "openai-compatible";
}

util::Result<ResolvedProvider> resolve_retranscription_provider(const std::optional<std::string>& provider) {
  auto resolved = [](TranscriptionProvider p) { return ResolvedProvider{p, std::string(canonical_id(p))}; };
  if (!provider) return resolved(TranscriptionProvider::LocalWhisper);
  // Only case is levelled: "Custom" resolves to openai-compatible, while " groq" with its leading
  // space matches nothing and ends in the error below.
  const std::string lower = util::ascii_lower(*provider);
  if (lower == "whisper" || lower == "localwhisper") return resolved(TranscriptionProvider::LocalWhisper);
  if (lower == "parakeet") return resolved(TranscriptionProvider::Parakeet);
  if (lower == "groq") return resolved(TranscriptionProvider::Groq);
  if (lower == "openai") return resolved(TranscriptionProvider::OpenAI);
  if (lower == "custom" || lower == "openaicompatible" || lower == "openai-compatible") {
    return resolved(TranscriptionProvider::OpenAICompatible);
  }
  return util::fail(fmt::format(
      "Unsupported retranscription provider '{}'. Supported providers: localWhisper, parakeet, groq, openai, "
      "openai-compatible",
      lower));
}

bool counts_as_local(std::string_view provider) {
  // The job system's check is asked first; the bare alias "whisper" is added here because
  // resolving accepts it too.
  return jobs::is_local_whisper_provider(provider) || util::ascii_lower(provider) == "whisper";
}

}  // namespace corvane::retranscription
