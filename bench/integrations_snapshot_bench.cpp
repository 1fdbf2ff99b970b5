// The price of one Settings > Integrations snapshot over a busy gateway database: 200 consumers, each with a live
// credential, 5 webhook subscriptions (1,000 in all) and 2 destinations, plus 200 door-history rows, built through
// the same builder the `get_integrations_snapshot` command runs (consumers, subscriptions, destinations, doors,
// pairing window, approvals, history). Goal: a snapshot in under 50 ms (the median of the runs is reported).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "database/database_manager.h"
#include "database/pool.h"
#include "gateway/integrations/integrations_snapshot.h"
#include "gateway/pairing/pairing_store.h"
#include "gateway/lifecycle/schema.h"
#include "util/testing/temp_dir.h"

namespace {

using namespace corvane;
using namespace corvane::gateway;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "integrations_snapshot_bench: {}\n", what);
  std::exit(1);
}

constexpr int CONSUMERS = 200;
constexpr int SUBSCRIPTIONS_PER_CONSUMER = 5;

// The filled database, shared by all iterations. The folder is declared before the pool, so it
// outlives it.
struct Fixture {
  util::testing::TempDir tmp{"cz-integrations-snapshot-bench"};
  database::Pool pool;

  Fixture() {
    auto manager = database::DatabaseManager::open((tmp.path() / "corvane_meetings.sqlite").string(),
                                                   (tmp.path() / "corvane_meetings.db").string());
    if (!manager) die(manager.error().text());
    pool = manager->pool();
    // Both schemas must exist before the fill, which inserts straight into their tables.
    if (!ensure_gateway_schema(pool) || !pairing_store::ensure_pairing_claim_schema(pool)) die("schema failed");
    // {0} is 200 consumers and {1} is 1,000 subscriptions. Consumers go in first because tokens
    // and consents are selected from them: 'c17' gets token 't17'. Subscriptions go round the
    // tokens by 1 + i % 200, so i = 1, 201, 401, 601 and 801 all belong to 't2', and i = 200 to
    // 't1'. Every third consumer is a device, the others keys. Each consumer gets two consent
    // rows, one host allowed and one pending. Times split i into minutes and seconds, so row 200
    // is stamped 03:20 past the hour.
    const std::string fill = fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
        "INSERT INTO gateway_consumers (id, kind, name, created_at, enabled) "
        "SELECT 'c' || i, CASE i % 3 WHEN 0 THEN 'device' ELSE 'key' END, 'consumer ' || i, "
        "printf('2025-01-01T08:%02d:%02d+00:00', i / 60, i % 60), 1 FROM n;"
        "INSERT INTO gateway_tokens (id, token_hash, client_name, consumer_id, scopes, reach, created_at, "
        "last_used_at, is_revoked) SELECT 't' || substr(id, 2), 'h' || id, name, id, 'read,write', "
        "CASE kind WHEN 'device' THEN 'network' ELSE 'computer' END, created_at, created_at, 0 FROM gateway_consumers;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {1}) "
        "INSERT INTO webhook_subscriptions (id, owner_token_id, url, events, delivery_mode, hmac_secret, created_at) "
        "SELECT 's' || i, 't' || (1 + i % {0}), 'https://hooks' || (i % 2) || '.example.com/in/' || i, "
        "'job.completed,recording.started', 'json', 'secret', '2025-01-01T09:00:00+00:00' FROM n;"
        "INSERT INTO gateway_egress_consent (consumer_id, host, state, decided_at) "
        "SELECT id, 'https://hooks0.example.com:443', 'allowed', created_at FROM gateway_consumers;"
        "INSERT INTO gateway_egress_consent (consumer_id, host, state, decided_at) "
        "SELECT id, 'https://hooks1.example.com:443', 'pending', created_at FROM gateway_consumers;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO gateway_door_events (id, timestamp, actor, event) "
        "SELECT 'e' || i, printf('2025-01-01T07:%02d:%02d+00:00', i / 60, i % 60), 'user', "
        "CASE i % 2 WHEN 0 THEN 'lan-opened' ELSE 'webhooks-closed' END FROM n;",
        CONSUMERS, CONSUMERS * SUBSCRIPTIONS_PER_CONSUMER);
    // The statements run as one script; an error ends the program, so a partly filled store is
    // never timed.
    if (auto done = pool.execute_script(fill); !done) die(done.error().text());
  }
  // Runs before the members are destroyed, so the database is closed before its folder goes.
  ~Fixture() { pool.close(); }
};

void BM_IntegrationsSnapshot(benchmark::State& state) {
  // Static, so the store is filled once, before the timed loop, even if the library calls this
  // function again.
  static Fixture f;
  // A fixed moment later than every filled timestamp, so each run builds from the same inputs.
  const auto now = util::parse_rfc3339("2025-01-01T10:00:00+00:00").value();
  snapshot::SnapshotInputs inputs;
  inputs.running = true;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto built = snapshot::build_snapshot(f.pool, inputs, now);
    // The clock stops before the checks below, so they stay out of the median and maximum.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!built) die(built.error().message);
    // A snapshot that lost consumers would look fast; this stops the run instead of reporting it.
    if (built->consumers.size() != CONSUMERS) die("consumers missing");
    benchmark::DoNotOptimize(built);
  }
  // Both counters need the sorted order. With 20 runs the median is ms[10], the upper of the two
  // middle values, and the last element is the slowest run.
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}

// The fixed iteration count guarantees that `ms` is not empty when the counters are computed. The
// goal is not enforced here; the counters only report.
BENCHMARK(BM_IntegrationsSnapshot)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
