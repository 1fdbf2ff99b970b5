// The gateway's two heaviest reads, each a whole request through the router with its real layers (token check,
// scope check, the audit row of a content read): GET /v1/meetings/:id/transcript of a meeting of 5,000
// segments, each with its word timings, goal a median of at most 80 ms; GET /v1/meetings for a caller whose
// consumer is restricted to 50 meetings of a store holding 10,000, goal a median of at most 50 ms.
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
#include "gateway/auth.h"
#include "gateway/consumer_store.h"
#include "gateway/deps.h"
#include "gateway/schema.h"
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

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "gateway_reads_bench: {}\n", what);
  std::exit(1);
}

std::string words_json(int segment) {
  std::string out = "[";
  for (int w = 0; w < WORDS_PER_SEGMENT; ++w) {
    // Times in centiseconds, as the engine's timestamps come.
    const double start = (segment * 400 + w * 30) / 100.0;
    out += fmt::format(R"({}{{"word":"word{}","startSec":{},"endSec":{},"confidence":0.87}})", w ? "," : "", w,
                       start, start + 0.25);
  }
  return out + "]";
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
    bench::fill_store(pool, [](database::Connection& c) {
      auto fail = [](const auto& r) {
        if (!r) die(r.error().text());
      };
      fail(c.execute(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
          "INSERT INTO meetings (id, title, created_at, updated_at, status) "
          "SELECT 'meeting-' || i, 'Meeting ' || i, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i * 600, "
          "'unixepoch'), strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i * 600, 'unixepoch'), 'completed' FROM n",
          {std::int64_t{MEETINGS}}));
      for (int i = 0; i < SEGMENTS; ++i) {
        fail(c.execute(
            "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, "
            "duration, speaker, words) VALUES (?, 'meeting-1', ?, ?, ?, ?, 4.0, ?, ?)",
            {fmt::format("t-{:05}", i),
             fmt::format("Segment {} of the long planning meeting, with a few more words.", i),
             fmt::format("{:02}:{:02}", i / 60 % 60, i % 60), i * 4.0, i * 4.0 + 3.9,
             std::string(i % 2 ? "mic" : "system"), words_json(i)}));
      }
    });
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
    for (int i = 0; i < SCOPED_MEETINGS; ++i) mode += fmt::format("{}meeting-{}", i ? "," : "", 1 + i * 197);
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
  measure(state, "/v1/meetings/meeting-1/transcript", false);
}
void BM_RestrictedListOf10000Meetings(benchmark::State& state) { measure(state, "/v1/meetings?limit=20", true); }

BENCHMARK(BM_TranscriptOf5000Segments)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RestrictedListOf10000Meetings)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
