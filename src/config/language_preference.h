// The process-wide transcription language preference: "auto" (detect) until the interface sets a language code.
// Kept in memory only, for the life of the process; the speech engines read it when they start a chunk. Any
// thread; reads and writes are serialised.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::config {

inline constexpr std::string_view DEFAULT_LANGUAGE = "auto";

// The current preference; never empty-handed today (the optional leaves room for "no preference").
std::optional<std::string> get_language_preference_internal();

// Replaces the preference; true when it differs from the one before.
bool set_language_preference_internal(std::string language);

}  // namespace corvane::config
