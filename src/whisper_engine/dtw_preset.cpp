/*
 * Picks the DTW alignment heads for a model from its name and turns the tokens of one
 * transcription into timed words. The name functions decide whether and how a context gets DTW;
 * group_whisper_tokens_into_words reads the t_dtw values of the tokens, and
 * reconcile_word_timings_to_text fits the word list to the cleaned transcript. The functions share
 * constant tables and no mutable state, so a result depends on the arguments alone.
 */
#include "whisper_engine/dtw_preset.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "util/log.h"
#include "util/utf8.h"

namespace corvane::whisper_engine {

namespace {

constexpr std::string_view kLogTarget = "corvane::whisper_engine::dtw_preset";

constexpr std::array<whisper_ahead, 6> TURBO_HEADS = {{{2, 4}, {2, 11}, {3, 3}, {3, 6}, {3, 11}, {3, 14}}};

// The needle lists borrow arrays that live as long as the object they initialise, which suits a
// table at namespace scope; a row copied out of a shorter-lived one would dangle.
struct NameRow {
  std::initializer_list<std::string_view> needles;
  // Empty for a row that matches without giving a preset: it ends the search before a later,
  // looser row such as "large" can match.
  std::optional<whisper_alignment_heads_preset> preset;
};

// Tried in order: the English-only names before the multilingual ones they contain, the turbo and distilled
// models (whose heads differ) before the large rows.
const NameRow NAME_ROWS[] = {
    {{"tiny.en", "tiny-en", "ggml-tiny.en"}, WHISPER_AHEADS_TINY_EN},
    {{"base.en", "base-en", "ggml-base.en"}, WHISPER_AHEADS_BASE_EN},
    {{"small.en", "small-en", "ggml-small.en"}, WHISPER_AHEADS_SMALL_EN},
    {{"medium.en", "medium-en", "ggml-medium.en"}, WHISPER_AHEADS_MEDIUM_EN},
    {{"distil", "turbo", "large-v3-turbo"}, std::nullopt},
    {{"large-v3", "largev3", "ggml-large-v3"}, WHISPER_AHEADS_LARGE_V3},
    {{"large-v2", "largev2", "ggml-large-v2"}, WHISPER_AHEADS_LARGE_V2},
    {{"large-v1", "largev1", "ggml-large-v1"}, WHISPER_AHEADS_LARGE_V1},
    {{"large"}, WHISPER_AHEADS_LARGE_V2},
    {{"tiny"}, WHISPER_AHEADS_TINY},
    {{"base"}, WHISPER_AHEADS_BASE},
    {{"small"}, WHISPER_AHEADS_SMALL},
    {{"medium"}, WHISPER_AHEADS_MEDIUM},
};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Covers Hangul, kana and ideograph blocks; CJK punctuation such as U+3001 lies outside them and
// counts as other text.
bool is_cjk(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x20000 && c <= 0x2A6DF);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim_ascii_start(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  return s;
}

// The views point into text, which must outlive the result. White space at the ends or in runs
// yields no empty words: " a  b " gives "a" and "b".
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Unicode white space separates words, as it trims them elsewhere.
    std::size_t start = pos;
    while (start < text.size()) {
      // Decodes on a copy of the position, so the character that ends the run is not consumed.
      std::size_t next = start;
      if (!util::is_unicode_whitespace(util::utf8_next(text, next))) break;
      start = next;
    }
    std::size_t end = start;
    while (end < text.size()) {
      std::size_t next = end;
      if (util::is_unicode_whitespace(util::utf8_next(text, next))) break;
      end = next;
    }
    if (end > start) out.push_back(text.substr(start, end - start));
    pos = end;
  }
  return out;
}

}  // namespace

namespace dtw_preset {

std::span<const whisper_ahead> large_v3_turbo_heads() { return TURBO_HEADS; }

// An empty result has two causes that look the same to the caller: a row without a preset, or no
// matching row. "ggml-large-v3-q5_0" passes the English-only and turbo rows and stops at large-v3.
std::optional<whisper_alignment_heads_preset> dtw_preset_for_model(std::string_view model_name) {
  const std::string name = util::ascii_lower(model_name);
  for (const auto& row : NAME_ROWS) {
    if (std::any_of(row.needles.begin(), row.needles.end(), [&](std::string_view n) { return contains(name, n); })) {
      return row.preset;
    }
  }
  return std::nullopt;
}

std::optional<DtwMode> dtw_mode_for_model(std::string_view model_name) {
  const std::string name = util::ascii_lower(model_name);
  // Tested first, because "distil-large-v3-turbo" would otherwise be given the turbo heads.
  if (contains(name, "distil")) return std::nullopt;
  if (contains(name, "large-v3-turbo")) return DtwMode{WHISPER_AHEADS_CUSTOM, TURBO_HEADS};
  if (auto preset = dtw_preset_for_model(name)) return DtwMode{*preset, {}};
  return std::nullopt;
}

bool has_cjk_majority(std::string_view text) {
  std::size_t total = 0;
  std::size_t cjk = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    ++total;
    if (is_cjk(util::utf8_next(text, pos))) ++cjk;
  }
  if (total == 0) return false;
  // White space and punctuation count in the total: 3 CJK characters out of 10 reach the
  // threshold, 2 out of 10 do not.
  return static_cast<float>(cjk) / static_cast<float>(total) >= 0.3f;
}

// Example: " Hel" with t_dtw 120, "lo" with 135 and " world" with 160 give "Hello" from 1.20 to
// 1.35 s and "world" from 1.60 to 1.60 s. A word ends at the time of its last token, so a
// one-token word has no length.
std::vector<WordTiming> group_whisper_tokens_into_words(std::span<const whisper_token_data> tokens,
                                                        std::span<const std::string> texts,
                                                        whisper_token end_of_text) {
  std::vector<WordTiming> words;
  std::string buffer;
  double word_start = 0.0;
  double last_time = 0.0;
  bool started = false;
  std::size_t fallbacks = 0;

  // The max keeps a word from ending before it starts when token times run backwards. A buffer
  // that is blank after trimming adds no word.
  auto flush = [&] {
    const auto trimmed = util::utf8_trim(buffer);
    if (!trimmed.empty()) words.push_back({std::string(trimmed), word_start, std::max(last_time, word_start), {}});
    buffer.clear();
  };

  const std::size_t n = std::min(tokens.size(), texts.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto& token = tokens[i];
    const std::string_view text = texts[i];
    if (token.id >= end_of_text || (text.size() >= 2 && text.starts_with("<|"))) continue;
    double time = 0.0;
    if (token.t_dtw >= 0) {
      time = static_cast<double>(token.t_dtw) * 0.01;
    } else {
      time = static_cast<double>(std::max<std::int64_t>(token.t0, 0)) * 0.01;
      ++fallbacks;
    }
    if (!started) {
      word_start = time;
      started = true;
    } else if (!text.empty() && is_ascii_space(text.front()) && !buffer.empty()) {
      // flush reads word_start for the finished word, so the new start may be set only after it.
      flush();
      word_start = time;
    }
    // Bytes are appended undecoded, so a character split between two tokens is whole again in the
    // buffer.
    buffer += trim_ascii_start(text);
    last_time = time;
  }
  if (started) flush();
  if (fallbacks > 0) {
    CZ_WARN("transcription.word_timestamps.degraded_count.whisper: {} tokens fell back from t_dtw to t0", fallbacks);
  }
  return words;
}

}  // namespace dtw_preset

std::vector<speech::WordTiming> reconcile_word_timings_to_text(
    std::vector<speech::WordTiming> words, std::string_view cleaned_text) {
  const std::size_t n = words.size();
  if (n == 0) return {};
  const auto cleaned = split_words(cleaned_text);
  const std::size_t b = cleaned.size();
  // The words keep their own texts here, even where these differ from the cleaned ones.
  if (n == b) return words;
  if (b == 0) {
    CZ_WARN(
        "[WORD_RECONCILE] cleaned transcript empty but {} word timing(s) present; dropping all "
        "[transcription.word_timestamps.reconciled.whisper]",
        n);
    return {};
  }
  if (b > n) {
    CZ_WARN(
        "[WORD_RECONCILE] {} word timing(s) vs {} cleaned word(s); padding {} placeholder(s) "
        "[transcription.word_timestamps.reconciled.whisper]",
        n, b, b - n);
    for (std::size_t i = 0; i < n; ++i) words[i].word = std::string(cleaned[i]);
    // Read before the list grows: with 3 timings and 5 cleaned words, both placeholders start and
    // end at the third word's end.
    const double end = words.back().end_sec;
    for (std::size_t i = n; i < b; ++i) words.push_back({std::string(cleaned[i]), end, end, std::nullopt});
    return words;
  }
  CZ_WARN(
      "[WORD_RECONCILE] {} word timing(s) vs {} cleaned word(s); trimming trailing {} "
      "[transcription.word_timestamps.reconciled.whisper]",
      n, b, n - b);
  // With 6 timings and 4 cleaned words, the first 4 stay and the last 2 go.
  words.resize(b);
  return words;
}

}  // namespace corvane::whisper_engine
