// The webhook fan-out under a burst: one event published on the bus reaches 500 allowed subscriptions, each
// delivered to a loopback endpoint (a stub answering 204), through the real fan-out, worker, resolution, pinned
// clients, signing, the delivery semaphore and the delivery log. Measured: from the publish until all 500 rows
// are final (counter "not_success": rows of all iterations that ended otherwise). Goal: all "success", under 2 s.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "database/pool.h"
#include "database/sqlite.h"
#include "gateway/integrations/egress_consent.h"
#include "gateway/lifecycle/event_bus.h"
#include "gateway/events/envelope.h"
#include "gateway/lifecycle/schema.h"
#include "gateway/integrations/switches.h"
#include "gateway/webhooks/dispatcher.h"
#include "gateway/webhooks/store.h"
#include "shell/runtime.h"
#include "util/testing/http_stub.h"
#include "util/testing/temp_dir.h"

namespace {

using namespace corvane;
using namespace corvane::gateway;

// The number of subscriptions inserted, the last argument to create_impl and the row count the
// polling loop waits for, so these move together.
constexpr int SUBSCRIPTIONS = 500;

// Ends the whole process, so setup steps need no failure path of their own. std::exit does not
// unwind the stack, so the callers' locals are not destroyed.
[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "webhook_fanout_bench: {}\n", what);
  std::exit(1);
}

// The condition is pasted into the SQL text, so pass literals only. The result wraps an optional:
// the first test catches a failed query, the second a missing row.
std::int64_t rows_with(const database::Pool& pool, const char* condition) {
  auto c = pool.acquire();
  if (!c) die(c.error().text());
  auto n = (*c)->query_optional<std::int64_t>(fmt::format("SELECT COUNT(*) FROM webhook_deliveries WHERE {}", condition),
                                              std::vector<database::Value>{},
                                              [](const database::Statement& s) { return s.get_int64(0); });
  if (!n || !*n) die("count failed");
  return **n;
}

void BM_OneEventTo500Subscriptions(benchmark::State& state) {
  // Declared first and so destroyed last, after the pool and the stub that are created below.
  util::testing::TempDir tmp{"cz-webhook-fanout-bench"};
  // WAL, as the application opens its database.
  if (auto made = database::Connection::open(tmp.path() / "bench.sqlite", {.create = true, .journal_mode = "WAL"});
      !made) {
    die(made.error().text());
  }
  auto pool = database::Pool::connect(tmp.path() / "bench.sqlite");
  if (!pool) die(pool.error().text());
  if (auto r = ensure_gateway_schema(*pool); !r) die(r.error().text());
  util::testing::HttpStub stub([](const util::testing::StubRequest&) { return util::testing::StubReply{204, ""}; });
  const std::string url = stub.base_url() + "/hook";
  (void)pool->execute("INSERT INTO gateway_consumers (id, kind, name, created_at, enabled) "
                      "VALUES ('c1', 'cli', 'bench', '2026-01-01T00:00:00+00:00', 1)");
  (void)pool->execute("INSERT INTO gateway_tokens (id, token_hash, client_name, scopes, created_at, consumer_id) "
                      "VALUES ('t1', 'h', 'bench', 'read', '2026-01-01T00:00:00+00:00', 'c1')");
  // One decision is enough: every subscription uses this URL and belongs to c1 through token t1.
  if (auto r = egress_consent::decide(*pool, "c1", *egress_consent::host_of(url),
                                      egress_consent::ConsentState::Allowed);
      !r) {
    die(r.error().text());
  }
  for (int i = 0; i < SUBSCRIPTIONS; ++i) {
    if (!webhooks::store::create_impl(*pool, "t1", url, {"job.completed"}, "at-least-once", SUBSCRIPTIONS)) {
      die("subscription insert failed");
    }
  }
  set_webhook_local_allowlist({"127.0.0.1:" + std::to_string(stub.port())});
  GATEWAY_ENABLED = true;
  WEBHOOKS_LIVE = true;
  LISTENERS_BOUND = true;
  shell::Runtime runtime;
  double not_delivered = 0;

  for (auto _ : state) {
    // Clearing the old rows and wiring up a new bus stay outside the measured time.
    state.PauseTiming();
    (void)pool->execute("DELETE FROM webhook_deliveries");
    // Held in an optional so that the bus can be destroyed at a chosen point, inside the paused
    // section at the end of the iteration.
    std::optional<EventBus> bus(std::in_place);
    // Subscribed here and not in the spawned task, so the receiver exists before the publish even
    // if the task starts late.
    auto held = std::make_shared<BusReceiver>(bus->subscribe());
    auto db = *pool;
    runtime.spawn_task([&runtime, held, db]() {
      return webhooks::dispatcher::spawn_webhook_fanout(runtime, std::move(*held), db);
    });
    state.ResumeTiming();
    // Serves only the 60 s limit below; the reported time comes from the benchmark library.
    const auto start = std::chrono::steady_clock::now();
    bus->publish(events::make_event("job.completed", "job-1"));
    // Rows not yet inserted keep the count below 500 just as pending ones do, so the loop waits
    // for both. Polling can add about 2 ms and a query to the result.
    while (rows_with(*pool, "status != 'pending'") < SUBSCRIPTIONS) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) die("deliveries did not finish");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state.PauseTiming();
    not_delivered += static_cast<double>(rows_with(*pool, "status != 'success'"));
    bus.reset();
    state.ResumeTiming();
  }
  // This counter is per iteration while the next one is a sum: two bad rows in each of three
  // iterations show as 500 and 6.
  state.counters["deliveries"] = SUBSCRIPTIONS;
  state.counters["not_success"] = not_delivered;
  runtime.shutdown();
}

}  // namespace

// Real time, because this thread mostly sleeps while other threads deliver, and its CPU time would
// say little.
BENCHMARK(BM_OneEventTo500Subscriptions)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
