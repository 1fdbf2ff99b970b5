// Small builders of the diarization tests: planned speakers, words, spans and row plans.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diarization/models.h"
#include "diarization/row_plan.h"
#include "speech/types.h"

namespace corvane::diarization::testing {

inline PlannedMeetingSpeaker planned(std::string key, std::uint64_t local, std::string label = "") {
  PlannedMeetingSpeaker p;
  p.speaker_key = std::move(key);
  p.default_label = label.empty() ? p.speaker_key : std::move(label);
  p.local_speaker_id = local;
  p.display_order = static_cast<std::int64_t>(local);
  return p;
}

inline speech::WordTiming word(std::string text, double start, double end) {
  return speech::WordTiming{std::move(text), start, end, {}};
}

inline ChildSpan span(std::optional<std::uint64_t> local, std::string text, std::vector<speech::WordTiming> words,
                      std::uint64_t ordinal = 0) {
  return ChildSpan{local, std::move(text), std::move(words), std::nullopt, ordinal};
}

// A row kept whole and attributed to `local` (no words: the stored words stay).
inline RowSplitPlan whole(std::string id, std::optional<std::uint64_t> local) {
  return RowSplitPlan{std::move(id), {span(local, "", {})}};
}

}  // namespace corvane::diarization::testing
