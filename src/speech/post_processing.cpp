/*
 * Runs a text through checks that stop at the first rejection. Only an accepted text enters the
 * recent list, so a rejected one never pushes out older entries. Phrase matching ignores trailing
 * marks, while duplicate matching only lower-cases, so "Okay." and "okay" count as different
 * texts.
 */
#include "speech/post_processing.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/utf8.h"

namespace corvane::speech {

namespace {

bool is_trailing_mark(char32_t c) {
  switch (c) {
    case U'.':
    case U',':
    case U'!':
    case U'?':
    case U';':
    case U'\uFF01':
    case U'\uFF0C':
    case U'\uFF1F':
    case U'\u3001':
    case U'\u3002':
      return true;
    default:
      return false;
  }
}

// The byte length of the text without its trailing marks.
std::size_t strip_trailing_marks(std::string_view text) {
  // Steps back over UTF-8 continuation bytes to the start of the last character, since the
  // full-width marks take three bytes.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t pos = start;
    // The decoded character must end exactly at end; otherwise the tail is malformed and stays.
    if (!is_trailing_mark(util::utf8_next(text.substr(0, end), pos)) || pos != end) break;
    end = start;
  }
  return end;
}

}  // namespace

std::string normalize_for_hallucination_match(std::string_view text) {
  const auto trimmed = util::utf8_trim(text);
  return util::utf8_to_lower(trimmed.substr(0, strip_trailing_marks(trimmed)));
}

FilterOutcome PostProcessingPipeline::process(std::string_view text, std::optional<float> confidence) {
  const std::string_view trimmed = util::utf8_trim(text);
  if (trimmed.empty()) return Rejected{"empty text"};
  // A text without a confidence skips this check.
  if (confidence && *confidence < min_confidence) {
    return Rejected{fmt::format("low confidence: {:.2f} < {:.2f}", *confidence, min_confidence)};
  }
  if (filter_hallucinations) {
    const std::string normalized = normalize_for_hallucination_match(trimmed);
    for (auto pattern : HALLUCINATION_PATTERNS) {
      // The pattern "..." normalizes to an empty string, so a text made only of marks, such as
      // "?!", is rejected here.
      if (normalized == normalize_for_hallucination_match(pattern)) return Rejected{"hallucination pattern"};
    }
  }
  std::string lowered = util::utf8_to_lower(trimmed);
  if (filter_duplicates && std::find(recent_texts.begin(), recent_texts.end(), lowered) != recent_texts.end()) {
    return Rejected{"duplicate of recent emission"};
  }
  // Recorded even when filter_duplicates is off, so switching it on later finds a filled history.
  recent_texts.push_back(std::move(lowered));
  while (recent_texts.size() > max_recent) recent_texts.pop_front();
  return Accepted{std::string(trimmed)};
}

}  // namespace corvane::speech
