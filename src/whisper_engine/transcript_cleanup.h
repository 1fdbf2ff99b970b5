// The text rules of Whisper transcription that need no model: the clean-up of repeated or hallucinated text, the
// initial prompt built from the text accepted so far, and the bounded growth of that accepted text.
//
// clean_repetitive_text drops known hallucinations ("thanks for watching", "um um um", ...) and text of at most
// three distinct characters, collapses repeated words and repeated phrases of 2 to 5 words, drops text whose
// words still repeat too much, and for text without spaces (Chinese, Japanese) keeps one copy of a text repeated
// twice. Byte cuts never split a UTF-8 sequence.
// Pure functions without state; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::whisper_engine {

inline constexpr std::string_view ENGLISH_DEFAULT_PROMPT = "Meeting discussion with team members.";
// The accepted text kept for the prompt: cut to its last PROMPT_CONTEXT_KEEP bytes once longer than
// PROMPT_CONTEXT_LIMIT; the prompt itself uses its last PROMPT_TAIL_BYTES bytes.
inline constexpr std::size_t PROMPT_CONTEXT_LIMIT = 2000;
inline constexpr std::size_t PROMPT_CONTEXT_KEEP = 1600;
inline constexpr std::size_t PROMPT_TAIL_BYTES = 800;

std::string clean_repetitive_text(std::string_view text);

// Sum over distinct lower-cased words of (occurrences - 1), divided by the word count (0 for no words).
double calculate_repetition_ratio(const std::vector<std::string_view>& words);

// The last `max_bytes` bytes of the text, the cut moved back to the first byte of a character it would split;
// texts of at most `max_bytes` bytes whole.
std::string_view utf8_tail(std::string_view text, std::size_t max_bytes);

// The default prompt alone; with a context, the default, one space and the context's tail (or the tail alone
// when the default is empty).
std::string build_initial_prompt(const std::optional<std::string>& context, std::string_view default_prompt);

// What a call hands whisper.cpp for its language and prompt. The argument "auto" or none detects,
// "auto-translate" detects and translates; any other text is the language code. The default prompt is English's
// when the code, else the accepted language, is exactly "en".
struct CallLanguage {
  std::optional<std::string> language;  // none: detect
  bool translate = false;
  bool given = false;  // a code was given: no language is reported back
  std::string prompt;  // empty: none
};
CallLanguage plan_call_language(const std::optional<std::string>& language_argument,
                                const std::optional<std::string>& accepted_language,
                                const std::optional<std::string>& prompt_context);

// The accepted text after one more accepted chunk (empty chunks change nothing).
std::optional<std::string> append_prompt_context(std::optional<std::string> context, std::string_view text);

}  // namespace corvane::whisper_engine
