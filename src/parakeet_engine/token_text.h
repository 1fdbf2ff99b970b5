// The last stage of the speech pipeline: the tokens a decoding emitted, with the encoder frame of each, become the
// text the user sees, a start time per token and word timings aligned to that text.
//
// Times lie on the encoder's frame grid of 0.08 s. Token times are 32-bit products with the 32-bit 0.08; word
// times are 64-bit products with that same constant widened (0.07999999821186066), so frame 10 ends at
// 0.7999999821186066, not 0.8. A word runs from its first token's frame to the end of its last token's frame.
//
// Nothing here fails. `DECODE_SPACE_RE` is compiled once per process on first use and then shared read-only;
// everything else is per call, so any thread may use this unit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "speech/types.h"
#include "util/regex.h"

namespace corvane::parakeet_engine {

using speech::WordTiming;

// One decoded item.
struct TimestampedResult {
  std::string text;                 // after the space clean-up
  std::vector<float> timestamps;    // start seconds of each emitted token, in emission order
  std::vector<std::string> tokens;  // vocabulary text of each token (word-start mark already a space)
  std::vector<WordTiming> words;    // no confidences; one per white-space-separated word of `text`

  bool operator==(const TimestampedResult&) const = default;
};

inline constexpr float FRAME_SECONDS = 0.08f;

// The words of a text: its maximal runs of characters outside Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text);

// "\A\s|\s\B|(\s)\b" with Unicode white space and word boundaries.
const util::Regex& decode_space_re();

// White space at the very start removed; white space followed by a non-word character, more white space or the
// end removed; white space followed by a word character made one ASCII space.
std::string clean_decoded_text(std::string_view raw);

// Word timings built from the token strings and their frames (the two lists have the same length): a token that
// starts with white space starts a new word (a token that is only white space is skipped and ends nothing);
// other tokens extend the current word.
std::vector<WordTiming> words_from_tokens(std::span<const std::string> tokens, std::span<const std::uint64_t> frames);

// The timings realigned to the text's white-space-separated words. Equal counts: the timings come back unchanged.
// Otherwise (with a Warn line) one entry per text word, carrying that word, with times spread over the timings
// by index so that every entry starts at some timing's start and never ends before it starts; no timings give
// 0.0 to 0.0, an empty text gives no entries.
std::vector<WordTiming> reconcile_words_to_text(std::vector<WordTiming> words, std::string_view text);

// The whole result of one item from its token strings and their frames.
TimestampedResult make_timestamped_result(std::vector<std::string> tokens, std::span<const std::uint64_t> frames);

}  // namespace corvane::parakeet_engine
