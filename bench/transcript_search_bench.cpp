// The transcript searches over a growing store, with the indexes (lookup:1) and row by row (lookup:0) side by
// side; each line's label names the plan it used. The scan grows linearly with the number of segments; with the
// indexes a selective query, the speaker labels and the first pages of a common word should cost about the same
// at any size. Also measured: the database size with and without the index, and what the index's
// triggers add to inserting one segment in its own transaction, as a live meeting does a few times a second.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "database/database_manager.h"
#include "database/meetings_repository.h"
#include "database/repository_sql.h"
#include "database/transcript_search_index.h"
#include "database/transcripts_repository.h"

namespace {

using namespace corvane::database;

constexpr int kSegmentsPerMeeting = 500;
constexpr const char* kWords[] = {"budget", "roadmap", "customer", "release", "hiring",  "design", "latency", "quarter",
                                  "review", "launch",  "pricing",  "support", "meeting", "follow", "notes"};

struct Store {
  std::filesystem::path dir;
  Pool pool;
  ~Store() {
    pool.close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "transcript_search_bench: {}\n", what);
  std::exit(1);
}

// Meetings of 500 segments each, eighteen random words a segment, "needle-term" in one segment of a thousand.
// Every meeting has a folder under `root` with a metadata.json; one in ten renames its host "Ana".
void insert_rows(Connection& c, std::int64_t segments, const std::filesystem::path& root) {
  std::mt19937 rng(42);
  auto meeting = c.prepare("INSERT INTO meetings (id, title, created_at, updated_at, status, folder_path) VALUES "
                           "(?1, ?2, ?3, ?3, 'completed', ?4)");
  auto segment = c.prepare("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, "
                           "audio_end_time, speaker, sequence_id) VALUES (?1, ?2, ?3, '00:00', ?4, ?5, ?6, ?7)");
  if (!meeting || !segment) die("prepare failed");
  std::string meeting_id, text;
  for (std::int64_t i = 0; i < segments; ++i) {
    if (i % kSegmentsPerMeeting == 0) {
      meeting_id = fmt::format("meeting-{}", i / kSegmentsPerMeeting);
      const std::filesystem::path folder = root / "recordings" / meeting_id;
      std::filesystem::create_directories(folder);
      std::ofstream(folder / "metadata.json")
          << (i / kSegmentsPerMeeting % 10 == 3 ? R"({"host_label": "Ana"})" : R"({"title": "Weekly"})");
      meeting->reset();
      if (!meeting->bind(1, meeting_id) || !meeting->bind(2, "Weekly " + meeting_id) ||
          !meeting->bind(3, "2025-01-02T03:04:05+00:00") || !meeting->bind(4, folder.string()) || !meeting->run()) {
        die("meeting insert failed");
      }
    }
    text.clear();
    for (int w = 0; w < 18; ++w) (text += kWords[rng() % std::size(kWords)]) += ' ';
    if (i % 1000 == 7) text += "needle-term ";
    const double start = static_cast<double>(i % kSegmentsPerMeeting) * 3.0;
    segment->reset();
    if (!segment->bind(1, fmt::format("transcript-{:016x}", i)) || !segment->bind(2, meeting_id) ||
        !segment->bind(3, text) || !segment->bind(4, start) || !segment->bind(5, start + 3.0) ||
        !segment->bind(6, i % 2 ? "mic" : "system") || !segment->bind(7, i) || !segment->run()) {
      die("segment insert failed");
    }
  }
}

// Fills the store in one transaction through prepared statements. Through the insert trigger, a bulk load of
// single-row statements costs about 60 us a row in the index (a million rows: over a minute), so the trigger is
// set aside for the load and the index filled in one pass after it, as the migration fills it. What the trigger
// adds to a live segment is what BM_insert_segment measures.
void fill(Connection& c, std::int64_t segments, bool indexed, const std::filesystem::path& root) {
  auto tx = Transaction::begin(c, Transaction::Mode::Immediate);
  if (!tx) die(tx.error().text());
  std::string trigger;
  if (indexed) {
    auto sql = c.query_optional<std::string>(
        "SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = 'transcripts_fts_after_insert'", {},
        [](Statement& st) { return st.get_text(0); });
    if (!sql || !*sql) die("no insert trigger");
    trigger = **sql;
    if (auto r = c.execute_script("DROP TRIGGER transcripts_fts_after_insert"); !r) die(r.error().text());
  }
  insert_rows(c, segments, root);
  if (indexed) {
    if (auto r = rebuild_transcript_search_index(c); !r) die(r.error().text());
    if (auto r = c.execute_script(trigger); !r) die(r.error().text());
  }
  if (auto r = tx->commit(); !r) die(r.error().text());
}

// One store per size (and per index state), built once and kept for the whole run.
Store& store_with(std::int64_t segments, bool indexed = true) {
  static std::map<std::pair<std::int64_t, bool>, std::unique_ptr<Store>> stores;
  auto& slot = stores[{segments, indexed}];
  if (slot) return *slot;
  slot = std::make_unique<Store>();
  slot->dir = std::filesystem::temp_directory_path() /
              fmt::format("corvane-search-bench-{}-{}-{}", ::getpid(), segments, indexed ? "indexed" : "plain");
  std::filesystem::remove_all(slot->dir);
  std::filesystem::create_directories(slot->dir);
  auto mgr = DatabaseManager::open((slot->dir / "corvane_meetings.sqlite").string(),
                                   (slot->dir / "corvane_meetings.db").string());
  if (!mgr) die(mgr.error().text());
  slot->pool = mgr->pool();
  auto lease = slot->pool.acquire();
  if (!lease) die(lease.error().text());
  if (!indexed) {
    // The store as it was before the index: no table, no triggers.
    if (auto r = lease->get().execute_script("DROP TRIGGER transcripts_fts_after_insert; DROP TRIGGER "
                                             "transcripts_fts_after_update; DROP TRIGGER transcripts_fts_after_delete; "
                                             "DROP TABLE transcripts_fts");
        !r) {
      die(r.error().text());
    }
  }
  fill(lease->get(), segments, indexed, slot->dir);
  return *slot;
}

constexpr std::int64_t kSizes[] = {10'000, 100'000, 1'000'000};

TextMatchLookup lookup_of(const benchmark::State& state, int arg) {
  return state.range(arg) ? TextMatchLookup::indexed : TextMatchLookup::scan;
}

// The interface's search with and without the speaker labels: a selective text (no label holds it), and the name
// of the meetings' renamed host, which the channel-label step must find in one meeting of ten.
void BM_search_transcripts(benchmark::State& state) {
  Store& s = store_with(state.range(0));
  const bool speakers = state.range(1) != 0;
  const TextMatchLookup lookup = lookup_of(state, 2);
  const std::string query = state.range(3) ? "ana" : "needle-term";
  std::size_t hits = 0;
  for (auto _ : state) {
    auto r = TranscriptsRepository::search_transcripts(s.pool, query, s.dir, speakers, lookup);
    if (!r) state.SkipWithError(r.error().c_str());
    hits = r ? r->size() : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
  const bool prefiltered = lookup == TextMatchLookup::indexed && trigram_prefilter(query, true);
  std::string plan = prefiltered ? "text: trigram prefilter" : "text: scan";
  if (speakers) {
    plan += lookup == TextMatchLookup::indexed
                ? "; channels: kept labels first, figures of matching meetings by index seeks"
                : "; channels: every row grouped by meeting, then labels";
  }
  state.SetLabel(plan);
}
BENCHMARK(BM_search_transcripts)
    ->ArgsProduct({{kSizes[0], kSizes[1], kSizes[2]}, {0, 1}, {0, 1}, {0}})
    ->ArgsProduct({{kSizes[2]}, {1}, {0, 1}, {1}})
    ->ArgNames({"segments", "speakers", "lookup", "label"})
    ->Unit(benchmark::kMillisecond);

// The gateway's page: a selective query, and a word that most segments hold, on the first page and deep in the
// results. The label names the form the search took.
void BM_search_transcripts_page(benchmark::State& state) {
  Store& s = store_with(state.range(0));
  const std::string query = state.range(1) ? "roadmap" : "needle-term";
  const TextMatchLookup lookup = lookup_of(state, 2);
  const std::int64_t offset = state.range(3);
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = TranscriptsRepository::search_transcripts_page(s.pool, query, 50, offset, lookup);
    if (!r) state.SkipWithError(r.error().c_str());
    rows = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
  auto lease = s.pool.acquire();
  if (!lease) die(lease.error().text());
  auto plan = TranscriptsRepository::page_lookup(lease->get(), query, 50, offset, lookup);
  state.SetLabel(plan ? std::string(page_lookup_name(*plan)) : plan.error());
}
BENCHMARK(BM_search_transcripts_page)
    ->ArgsProduct({{kSizes[0], kSizes[1], kSizes[2]}, {0, 1}, {0, 1}, {0}})
    ->ArgsProduct({{kSizes[2]}, {0, 1}, {1}, {5000, 300000}})
    ->ArgNames({"segments", "common", "lookup", "offset"})
    ->Unit(benchmark::kMillisecond);

// Reported as counters: the file's bytes, those of the index's tables, and the file without them.
void BM_database_size(benchmark::State& state) {
  Store& s = store_with(state.range(0));
  double total = 0, index = 0;
  for (auto _ : state) {
    auto lease = s.pool.acquire();
    if (!lease) die(lease.error().text());
    auto read = [&](std::string_view sql) {
      auto v = lease->get().query_optional<double>(sql, {}, [](Statement& st) { return st.get_double(0); });
      if (!v || !*v) die("size query failed");
      return **v;
    };
    total = read("SELECT CAST(page_count * page_size AS REAL) FROM pragma_page_count, pragma_page_size");
    index = read("SELECT total(pgsize) FROM dbstat WHERE name = 'transcripts_fts' OR name LIKE 'transcripts_fts_%'");
  }
  state.counters["db_MB"] = total / 1e6;
  state.counters["index_MB"] = index / 1e6;
  state.counters["without_index_MB"] = (total - index) / 1e6;
}
BENCHMARK(BM_database_size)
    ->Arg(kSizes[0])
    ->Arg(kSizes[1])
    ->Arg(kSizes[2])
    ->ArgName("segments")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One segment per transaction (committed and synced like the live path) into a store of 100,000 segments.
void BM_insert_segment(benchmark::State& state) {
  Store& s = store_with(kSizes[1], state.range(0) != 0);
  auto lease = s.pool.acquire();
  if (!lease) die(lease.error().text());
  TranscriptSegment seg;
  seg.text = "a live segment about the roadmap and the budget for the next quarter, needle-term";
  seg.timestamp = "00:00";
  seg.audio_start_time = 1.0;
  seg.speaker = "mic";
  std::uint64_t sequence = 10'000'000;
  for (auto _ : state) {
    seg.sequence_id = sequence++;
    auto tx = repo_sql::Transaction::begin(lease->get());
    if (!tx) die(tx.error());
    if (auto r = TranscriptsRepository::insert_segment_row(lease->get(), "meeting-0", seg); !r) die(r.error());
    if (auto r = tx->commit(); !r) die(r.error());
  }
  state.SetLabel(state.range(0) ? "search index kept by its triggers" : "no search index");
}
BENCHMARK(BM_insert_segment)->Arg(0)->Arg(1)->ArgName("index")->Unit(benchmark::kMicrosecond);

}  // namespace
