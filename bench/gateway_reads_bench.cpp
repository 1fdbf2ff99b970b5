// The gateway's two heaviest reads, each a whole request through the router with its real layers (token check,
// scope check, the audit row of a content read): GET /v1/meetings/:id/transcript of a meeting of 5,000
// segments, each with its word timings, goal a median of at most 80 ms; GET /v1/meetings for a caller whose
// consumer is restricted to 50 meetings of a store holding 10,000, goal a median of at most 50 ms. The store is
// filled as the program fills it (bench/store_fill.h).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gateway_bench_router.h"
#include "store_fill.h"
#include "database/database_manager.h"
#include "database/pool.h"
#include "gateway/auth/auth.h"
#include "gateway/auth/consumer_store.h"
#include "gateway/lifecycle/deps.h"
#include "gateway/lifecycle/schema.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/temp_dir.h"

namespace {

using namespace corvane;
using namespace corvane::gateway;
using Clock = std::chrono::steady_clock;

constexpr int SEGMENTS = 5000;
constexpr int WORDS_PER_SEGMENT = 12;
constexpr int MEETINGS = 10000;
constexpr int SCOPED_MEETINGS = 50;
constexpr int ROWS_PER_MEETING = 20;
const std::string LONG_MEETING = bench::filled_meeting_id(1);

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "gateway_reads_bench: {}\n", what);
  std::exit(1);
}

std::vector<database::WordTiming> words_of(int segment) {
  std::vector<database::WordTiming> out;
  for (int w = 0; w < WORDS_PER_SEGMENT; ++w) {
    // Times in centiseconds, as the engine's timestamps come.
    const double start = (segment * 400 + w * 30) / 100.0;
    out.push_back({fmt::format("word{}", w), start, start + 0.25, 0.87f});
  }
  return out;
}

struct Fixture {
  util::testing::TempDir tmp{"cz-gateway-reads-bench"};
  std::unique_ptr<shell::HeadlessShell> shell;
  database::Pool pool;
  std::unique_ptr<Router> router;
  std::string reader;
  std::string scoped_reader;

  Fixture() {
    auto manager = database::DatabaseManager::open((tmp.path() / "corvane_meetings.sqlite").string(),
                                                   (tmp.path() / "corvane_meetings.db").string());
    if (!manager) die(manager.error().text());
    pool = manager->pool();
    if (!ensure_gateway_schema(pool)) die("gateway schema failed");
    bench::fill_meetings(pool, 0, MEETINGS, ROWS_PER_MEETING, (tmp.path() / "meetings").string());
    // One long meeting: its rows replaced by SEGMENTS rows with their word timings.
    std::vector<database::TranscriptSegment> segments(SEGMENTS);
    for (int i = 0; i < SEGMENTS; ++i) {
      auto& s = segments[static_cast<std::size_t>(i)];
      s.text = fmt::format("Segment {} of the long planning meeting, with a few more words.", i);
      s.timestamp = fmt::format("2026-03-01T{:02}:{:02}:{:02}+00:00", i / 3600, i / 60 % 60, i % 60);
      s.audio_start_time = i * 4.0;
      s.audio_end_time = i * 4.0 + 3.9;
      s.duration = 4.0;
      s.speaker = i % 2 ? "mic" : "system";
      s.sequence_id = static_cast<std::uint64_t>(i);
      s.words = words_of(i);
    }
    if (auto saved = database::TranscriptsRepository::save_transcript(pool, LONG_MEETING, "Planning", segments,
                                                                      std::nullopt);
        !saved) {
      die(saved.error());
    }
    auto minted = consumer_store::provision_credential(std::nullopt, pool, "bench", "bench", {"read"},
                                                       ConsumerKind::Key, false);
    auto scoped = consumer_store::provision_credential(std::nullopt, pool, "scoped", "scoped", {"read"},
                                                       ConsumerKind::Key, false);
    if (!minted || !scoped || !consumer_store::set_enabled(pool, "bench", true) ||
        !consumer_store::set_enabled(pool, "scoped", true)) {
      die("provisioning failed");
    }
    reader = minted->second;
    scoped_reader = scoped->second;
    std::string mode;
    for (int i = 0; i < SCOPED_MEETINGS; ++i) mode += fmt::format("{}{}", i ? "," : "", bench::filled_meeting_id(1 + i * 197));
    if (!pool.execute("UPDATE gateway_consumers SET meeting_scope_mode = ? WHERE id = 'scoped'", {mode})) {
      die("scope failed");
    }

    // No recording runs here: no meeting of the store is "recording", so the recording control is never asked.
    auto made = bench::make_bench_router(tmp.path() / "app", pool);
    if (!made) die(made.error());
    shell = std::move(made->shell);
    router = std::move(made->router);
  }
  ~Fixture() {
    router.reset();
    shell.reset();
    pool.close();
  }

  // The latency of each of `count` requests of `target`, one after another; the first reply's body size.
  std::vector<double> run(const std::string& target, const std::string& token, int count, std::size_t& bytes) {
    std::promise<std::vector<double>> done;
    auto result = done.get_future();
    shell->runtime().spawn_task([&]() -> shell::Task<void> {
      std::vector<double> ms;
      for (int i = 0; i < count; ++i) {
        GatewayRequest r = make_request(http::verb::get, target);
        r.head.set(http::field::authorization, "Bearer " + token);
        r.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 40000);
        const auto start = Clock::now();
        auto pending = router->handle(std::move(r));
        auto response = co_await std::move(pending);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (response.message.result() != http::status::ok) die(target + ": " + response.message.body());
        bytes = response.message.body().size();
      }
      done.set_value(std::move(ms));
    });
    return result.get();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void measure(benchmark::State& state, const std::string& target, bool scoped) {
  auto& f = fixture();
  std::vector<double> latencies;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto ms = f.run(target, scoped ? f.scoped_reader : f.reader, 20, bytes);
    latencies.insert(latencies.end(), ms.begin(), ms.end());
  }
  state.counters["median_ms"] = percentile(latencies, 0.5);
  state.counters["p90_ms"] = percentile(latencies, 0.9);
  state.counters["body_kb"] = static_cast<double>(bytes) / 1024.0;
}

void BM_TranscriptOf5000Segments(benchmark::State& state) {
  measure(state, "/v1/meetings/" + LONG_MEETING + "/transcript", false);
}
void BM_RestrictedListOf10000Meetings(benchmark::State& state) { measure(state, "/v1/meetings?limit=20", true); }

BENCHMARK(BM_TranscriptOf5000Segments)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RestrictedListOf10000Meetings)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
