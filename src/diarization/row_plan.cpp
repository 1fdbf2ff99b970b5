/*
 * Turns transcript rows and speaker segments into one split plan per row. Both public planners
 * feed plan_row: one passes the words stored with the row, the other first picks them from the
 * meeting's word list by time. plan_row aligns the words to the segments, groups them into runs
 * and, for a stored row with edited text, folds the runs back into one span. The plans own copies
 * of ids, texts and words, so they do not depend on the input rows afterwards.
 */
#include "diarization/row_plan.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>

#include "util/utf8.h"

namespace corvane::diarization {
namespace {

bool is_valid_window(const std::optional<double>& start, const std::optional<double>& end) {
  // A zero-length row such as 5.0 to 5.0 fails, and so does a NaN time, because the comparison is
  // then false.
  return start && end && *end > *start;
}

std::optional<std::uint64_t> planned_speaker_for(std::string_view speaker,
                                                 std::span<const PlannedMeetingSpeaker> planned) {
  // All keys are tried before any label, so a later speaker's key beats an earlier speaker's
  // label. With speakers {key "a", label "b"} and {key "b", label "c"}, "b" finds the second.
  for (const auto& p : planned) {
    if (p.speaker_key == speaker) return p.local_speaker_id;
  }
  for (const auto& p : planned) {
    if (p.default_label == speaker) return p.local_speaker_id;
  }
  return std::nullopt;
}

// The letters and digits of a text, case-folded: what a hand edit of punctuation, spacing or case leaves alone.
void append_comparison_key(std::string& key, std::string_view text) {
  // utf8_next moves `pos` forward, so the loop header has no step of its own.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = util::utf8_next(text, pos);
    if (!u_isalnum(static_cast<UChar32>(cp))) continue;
    // Folds one code point to one code point, so "ß" does not become "ss" and "Straße" differs
    // from "STRASSE".
    util::utf8_append(key, static_cast<char32_t>(u_foldCase(static_cast<UChar32>(cp), U_FOLD_CASE_DEFAULT)));
  }
}

bool text_matches_words(std::string_view text, std::span<const speech::WordTiming> words) {
  // The words are joined without a separator, so word borders do not count: "Hello, world!" and
  // the words "hello", "World" both give "helloworld".
  std::string text_key;
  append_comparison_key(text_key, text);
  std::string words_key;
  for (const auto& w : words) append_comparison_key(words_key, w.word);
  return text_key == words_key;
}

// The row kept whole: every word in one span, attributed like the span with the most words.
std::vector<ChildSpan> whole_row(std::vector<ChildSpan> runs, std::string text) {
  ChildSpan whole;
  whole.text = std::move(text);
  const ChildSpan* longest = nullptr;
  for (const auto& run : runs) {
    // The strict comparison keeps the earlier run on a tie: runs of 3, 5 and 5 words choose the
    // second.
    if (!longest || run.words.size() > longest->words.size()) longest = &run;
  }
  if (longest) {
    whole.local_speaker_id = longest->local_speaker_id;
    whole.speaker_key = longest->speaker_key;
  }
  // The runs are in word order, so appending them restores the row's word sequence.
  for (auto& run : runs) {
    for (auto& w : run.words) whole.words.push_back(std::move(w));
  }
  std::vector<ChildSpan> out;
  out.push_back(std::move(whole));
  return out;
}

// Holds references and a view, not copies, so the row and its words must outlive the plan_row
// call.
struct RowInput {
  const std::string& id;
  const std::optional<double>& start;
  const std::optional<double>& end;
  std::span<const speech::WordTiming> words;
  const std::string* text;  // set for stored rows, whose text may have been edited away from their words
};

RowSplitPlan plan_row(const RowInput& row, std::span<const database::TranscriptSegment> segments,
                      std::span<const PlannedMeetingSpeaker> planned) {
  RowSplitPlan plan{.transcript_id = row.id};
  if (!is_valid_window(row.start, row.end)) {
    // The blank span keeps the plan from being empty.
    plan.spans.push_back(ChildSpan{});
    return plan;
  }
  if (row.words.empty()) {
    const speech::WordTiming synthetic{.word = "", .start_sec = *row.start, .end_sec = *row.end};
    plan.spans = group_into_runs(align(segments, std::span(&synthetic, 1)), planned);
    return plan;
  }
  plan.spans = group_into_runs(align(segments, row.words), planned);
  // The runs are built even for an edited row, because whole_row takes its speaker from them.
  if (row.text && !text_matches_words(*row.text, row.words)) plan.spans = whole_row(std::move(plan.spans), *row.text);
  return plan;
}

}  // namespace

std::vector<ChildSpan> group_into_runs(std::span<const DiarizedWord> words,
                                       std::span<const PlannedMeetingSpeaker> planned_speakers) {
  std::vector<ChildSpan> spans;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto& w = words[i];
    // Compares segments, not speakers, so two adjacent segments of one speaker still give two
    // spans. Segment indexes 0, 0, 1, none, none, 0 give four spans with ordinals 0 to 3.
    if (i == 0 || w.segment_index != words[i - 1].segment_index) {
      ChildSpan span{.ordinal = spans.size()};
      if (w.speaker && w.segment_index) {
        span.speaker_key = w.speaker;
        // The key above is kept even when no planned speaker matches and this id stays empty.
        span.local_speaker_id = planned_speaker_for(*w.speaker, planned_speakers);
      }
      spans.push_back(std::move(span));
    }
    // The first word has always opened a span, so back() is valid.
    auto& current = spans.back();
    current.words.push_back(speech::WordTiming{.word = w.word, .start_sec = w.start, .end_sec = w.end,
                                               .confidence = w.confidence});
    // Skipping blank words avoids double spaces: "so", "" and "yes" give "so yes".
    if (!w.word.empty()) {
      if (!current.text.empty()) current.text += ' ';
      current.text += w.word;
    }
  }
  return spans;
}

std::vector<RowSplitPlan> split_rows_to_clusters_with_row_words(
    std::span<const TranscriptRowWithWords> rows, std::span<const database::TranscriptSegment> segments,
    std::span<const PlannedMeetingSpeaker> planned_speakers) {
  std::vector<RowSplitPlan> plans;
  plans.reserve(rows.size());
  for (const auto& row : rows) {
    plans.push_back(plan_row({row.id, row.audio_start_time, row.audio_end_time, row.words, &row.text}, segments,
                             planned_speakers));
  }
  return plans;
}

std::vector<RowSplitPlan> split_rows_to_clusters(std::span<const TranscriptRow> rows,
                                                 std::span<const database::TranscriptSegment> segments,
                                                 std::span<const PlannedMeetingSpeaker> planned_speakers,
                                                 std::span<const speech::WordTiming> meeting_words) {
  // The words ordered by midpoint (NaN midpoints belong to no row), so each row finds its words by two binary
  // searches instead of a scan of the whole meeting.
  struct Midpoint {
    double at;
    std::size_t word;
  };
  std::vector<Midpoint> by_midpoint;
  by_midpoint.reserve(meeting_words.size());
  for (std::size_t i = 0; i < meeting_words.size(); ++i) {
    const double at = (meeting_words[i].start_sec + meeting_words[i].end_sec) / 2.0;
    // NaN compares false with everything, which would break the ordering that the sort and the
    // searches rely on.
    if (!std::isnan(at)) by_midpoint.push_back({at, i});
  }
  std::stable_sort(by_midpoint.begin(), by_midpoint.end(),
                   [](const Midpoint& x, const Midpoint& y) { return x.at < y.at; });
  std::vector<RowSplitPlan> plans;
  plans.reserve(rows.size());
  std::vector<std::size_t> picked;
  std::vector<speech::WordTiming> row_words;
  for (const auto& row : rows) {
    picked.clear();
    row_words.clear();
    // An invalid window leaves the word list empty, and its missing times are never dereferenced.
    if (is_valid_window(row.audio_start_time, row.audio_end_time)) {
      const auto first = std::lower_bound(by_midpoint.begin(), by_midpoint.end(), *row.audio_start_time,
                                          [](const Midpoint& m, double t) { return m.at < t; });
      // Both searches stop at the first midpoint not below the bound, so the start is included and
      // the end is not. A word from 1.5 to 2.5 has midpoint 2.0 and goes to the row 2 to 4, not to
      // the row 0 to 2.
      const auto last = std::lower_bound(first, by_midpoint.end(), *row.audio_end_time,
                                         [](const Midpoint& m, double t) { return m.at < t; });
      for (auto it = first; it != last; ++it) picked.push_back(it->word);
      std::sort(picked.begin(), picked.end());  // back into meeting-word order
      for (std::size_t i : picked) row_words.push_back(meeting_words[i]);
    }
    // The null text turns off the edit check, since these rows carry no text to compare.
    plans.push_back(
        plan_row({row.id, row.audio_start_time, row.audio_end_time, row_words, nullptr}, segments, planned_speakers));
  }
  return plans;
}

}  // namespace corvane::diarization
