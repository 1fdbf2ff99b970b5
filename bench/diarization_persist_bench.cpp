// Storing the diarization of a two-hour meeting: 2,000 transcript rows of ten words each (20,000 words), of which
// 300 are split in two at a speaker change and the rest are labelled in place with their words rewritten, and 8
// speakers with 256-value embeddings, all in one transaction on a real, migrated database file. It runs at the end
// of every diarization and after every transcript save. Goal: under 300 ms.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "database/database_manager.h"
#include "database/sqlite.h"
#include "diarization/service/persist.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using diarization::ChildSpan;
using diarization::PlannedMeetingSpeaker;
using diarization::RowSplitPlan;
using database::TranscriptSegment;
using speech::WordTiming;

// One made-up meeting is built in memory and its diarization is stored ten times, with the
// transcript rows put back before each timed call. The plans, segments and word lists run in
// parallel, index r meaning the same row in each, and the reset relies on this to insert the ids
// that the plans name. The reset has to commit before the timed call, which works on those rows
// through the pool.
constexpr double kMeetingSeconds = 7'200.0;
constexpr std::size_t kRows = 2'000;
constexpr std::size_t kWordsPerRow = 10;
constexpr std::size_t kSplitEvery = kRows / 300;  // rows 0, 6, 12, … (334 rows; the first 300 are split)
constexpr std::size_t kSplitRows = 300;
constexpr std::size_t kSpeakers = 8;

// row_words keeps each row's ten words whole, because a split plan holds them only in two parts.
struct Meeting {
  std::vector<PlannedMeetingSpeaker> speakers;
  std::vector<TranscriptSegment> segments;
  std::vector<RowSplitPlan> plans;
  std::vector<std::vector<WordTiming>> row_words;
};

Meeting make_meeting() {
  Meeting m;
  for (std::size_t p = 0; p < kSpeakers; ++p) {
    PlannedMeetingSpeaker s;
    s.speaker_key = s.default_label = fmt::format("Speaker {}", p + 1);
    s.local_speaker_id = p;
    s.display_order = static_cast<std::int64_t>(p);
    // Each speaker gets a different constant vector, from 0.01 for the first to 0.08 for the
    // eighth.
    s.embedding.assign(256, 0.01f * static_cast<float>(p + 1));
    m.speakers.push_back(std::move(s));
  }
  // 7200 / 2000 gives rows of 3.6 s and words 0.36 s apart. A word lasts 0.288 s, so word 2 of row
  // 1 runs from 4.32 to 4.608.
  const double row_len = kMeetingSeconds / kRows;
  const double word_len = row_len / kWordsPerRow;
  std::size_t split = 0;
  for (std::size_t r = 0; r < kRows; ++r) {
    std::vector<WordTiming> words;
    for (std::size_t w = 0; w < kWordsPerRow; ++w) {
      const double start = r * row_len + w * word_len;
      words.push_back(WordTiming{fmt::format("word{}", w), start, start + word_len * 0.8, 0.9f});
    }
    const std::uint64_t speaker = r % kSpeakers;
    RowSplitPlan plan{fmt::format("row-{:04}", r), {}};
    // Copies the words from one index up to, but not including, the other and joins their text
    // with spaces. It reads words by reference, so the spans must be made before words is moved
    // away below.
    auto span_of = [&](std::size_t from, std::size_t to, std::uint64_t who, std::uint64_t ordinal) {
      ChildSpan span{who, "", {words.begin() + from, words.begin() + to}, std::nullopt, ordinal};
      for (const auto& w : span.words) span.text += (span.text.empty() ? "" : " ") + w.word;
      return span;
    };
    // Row 1794 (299 x 6) is the 300th split; from row 1800 on the counter keeps every row whole.
    if (r % kSplitEvery == 0 && split < kSplitRows) {
      ++split;
      // Row 12 has speaker 12 % 8 = 4 for words 0 to 4 and speaker 5 for words 5 to 9, with
      // ordinals 0 and 1 keeping their order.
      plan.spans = {span_of(0, 5, speaker, 0), span_of(5, 10, (speaker + 1) % kSpeakers, 1)};
    } else {
      plan.spans = {span_of(0, 10, speaker, 0)};
    }
    m.segments.push_back(TranscriptSegment{.audio_start_time = r * row_len,
                                           .audio_end_time = (r + 1) * row_len,
                                           .speaker = m.speakers[speaker].speaker_key});
    m.plans.push_back(std::move(plan));
    m.row_words.push_back(std::move(words));
  }
  return m;
}

// Puts the meeting's rows back as a transcription left them (no speakers, nothing split).
void reset_rows(database::Connection& db, const Meeting& m) {
  // All 2,000 inserts share one transaction, which takes the write lock at the start. The delete
  // goes by meeting, so it also clears rows that a split added in the round before, and the same
  // ids can be inserted again.
  auto tx = database::Transaction::begin(db, database::Transaction::Mode::Immediate);
  if (!tx || !db.execute("DELETE FROM transcripts WHERE meeting_id = 'm1'")) std::abort();
  for (std::size_t r = 0; r < kRows; ++r) {
    const auto words = diarization::service::words_json(m.row_words[r]);
    // The times come from the first word's start and the last word's end, so row 0 runs from 0 to
    // 3.528.
    auto done = db.execute(
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, "
        "speaker, words) VALUES (?, 'm1', 'text', '2025-01-02T03:04:05Z', ?, ?, 3.6, 'mic', ?)",
        {m.plans[r].transcript_id, m.row_words[r].front().start_sec, m.row_words[r].back().end_sec, *words});
    if (!done) std::abort();
  }
  if (!tx->commit()) std::abort();
}

void BM_PersistTwoHourMeeting(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "cz-persist-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path dir = pattern;
  {
    // The inner block closes the lease, pool and manager before the folder is removed.
    auto mgr = database::DatabaseManager::open((dir / "m.sqlite").string(), (dir / "m.db").string());
    if (!mgr) {
      state.SkipWithError(mgr.error().text().c_str());
      return;
    }
    const auto pool = mgr->pool();
    auto lease = pool.acquire();
    // The meeting is inserted once; the resets replace only its transcripts.
    if (!lease || !lease->get().execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', "
                                        "'Bench', '2025-01-02T03:04:05Z', '2025-01-02T03:04:05Z')")) {
      std::abort();
    }
    const Meeting m = make_meeting();
    for (auto _ : state) {
      // The reset rewrites 2,000 rows itself, so it is kept out of the measured time.
      state.PauseTiming();
      reset_rows(lease->get(), m);
      state.ResumeTiming();
      auto ids = diarization::service::persist_diarization(pool, "m1", m.speakers, m.plans, m.segments, {});
      // One id per speaker is expected, so any count but 8 is reported as an error.
      if (!ids || ids->size() != kSpeakers) state.SkipWithError(ids ? "wrong speaker count" : ids.error().c_str());
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_PersistTwoHourMeeting)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
