/*
 * Strips noise from transcribed text and builds the prompt for a call out of earlier text.
 * clean_repetitive_text first rejects whole texts, then sends those under three words to the
 * character-level collapse and the others through word collapse, phrase collapse and the ratio
 * test. Between these steps words are views into the caller's text, copied only by join.
 * append_prompt_context grows the context that plan_call_language takes, and utf8_tail shortens it
 * on both paths.
 */
#include "whisper_engine/transcript_cleanup.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "util/utf8.h"

namespace corvane::whisper_engine {

namespace {

// Phrases that a speech model produces from silence or noise rather than from speech.
constexpr std::array<std::string_view, 9> HALLUCINATIONS = {
    "thank you for watching", "thanks for watching", "like and subscribe", "music playing", "applause",
    "laughter", "um um um", "uh uh uh", "ah ah ah"};

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = util::utf8_next(text, pos);
    if (util::is_unicode_whitespace(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// The byte offsets where each character of the text begins.
std::vector<std::size_t> char_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  std::size_t pos = 0;
  while (pos < text.size()) {
    starts.push_back(pos);
    util::utf8_next(text, pos);
  }
  return starts;
}

std::string join(const std::vector<std::string_view>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

std::vector<std::string_view> collapse_repeated_words(const std::vector<std::string_view>& words) {
  std::vector<std::string_view> out;
  for (const auto& w : words) {
    // Compares bytes, so "The the" keeps both words.
    if (out.empty() || out.back() != w) out.push_back(w);
  }
  return out;
}

// A phrase of 2..5 words followed at once by itself keeps one copy; the shortest such phrase wins.
std::vector<std::string_view> collapse_repeated_phrases(const std::vector<std::string_view>& words) {
  std::vector<std::string_view> out;
  std::size_t k = 0;
  while (k < words.size()) {
    const std::size_t remaining = words.size() - k;
    bool matched = false;
    if (remaining >= 4) {
      // Two copies take 2 * n words, so stopping at half of the remainder keeps std::equal inside
      // the vector: with 7 words left, n ends at 3.
      for (std::size_t n = 2; n <= std::min<std::size_t>(5, remaining / 2); ++n) {
        if (std::equal(words.begin() + k, words.begin() + k + n, words.begin() + k + n)) {
          out.insert(out.end(), words.begin() + k, words.begin() + k + n);
          // Skips both copies without looking at the output again, so "a b a b a b" becomes "a b a
          // b".
          k += 2 * n;
          matched = true;
          break;
        }
      }
    }
    if (!matched) out.push_back(words[k++]);
  }
  return out;
}

// Text without spaces repeated twice ("你好世界你好世界"): the first copy.
std::string collapse_repeated_characters(std::string_view text) {
  const std::string_view trimmed = util::utf8_trim(text);
  const auto starts = char_starts(trimmed);
  const std::size_t count = starts.size();
  if (count <= 7) return std::string(text);
  const std::size_t floor_half = count / 2;
  const std::size_t minimum = std::max<std::size_t>(static_cast<std::size_t>(0.4 * static_cast<double>(count)), 8);
  // Splits below the half allow for whitespace between the copies, which the trim of the rest
  // removes. Eight characters, three spaces and the same eight make 19, so j runs from 9 to 8 and
  // matches at 8.
  for (std::size_t j = floor_half; j >= minimum; --j) {
    const std::string_view head = trimmed.substr(0, starts[j]);
    const std::string_view rest = util::utf8_trim(trimmed.substr(starts[j]));
    if (rest == head) return std::string(head);
    if (j == 0) break;
  }
  return std::string(text);
}

}  // namespace

double calculate_repetition_ratio(const std::vector<std::string_view>& words) {
  if (words.empty()) return 0.0;
  std::map<std::string, std::size_t> counts;
  for (const auto& w : words) ++counts[util::utf8_to_lower(w)];
  std::size_t repeats = 0;
  for (const auto& [word, n] : counts) repeats += n - 1;
  return static_cast<double>(repeats) / static_cast<double>(words.size());
}

std::string clean_repetitive_text(std::string_view text) {
  if (text.empty()) return {};
  const std::string lower = util::utf8_to_lower(text);
  // One match anywhere empties the whole text, surrounding words included. The phrases must stay
  // lower-case, as they are sought in the lowered copy.
  for (const auto phrase : HALLUCINATIONS) {
    if (lower.find(phrase) != std::string::npos) return {};
  }
  std::set<char32_t> distinct;
  for (std::size_t pos = 0; pos < text.size();) distinct.insert(util::utf8_next(text, pos));
  // Counts distinct characters, spaces included, but length in bytes: "ha ha ha ha" has 3 and 11
  // and is dropped, while "ha ha ha" has 8 bytes and goes on to collapse to "ha".
  if (distinct.size() <= 3 && text.size() > 10) return {};

  const auto words = split_whitespace(text);
  if (words.size() < 3) return collapse_repeated_characters(text);
  // Words go first because doubled words hide a repeated phrase: "go go on on go on" becomes "go
  // on go on", then "go on".
  const auto kept = collapse_repeated_phrases(collapse_repeated_words(words));
  // Ten words with 2 distinct ones give 0.8 and are dropped; 3 distinct ones give exactly 0.7 and
  // stay.
  if (kept.size() > 3 && calculate_repetition_ratio(kept) > 0.7) return {};
  return join(kept);
}

std::string_view utf8_tail(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // Moving the cut back can return more than max_bytes: for "a你好" (7 bytes) and a limit of 4, the
  // cut goes from 3 to 1 and 6 bytes remain.
  std::size_t cut = text.size() - max_bytes;
  // Continuation bytes are 10xxxxxx: step back to the byte that begins the character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(cut);
}

std::string build_initial_prompt(const std::optional<std::string>& context, std::string_view default_prompt) {
  if (!context) return std::string(default_prompt);
  const std::string_view tail = utf8_tail(*context, PROMPT_TAIL_BYTES);
  if (default_prompt.empty()) return std::string(tail);
  std::string prompt(default_prompt);
  prompt += ' ';
  prompt += tail;
  return prompt;
}

CallLanguage plan_call_language(const std::optional<std::string>& language_argument,
                                const std::optional<std::string>& accepted_language,
                                const std::optional<std::string>& prompt_context) {
  CallLanguage plan;
  if (language_argument && *language_argument == "auto-translate") {
    plan.translate = true;
  } else if (language_argument && *language_argument != "auto") {
    plan.language = *language_argument;
    plan.given = true;
  }
  // The accepted language only selects the default prompt; plan.language stays empty, so the call
  // still detects.
  const std::optional<std::string>& effective = plan.language ? plan.language : accepted_language;
  const std::string_view default_prompt =
      effective && *effective == "en" ? ENGLISH_DEFAULT_PROMPT : std::string_view();
  plan.prompt = build_initial_prompt(prompt_context, default_prompt);
  return plan;
}

std::optional<std::string> append_prompt_context(std::optional<std::string> context, std::string_view text) {
  if (text.empty()) return context;
  if (!context) {
    context.emplace(text);
  } else {
    *context += ' ';
    *context += text;
  }
  // Cutting well below the limit leaves room for several chunks before the next cut, and what is
  // kept still exceeds the prompt's tail. The tail is a view into this same string, hence the
  // temporary copy.
  if (context->size() > PROMPT_CONTEXT_LIMIT) *context = std::string(utf8_tail(*context, PROMPT_CONTEXT_KEEP));
  return context;
}

}  // namespace corvane::whisper_engine
