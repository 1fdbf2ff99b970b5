// The post-filter that decides whether an engine's text becomes a live transcript update. It rejects, in this
// order: blank text ("empty text"), a confidence below the threshold ("low confidence: 0.12 < 0.30"), one of
// twenty fixed hallucination phrases apart from case and trailing punctuation ("hallucination pattern"), and a
// repeat of one of the last few accepted texts ("duplicate of recent emission"). The live worker sorts drops by
// how the reason begins. Accepted texts come back trimmed, case unchanged.
//
// One pipeline per recording; it is not synchronised, so one task calls it at a time.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace corvane::speech {

inline constexpr std::array<std::string_view, 20> HALLUCINATION_PATTERNS = {
    "you",        "thank you", "thanks for watching", "please subscribe",
    "like and subscribe", "music playing", "applause", "laughter",
    "...",        "♪",          "♫",                   "bye",
    "bye bye",    "goodbye",    "the end",             "ご視聴ありがとうございました",
    "視聴ありがとうございました", "字幕", "字幕by", "감사합니다"};

// Trimmed of Unicode white space, trailing . , ! ? ; ！ ， ？ 、 。 removed repeatedly (no second trim), then
// lower-cased with Unicode case mapping.
std::string normalize_for_hallucination_match(std::string_view text);

struct Accepted {
  std::string text;
};
struct Rejected {
  std::string reason;
};
using FilterOutcome = std::variant<Accepted, Rejected>;

struct PostProcessingPipeline {
  std::deque<std::string> recent_texts;  // lower-cased accepted texts, oldest first
  std::size_t max_recent = 5;
  float min_confidence = 0.3f;
  bool filter_hallucinations = true;
  bool filter_duplicates = true;

  FilterOutcome process(std::string_view text, std::optional<float> confidence);
};

}  // namespace corvane::speech
