// A whole-meeting retranscription's row replacement: the 5,000 rows of one meeting deleted and 5,000 new ones
// (twelve words each, with word timings) inserted in one IMMEDIATE transaction, in a store of 200,000 rows with
// the transcript search index in step. Goal: under 500 ms per replacement. The store is filled once per run with
// the index's insert trigger set aside and the index rebuilt afterwards, so the triggers work on a full index; the
// merges the rebuild leaves pending are then finished, so that the replacements are timed on an index in the
// state a store that grew meeting by meeting is in, not paying for the rebuild (the first ten took about a sixth
// longer with them).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <string>

#include "store_fill.h"
#include "database/database_manager.h"
#include "retranscription/row_replacement.h"

namespace {

using namespace corvane;

constexpr int kMeetings = 40;
constexpr int kRowsPerMeeting = 5'000;
constexpr const char* kWords[] = {"budget", "roadmap", "customer", "release", "hiring",  "design", "latency", "quarter",
                                  "review", "launch",  "pricing",  "support", "meeting", "follow", "notes"};

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "retranscription_rows_bench: {}\n", what);
  std::exit(1);
}

std::string sentence(std::mt19937& rng, int words) {
  std::string text;
  for (int w = 0; w < words; ++w) (text += kWords[rng() % std::size(kWords)]) += ' ';
  text.pop_back();
  return text;
}

struct Store {
  std::filesystem::path dir;
  database::Pool pool;

  Store() {
    dir = std::filesystem::temp_directory_path() / fmt::format("cz-retranscription-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    auto manager = database::DatabaseManager::open((dir / "corvane_meetings.sqlite").string(),
                                                   (dir / "corvane_meetings.db").string());
    if (!manager) die(manager.error().text());
    pool = manager->pool();
    bench::fill_store(pool, [](database::Connection& c) {
      std::mt19937 rng(7);
      auto meeting = c.prepare("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?1, 'Weekly', "
                               "'2025-01-02T03:04:05+00:00', '2025-01-02T03:04:05+00:00')");
      auto row = c.prepare("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, "
                           "audio_end_time, assigned_meeting_speaker_id) VALUES (?1, ?2, ?3, '00:00', ?4, ?5, ?6)");
      if (!meeting || !row) die("prepare failed");
      for (int m = 0; m < kMeetings; ++m) {
        const std::string id = fmt::format("meeting-{}", m);
        meeting->reset();
        if (!meeting->bind(1, id) || !meeting->run()) die("meeting insert failed");
        for (int i = 0; i < kRowsPerMeeting; ++i) {
          row->reset();
          const double start = i * 3.0;
          if (!row->bind(1, fmt::format("saved-{}-{}", m, i)) || !row->bind(2, id) ||
              !row->bind(3, sentence(rng, 12)) || !row->bind(4, start) || !row->bind(5, start + 3.0) ||
              !(i % 7 ? row->bind(6, database::Null{}) : row->bind(6, std::int64_t{1})) || !row->run()) {
            die("row insert failed");
          }
        }
      }
    });
    if (auto r = pool.execute_script("INSERT INTO transcripts_fts (transcripts_fts) VALUES ('rebuild')"); !r) {
      die(r.error().text());
    }
    settle_index();
  }
  // Finishes the merges the rebuild left pending, as a store that grew row by row has had them done along the way:
  // each 'merge' command does a bounded amount of that work, and one that changes next to nothing found none left.
  void settle_index() {
    auto lease = pool.acquire();
    if (!lease) die(lease.error().text());
    auto& c = lease->get();
    auto total = [&] {
      auto n = c.query_optional<std::int64_t>("SELECT total_changes()", {},
                                              [](const database::Statement& s) { return s.get_int64(0); });
      if (!n || !*n) die("total_changes failed");
      return **n;
    };
    while (true) {
      const std::int64_t before = total();
      if (auto r = c.execute_script("INSERT INTO transcripts_fts (transcripts_fts, rank) VALUES ('merge', 500)"); !r) {
        die(r.error().text());
      }
      if (total() - before < 2) break;
    }
  }

  ~Store() {
    pool.close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::vector<database::TranscriptSegment> new_segments() {
  std::mt19937 rng(11);
  std::vector<database::TranscriptSegment> out;
  for (int i = 0; i < kRowsPerMeeting; ++i) {
    database::TranscriptSegment s;
    s.id = fmt::format("transcript-{:08x}-new", i);
    s.text = sentence(rng, 12);
    s.timestamp = "2026-01-01T00:00:00+00:00";
    s.audio_start_time = i * 3.0;
    s.audio_end_time = i * 3.0 + 2.8;
    s.duration = 2.8;
    std::vector<speech::WordTiming> words;
    for (int w = 0; w < 12; ++w) {
      const double at = *s.audio_start_time + w * 0.2;
      words.push_back({kWords[w], at, at + 0.18, 0.9f});
    }
    s.words = std::move(words);
    out.push_back(std::move(s));
  }
  return out;
}

void BM_replace_meeting_rows(benchmark::State& state) {
  static Store store;
  static const auto segments = new_segments();
  for (auto _ : state) {
    auto replaced = retranscription::replace_transcript_rows(store.pool, "meeting-17", std::nullopt, segments);
    if (!replaced) die(replaced.error());
    benchmark::DoNotOptimize(replaced->reset_assignment_count);
  }
  state.counters["rows"] = kRowsPerMeeting;
}
BENCHMARK(BM_replace_meeting_rows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
