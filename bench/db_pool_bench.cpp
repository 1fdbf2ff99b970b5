// The meetings database pool under 32 concurrent tasks: each iteration borrows a connection, runs a short read
// (and, in the mixed case, every tenth iteration a write) and gives it back.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <unistd.h>

#include "database/database_manager.h"

namespace {

using corvane::database::DatabaseManager;
using corvane::database::Value;

// Two benchmarks, each run by 32 threads, share one pool over a database that the first caller
// creates and fills with 100 meetings, ids m0 to m99. call_once holds the other threads back until
// it is filled, and the static manager keeps the pool usable for both benchmarks. Each iteration's
// lease ends with the loop body, so the time includes borrowing and giving back.
const DatabaseManager& shared_manager() {
  static std::once_flag once;
  static std::optional<DatabaseManager> manager;
  std::call_once(once, [] {
    auto dir = std::filesystem::temp_directory_path() / ("corvane-pool-bench-" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id would already hold m0 to m99, so it is
    // cleared first.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto m = DatabaseManager::open((dir / "corvane_meetings.sqlite").string(), "");
    if (!m) std::abort();
    for (int i = 0; i < 100; ++i) {
      auto id = "m" + std::to_string(i);
      (void)m->pool().execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)",
                              {Value(id), Value("Meeting " + id), Value(std::string("2025-01-02T03:04:05+00:00"))});
    }
    manager.emplace(std::move(*m));
  });
  return *manager;
}

void BM_PoolRead(benchmark::State& state) {
  const auto& pool = shared_manager().pool();
  for (auto _ : state) {
    auto c = pool.acquire();
    if (!c) {
      state.SkipWithError(c.error().text().c_str());
      break;
    }
    auto n = (*c)->query<std::int64_t>("SELECT count(*) FROM meetings", {},
                                       [](const auto& s) { return s.get_int64(0); });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PoolRead)->Threads(32)->UseRealTime();

void BM_PoolMixed(benchmark::State& state) {
  const auto& pool = shared_manager().pool();
  // Each thread has its own counter, so all of them walk through the same ids and meet on the same
  // rows.
  std::int64_t i = 0;
  for (auto _ : state) {
    auto c = pool.acquire();
    if (!c) {
      state.SkipWithError(c.error().text().c_str());
      break;
    }
    // Writes fall on multiples of ten, so they touch only m0, m10 and so on to m90: i = 20 updates
    // m20 and i = 110 updates m10. Reads take the other 90 ids.
    if (++i % 10 == 0) {
      auto r = (*c)->execute("UPDATE meetings SET updated_at = ?1 WHERE id = ?2",
                             {Value(std::string("2025-01-03T00:00:00+00:00")), Value("m" + std::to_string(i % 100))});
      benchmark::DoNotOptimize(r);
    } else {
      auto n = (*c)->query<std::string>("SELECT title FROM meetings WHERE id = ?1",
                                        std::vector<Value>{Value("m" + std::to_string(i % 100))},
                                        [](const auto& s) { return s.get_text(0); });
      benchmark::DoNotOptimize(n);
    }
  }
}
BENCHMARK(BM_PoolMixed)->Threads(32)->UseRealTime();

}  // namespace
