// The interface's transcript search over a growing store: the LIKE scan has no index to use, so the time per
// query should grow about linearly with the number of segments. The gateway's paged search is measured beside it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "database/database_manager.h"
#include "database/meetings_repository.h"
#include "database/repository_sql.h"
#include "database/transcripts_repository.h"

namespace {

using namespace corvane::database;

constexpr int kSegmentsPerMeeting = 500;

struct Store {
  std::filesystem::path dir;
  Pool pool;
};

// One store per size, built once and kept for the whole run.
Store& store_with(std::int64_t segments) {
  static std::map<std::int64_t, std::unique_ptr<Store>> stores;
  auto& slot = stores[segments];
  if (slot) return *slot;
  slot = std::make_unique<Store>();
  slot->dir = std::filesystem::temp_directory_path() /
              ("corvane-search-bench-" + std::to_string(::getpid()) + "-" + std::to_string(segments));
  std::filesystem::remove_all(slot->dir);
  std::filesystem::create_directories(slot->dir);
  auto mgr = DatabaseManager::open((slot->dir / "corvane_meetings.sqlite").string(),
                                   (slot->dir / "corvane_meetings.db").string());
  if (!mgr) throw std::runtime_error(mgr.error().text());
  slot->pool = mgr->pool();

  static const char* kWords[] = {"budget", "roadmap", "customer", "release", "hiring",  "design", "latency", "quarter",
                                 "review", "launch",  "pricing",  "support", "meeting", "follow", "notes"};
  std::mt19937 rng(42);
  auto lease = slot->pool.acquire();
  if (!lease) throw std::runtime_error(lease.error().text());
  auto tx = repo_sql::Transaction::begin(lease->get());
  for (std::int64_t i = 0; i < segments; ++i) {
    const std::string meeting = "meeting-" + std::to_string(i / kSegmentsPerMeeting);
    if (i % kSegmentsPerMeeting == 0) {
      (void)MeetingsRepository::upsert_finalized_row(lease->get(), meeting, "Weekly " + meeting, std::nullopt,
                                                     "completed");
    }
    TranscriptSegment seg;
    for (int w = 0; w < 18; ++w) seg.text += std::string(kWords[rng() % 15]) + " ";
    if (i % 1000 == 7) seg.text += "needle-term ";
    seg.timestamp = "00:00";
    seg.audio_start_time = static_cast<double>(i % kSegmentsPerMeeting) * 3.0;
    seg.audio_end_time = *seg.audio_start_time + 3.0;
    seg.speaker = i % 2 ? "mic" : "system";
    seg.sequence_id = static_cast<std::uint64_t>(i);
    (void)TranscriptsRepository::insert_segment_row(lease->get(), meeting, seg);
  }
  (void)tx->commit();
  return *slot;
}

void BM_search_transcripts(benchmark::State& state) {
  Store& s = store_with(state.range(0));
  const bool speakers = state.range(1) != 0;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto r = TranscriptsRepository::search_transcripts(s.pool, "needle-term", s.dir, speakers);
    if (!r) state.SkipWithError(r.error().c_str());
    hits = r ? r->size() : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_search_transcripts)
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->ArgNames({"segments", "speakers"})
    ->Unit(benchmark::kMillisecond);

void BM_search_transcripts_page(benchmark::State& state) {
  Store& s = store_with(state.range(0));
  for (auto _ : state) {
    auto r = TranscriptsRepository::search_transcripts_page(s.pool, "needle-term", 50, 0);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_search_transcripts_page)->Arg(10'000)->Arg(100'000)->ArgName("segments")->Unit(benchmark::kMillisecond);

}  // namespace
