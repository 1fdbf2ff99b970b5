// Row planning of a two-hour meeting: 2,000 transcript rows of ten words each (20,000 words) against 800 speaker
// segments of four speakers. It runs once per diarization of a meeting, in both forms: from each row's stored
// words (a run from the interface or the job) and from the meeting's word list that a fresh transcription brings
// (import, retranscription), whose words are first placed in their rows. Goal: under 100 ms per form on one core.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <vector>

#include "diarization/row_plan.h"

namespace {

using namespace corvane::diarization;
using corvane::database::TranscriptSegment;
using corvane::speech::WordTiming;

constexpr double kMeetingSeconds = 7'200.0;
constexpr std::size_t kRows = 2'000;
constexpr std::size_t kWordsPerRow = 10;
constexpr std::size_t kSegments = 800;

struct Meeting {
  std::vector<TranscriptSegment> segments;
  std::vector<PlannedMeetingSpeaker> speakers;
  std::vector<TranscriptRowWithWords> stored_rows;
  std::vector<TranscriptRow> rows;
  std::vector<WordTiming> words;
};

Meeting make_meeting() {
  Meeting m;
  for (std::size_t p = 0; p < 4; ++p) {
    PlannedMeetingSpeaker s;
    s.speaker_key = s.default_label = fmt::format("Speaker {}", p + 1);
    s.local_speaker_id = p;
    s.display_order = static_cast<std::int64_t>(p);
    m.speakers.push_back(std::move(s));
  }
  const double seg_len = kMeetingSeconds / kSegments;
  for (std::size_t i = 0; i < kSegments; ++i) {
    m.segments.push_back(TranscriptSegment{.id = fmt::format("diar-{}-{}", i % 4, i),
                                           .audio_start_time = i * seg_len,
                                           .audio_end_time = (i + 1) * seg_len - 0.05,
                                           .speaker = fmt::format("Speaker {}", i % 4 + 1)});
  }
  const double row_len = kMeetingSeconds / kRows;
  const double word_len = row_len / kWordsPerRow;
  for (std::size_t r = 0; r < kRows; ++r) {
    TranscriptRowWithWords row{fmt::format("row-{}", r), r * row_len, (r + 1) * row_len, "", {}};
    for (std::size_t w = 0; w < kWordsPerRow; ++w) {
      const double start = r * row_len + w * word_len;
      WordTiming word{fmt::format("word{}", w), start, start + word_len * 0.8, 0.9f};
      if (!row.text.empty()) row.text += ' ';
      row.text += word.word;
      row.words.push_back(word);
      m.words.push_back(std::move(word));
    }
    m.rows.push_back({row.id, row.audio_start_time, row.audio_end_time});
    m.stored_rows.push_back(std::move(row));
  }
  return m;
}

void BM_PlanFromStoredRowWords(benchmark::State& state) {
  const Meeting m = make_meeting();
  for (auto _ : state) {
    auto plans = split_rows_to_clusters_with_row_words(m.stored_rows, m.segments, m.speakers);
    benchmark::DoNotOptimize(plans.data());
    if (plans.size() != kRows) state.SkipWithError("wrong plan count");
  }
}
BENCHMARK(BM_PlanFromStoredRowWords)->Unit(benchmark::kMillisecond);

void BM_PlanFromMeetingWords(benchmark::State& state) {
  const Meeting m = make_meeting();
  for (auto _ : state) {
    auto plans = split_rows_to_clusters(m.rows, m.segments, m.speakers, m.words);
    benchmark::DoNotOptimize(plans.data());
    if (plans.size() != kRows) state.SkipWithError("wrong plan count");
  }
}
BENCHMARK(BM_PlanFromMeetingWords)->Unit(benchmark::kMillisecond);

}  // namespace
