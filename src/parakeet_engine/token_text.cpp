/*
 * Turns decoded tokens and their frames into display text and timings. make_timestamped_result
 * joins and cleans the text, groups the same tokens into words separately, and then has
 * reconcile_words_to_text match the two, since the two ways of splitting can disagree. The text
 * decides: when the counts differ, timings are spread over its words by index. The compiled
 * clean-up pattern is the one object built at run time and kept between calls.
 */
#include "parakeet_engine/token_text.h"

#include <algorithm>

#include "util/log.h"
#include "util/utf8.h"

namespace corvane::parakeet_engine {
namespace {
constexpr std::string_view kLogTarget = "corvane::parakeet_engine::model";

// The frame constant widened, as word times use it.
constexpr double WORD_FRAME_SECONDS = static_cast<double>(FRAME_SECONDS);

bool starts_with_whitespace(std::string_view s) {
  if (s.empty()) return false;
  std::size_t pos = 0;
  return util::is_unicode_whitespace(util::utf8_next(s, pos));
}

}  // namespace

// The returned views point into `text`, so its buffer must outlive them.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    // utf8_next moves pos past the character, so its start is kept: a word ends before the white
    // space and begins at its own first byte.
    const std::size_t here = pos;
    const bool space = util::is_unicode_whitespace(util::utf8_next(text, pos));
    if (space && word_start != std::string_view::npos) {
      out.push_back(text.substr(word_start, here - word_start));
      word_start = std::string_view::npos;
    } else if (!space && word_start == std::string_view::npos) {
      word_start = here;
    }
  }
  // A word that reaches the end of the text has no white space to close it.
  if (word_start != std::string_view::npos) out.push_back(text.substr(word_start));
  return out;
}

const util::Regex& decode_space_re() {
  static const util::Regex re(R"(\A\s|\s\B|(\s)\b)");
  return re;
}

std::string clean_decoded_text(std::string_view raw) {
  const std::string subject = util::utf8_lossy(raw);
  auto replaced = decode_space_re().replace_all(subject, [](const util::Regex::Match& m) {
    // Group 1 takes part only when white space stands before a word character; offsets[2] is its
    // start. For the other two alternatives it is unset and the match is dropped.
    return m.offsets.size() > 2 && m.offsets[2] != std::string_view::npos ? std::string(" ") : std::string();
  });
  // When the replacement gives no result, the text goes out with its spaces as they were.
  return replaced ? std::move(*replaced) : subject;
}

std::vector<WordTiming> words_from_tokens(std::span<const std::string> tokens, std::span<const std::uint64_t> frames) {
  std::vector<WordTiming> words;
  std::string current;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  auto close = [&] {
    words.push_back({.word = std::move(current),
                     .start_sec = static_cast<double>(first) * WORD_FRAME_SECONDS,
                     .end_sec = static_cast<double>(last + 1) * WORD_FRAME_SECONDS});
    // A moved-from string has unspecified content; the loop takes an empty `current` to mean that
    // no word is open.
    current.clear();
  };
  // Should the lists differ in length, the surplus entries of the longer one are ignored.
  const std::size_t n = std::min(tokens.size(), frames.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& token = tokens[i];
    const std::uint64_t frame = frames[i];
    if (token.empty()) continue;
    if (starts_with_whitespace(token)) {
      const std::string_view stripped = util::utf8_trim_start(token);
      // Skipping before close() keeps the current word open: " ab", " ", "cd" give the single word
      // "abcd".
      if (stripped.empty()) continue;
      if (!current.empty()) close();
      current.assign(stripped);
      first = last = frame;
    } else {
      if (current.empty()) first = frame;
      current += token;
      last = frame;
    }
  }
  if (!current.empty()) close();
  return words;
}

std::vector<WordTiming> reconcile_words_to_text(std::vector<WordTiming> words, std::string_view text) {
  const auto text_words = split_whitespace(text);
  const std::size_t n = words.size();
  const std::size_t m = text_words.size();
  // Only the counts are compared, so with equal counts the words keep the spelling built from the
  // tokens.
  if (n == m) return words;
  CZ_WARN("parakeet word/text reconcile: {} word timings vs {} text tokens; realigning to text", n, m);
  std::vector<WordTiming> out;
  out.reserve(m);
  for (std::size_t j = 0; j < m; ++j) {
    WordTiming entry{.word = std::string(text_words[j])};
    if (n > 0) {
      // Text word j takes the timings from lo up to, but not including, hi. For n = 3 and m = 2, j
      // = 0 gives 0 to 1 and j = 1 gives 1 to 3. When there are fewer timings than words, the "+
      // 1" still leaves each word one timing, so neighbours share it.
      const std::size_t lo = std::min(j * n / m, n - 1);
      const std::size_t hi = std::min(std::max((j + 1) * n / m, j * n / m + 1), n);
      entry.start_sec = words[lo].start_sec;
      // A timing may end before it starts; 2.0 to 1.0 becomes 2.0 to 2.0.
      entry.end_sec = std::max(words[hi - 1].end_sec, entry.start_sec);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

TimestampedResult make_timestamped_result(std::vector<std::string> tokens, std::span<const std::uint64_t> frames) {
  TimestampedResult result;
  std::string raw;
  for (const auto& t : tokens) raw += t;
  result.text = clean_decoded_text(raw);
  result.timestamps.reserve(frames.size());
  for (auto f : frames) result.timestamps.push_back(static_cast<float>(f) * FRAME_SECONDS);
  // This reads `tokens`, so it must come before they are moved into the result.
  result.words = reconcile_words_to_text(words_from_tokens(tokens, frames), result.text);
  result.tokens = std::move(tokens);
  return result;
}

}  // namespace corvane::parakeet_engine
