// The price of authentication and auditing on the gateway: GET /v1/search with a valid bearer token through the
// router with its real layers (token lookup, last-use update, consumer read, scope and peer check, one audit
// insert with its prune), over an audit log already holding 50,000 rows. Goals: median below 2 ms with one
// client; with 16 clients at once at least 1,000 requests/s and p99 below 100 ms. The route's own handler is not
// part of the measurement (the audit row is written for whatever it answers).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <vector>

#include "gateway_bench_router.h"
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

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "gateway_auth_bench: {}\n", what);
  std::exit(1);
}

struct Fixture {
  util::testing::TempDir tmp{"cz-gateway-auth-bench"};
  std::unique_ptr<shell::HeadlessShell> shell;
  database::Pool pool;
  std::unique_ptr<Router> router;
  std::string token;

  Fixture() {
    // The application's own database, as it is opened at launch.
    auto manager = database::DatabaseManager::open((tmp.path() / "corvane_meetings.sqlite").string(),
                                                   (tmp.path() / "corvane_meetings.db").string());
    if (!manager) die(manager.error().text());
    pool = manager->pool();
    if (!ensure_gateway_schema(pool)) die("schema failed");
    auto filled = pool.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
        "INSERT INTO gateway_audit_log (id, timestamp, operation, result) "
        "SELECT 'old-' || i, '2025-01-01T00:00:00+00:00', 'POST /v1/recording/start', 200 FROM n");
    if (!filled) die(filled.error().text());
    auto minted = consumer_store::provision_credential(std::nullopt, pool, "bench", "bench", {"read"},
                                                       ConsumerKind::Key, false);
    if (!minted || !consumer_store::set_enabled(pool, "bench", true)) die("provisioning failed");
    token = minted->second;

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

  GatewayRequest request() const {
    GatewayRequest r = make_request(http::verb::get, "/v1/search?q=standup");
    r.head.set(http::field::authorization, "Bearer " + token);
    r.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 40000);
    return r;
  }

  // `clients` tasks, each sending `per_client` requests one after another; the latency of every request.
  std::vector<double> run(int clients, int per_client) {
    std::vector<std::promise<std::vector<double>>> done(static_cast<std::size_t>(clients));
    std::vector<std::future<std::vector<double>>> results;
    for (auto& d : done) results.push_back(d.get_future());
    for (auto& d : done) {
      shell->runtime().spawn_task([this, &d, per_client]() -> shell::Task<void> {
        std::vector<double> ms;
        for (int i = 0; i < per_client; ++i) {
          const auto start = Clock::now();
          auto pending = router->handle(request());
          auto response = co_await std::move(pending);
          if (response.message.result() == http::status::unauthorized) die("the token was refused");
          ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        d.set_value(std::move(ms));
      });
    }
    std::vector<double> all;
    for (auto& r : results) {
      auto part = r.get();
      all.insert(all.end(), part.begin(), part.end());
    }
    return all;
  }
};

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AuditedSearch(benchmark::State& state) {
  auto& f = fixture();
  const int clients = static_cast<int>(state.range(0));
  const int per_client = clients == 1 ? 200 : 100;
  std::vector<double> latencies;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto ms = f.run(clients, per_client);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    latencies.insert(latencies.end(), ms.begin(), ms.end());
  }
  state.counters["median_ms"] = percentile(latencies, 0.5);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["requests_per_s"] = static_cast<double>(latencies.size()) / seconds;
  auto rows = f.pool.acquire();
  if (rows) {
    auto n = (*rows)->query_optional<std::int64_t>("SELECT COUNT(*) FROM gateway_audit_log", std::vector<database::Value>{},
                                                   [](const database::Statement& s) { return s.get_int64(0); });
    if (n && *n) state.counters["audit_rows"] = static_cast<double>(**n);
  }
}

BENCHMARK(BM_AuditedSearch)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
