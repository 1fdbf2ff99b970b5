// The loopback listener under many clients, through every layer of a real start (outcome recorder, API-on gate,
// hardening, routing, token check with its last-use time, scope check): authenticated GET /v1/meetings over a
// store of 1,000 meetings with 1, 64 and 1,000 keep-alive connections, and GET /health with 64. Each connection
// sends one request and reads its reply at a time; the counters are requests per second and the p50 and p99
// latency in milliseconds. Goals (8 cores): the meeting list at 64 connections at least 2,000 req/s with a p99
// under 100 ms, at 1,000 connections no error and a p99 under 1 s; /health at 64 no slower than before.
//
// Unauthenticated bodies: the strict reader on a 2 MiB object of 200,000 members, with and without one repeated
// key (goal: under 100 ms, the repeat still refused), and /health latency while eight such bodies arrive at
// POST /v1/pair/request over and over (goal: a p99 under 50 ms).
//
// HTTP/2: `h2load` (Debian's nghttp2-client) with prior knowledge against /health and the authenticated meeting list,
// 64 streams in flight over 8 connections (goal: req/s no lower than the HTTP/1.1 figures above at 64 connections,
// read in the same run). CORVANE_BENCH_H2LOAD_OUTPUT=1 prints h2load's own report too.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gateway_bench_router.h"
#include "store_fill.h"
#include "database/database_manager.h"
#include "gateway/auth.h"
#include "gateway/consumer_store.h"
#include "gateway/deps.h"
#include "gateway/runtime.h"
#include "gateway/schema.h"
#include "gateway/server.h"
#include "gateway/server_version.h"
#include "gateway/switches.h"
#include "shell/headless/headless_shell.h"
#include "util/descriptor_limit.h"
#include "util/json.h"
#include "util/process.h"
#include "util/program_launch.h"
#include "util/testing/temp_dir.h"

namespace {

using namespace corvane;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int MEETINGS = 1000;
constexpr int CLIENT_THREADS = 4;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "gateway_load_bench: {}\n", what);
  std::exit(1);
}

struct NullSink final : gateway::RuntimeSink {
  void emit_api_state(const gateway::ApiStateSnapshot&) override {}
  void unlisten(gateway::ListenerId) override {}
};

// One gateway generation over a store of MEETINGS meetings, serving on a free loopback port for the whole run.
struct Served {
  util::testing::TempDir tmp{"cz-gateway-load-bench"};
  database::Pool pool;
  std::unique_ptr<shell::HeadlessShell> shell;
  std::string token;
  std::uint16_t port = 0;

  Served() {
    util::raise_descriptor_limit();
    auto manager = database::DatabaseManager::open((tmp.path() / "corvane_meetings.sqlite").string(),
                                                   (tmp.path() / "corvane_meetings.db").string());
    if (!manager) die(manager.error().text());
    pool = manager->pool();
    if (!gateway::ensure_gateway_schema(pool)) die("gateway schema failed");
    bench::fill_store(pool, [](database::Connection& c) {
      auto filled = c.execute(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
          "INSERT INTO meetings (id, title, created_at, updated_at, status) "
          "SELECT 'meeting-' || i, 'Meeting ' || i, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i * 600, "
          "'unixepoch'), strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i * 600, 'unixepoch'), 'completed' FROM n",
          {std::int64_t{MEETINGS}});
      if (!filled) die(filled.error().text());
    });
    auto minted = gateway::consumer_store::provision_credential(std::nullopt, pool, "bench", "bench", {"read"},
                                                                gateway::ConsumerKind::Key, false);
    if (!minted || !gateway::consumer_store::set_enabled(pool, "bench", true)) die("provisioning failed");
    token = minted->second;

    shell::ShellHooks hooks;
    hooks.app_data_dir = [app = tmp.path() / "app"] { return util::Result<std::filesystem::path>(app); };
    auto built = shell::HeadlessShell::build(std::move(hooks));
    if (!built) die(built.error());
    shell = std::move(*built);
    gateway::GatewayState state;
    state.deps = std::make_shared<gateway::RealGatewayDeps>(*shell, std::make_shared<database::Pool>(pool), nullptr,
                                                            nullptr);

    gateway::set_server_version("1.0.0");
    gateway::GatewayRuntime record(std::make_unique<NullSink>());
    const std::uint64_t generation = record.start().value();
    gateway::set_gateway_runtime(std::move(record));
    gateway::GATEWAY_ENABLED = true;
    {
      asio::io_context io;
      tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
      port = probe.local_endpoint().port();
    }
    gateway::ListenerOptions options;
    options.layers = gateway::auth::auth_layers();
    shell->runtime().spawn_task([state, generation, port = port, options]() -> shell::Task<void> {
      co_await gateway::serve_http(state, fmt::format("127.0.0.1:{}", port), generation, options);
    });
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!gateway::LISTENERS_BOUND.load()) {
      if (Clock::now() > deadline) die("the listener did not bind");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

Served& served() {
  static Served* s = new Served();  // kept to the end: the listener runs on its runtime
  return *s;
}

struct Run {
  std::vector<double> latencies_ms;
  std::size_t errors = 0;
  double seconds = 0;
};

// `connections` keep-alive clients sending `request` until `total` replies have come, on CLIENT_THREADS threads.
Run load(std::uint16_t port, const std::string& request, int connections, int total) {
  asio::io_context io;
  std::atomic<int> remaining{total};
  std::mutex mutex;
  Run run;
  run.latencies_ms.reserve(static_cast<std::size_t>(total));
  auto client = [&]() -> asio::awaitable<void> {
    tcp::socket socket(io);
    boost::system::error_code ec;
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      std::lock_guard lock(mutex);
      ++run.errors;
      co_return;
    }
    socket.set_option(tcp::no_delay(true));
    boost::beast::flat_buffer buffer;
    std::vector<double> mine;
    std::size_t failed = 0;
    while (remaining.fetch_sub(1) > 0) {
      const auto start = Clock::now();
      co_await asio::async_write(socket, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
      bhttp::response<bhttp::string_body> response;
      if (!ec) co_await bhttp::async_read(socket, buffer, response, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || response.result_int() != 200) {
        ++failed;
        break;
      }
      mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::lock_guard lock(mutex);
    run.errors += failed;
    run.latencies_ms.insert(run.latencies_ms.end(), mine.begin(), mine.end());
  };
  for (int i = 0; i < connections; ++i) asio::co_spawn(io, client, asio::detached);
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < CLIENT_THREADS; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

void report(benchmark::State& state, Run run) {
  const double count = static_cast<double>(run.latencies_ms.size());
  state.counters["req_per_s"] = run.seconds > 0 ? count / run.seconds : 0;
  state.counters["p50_ms"] = percentile(run.latencies_ms, 0.50);
  state.counters["p99_ms"] = percentile(run.latencies_ms, 0.99);
  state.counters["errors"] = static_cast<double>(run.errors);
  if (run.errors) state.SkipWithError("some requests failed");
}

void BM_MeetingListConnections(benchmark::State& state) {
  auto& s = served();
  const int connections = static_cast<int>(state.range(0));
  const std::string request = fmt::format(
      "GET /v1/meetings HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n\r\n", s.token);
  Run last;
  for (auto _ : state) last = load(s.port, request, connections, std::max(4000, connections * 8));
  report(state, std::move(last));
}
BENCHMARK(BM_MeetingListConnections)->Arg(1)->Arg(64)->Arg(1000)->Iterations(1)->UseRealTime();

void BM_HealthConnections(benchmark::State& state) {
  auto& s = served();
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  Run last;
  for (auto _ : state) last = load(s.port, request, static_cast<int>(state.range(0)), 100'000);
  report(state, std::move(last));
}
BENCHMARK(BM_HealthConnections)->Arg(64)->Iterations(1)->UseRealTime();

// h2load's requests per second, its mean request time and its failed or errored requests.
void BM_Http2H2load(benchmark::State& state) {
  auto& s = served();
  const bool meetings = state.range(0) != 0;
  const auto h2load = util::find_program_on_path("h2load");
  if (!h2load) {
    state.SkipWithError("h2load is not installed (scripts/setup-deps.sh installs nghttp2-client)");
    return;
  }
  // Windows of 16 MiB, as browsers and curl open them, so that flow control paces nothing on loopback.
  std::vector<std::string> argv = {h2load->string(), "-n", meetings ? "20000" : "200000", "-c", "8", "-m", "8",
                                   "-w", "24", "-W", "24"};
  if (meetings) argv.insert(argv.end(), {"-H", "authorization: Bearer " + s.token});
  argv.push_back(fmt::format("http://127.0.0.1:{}{}", s.port, meetings ? "/v1/meetings" : "/health"));
  std::string out;
  for (auto _ : state) {
    auto child = util::ChildGuard::spawn(argv, {.pipe_stdout = true, .pipe_stderr = true});
    if (!child) die(child.error());
    auto done = std::move(*child).wait_with_output();
    if (!done) die(done.error());
    out = std::move(done->stdout_data);
  }
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(finished in [^,]+, ([0-9.]+) req/s)"))) {
    state.counters["req_per_s"] = std::stod(m[1]);
  }
  if (std::regex_search(out, m, std::regex(R"(time for request:\s+\S+\s+\S+\s+([0-9.]+)(us|ms|s))"))) {
    const double scale = m[2] == "us" ? 0.001 : m[2] == "ms" ? 1.0 : 1000.0;
    state.counters["mean_ms"] = std::stod(m[1]) * scale;
  }
  double errors = -1;
  if (std::regex_search(out, m, std::regex(R"(([0-9]+) failed, ([0-9]+) errored)"))) {
    errors = std::stod(m[1]) + std::stod(m[2]);
  }
  state.counters["errors"] = errors;
  if (std::getenv("CORVANE_BENCH_H2LOAD_OUTPUT")) fmt::print(stderr, "{}\n", out);
  if (errors != 0) {
    fmt::print(stderr, "{}\n", out);
    state.SkipWithError("h2load reported failed requests");
  }
}
BENCHMARK(BM_Http2H2load)->ArgName("meetings")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

std::string many_members(bool repeated) {
  std::string body = "{";
  // About 2 MiB: 200,000 members of ten or so bytes each.
  for (int i = 0; i < 200'000; ++i) body += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i % 10);
  if (repeated) body += ",\"k7\":0";
  return body + "}";
}

void BM_StrictReaderManyMembers(benchmark::State& state) {
  const std::string body = many_members(state.range(0) != 0);
  for (auto _ : state) {
    auto parsed = util::parse_strict(body);
    if (parsed.has_value() == (state.range(0) != 0)) state.SkipWithError("unexpected result");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_StrictReaderManyMembers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HealthWhileLargeBodiesArrive(benchmark::State& state) {
  auto& s = served();
  const std::string body = many_members(false);
  const std::string post = fmt::format(
      "POST /v1/pair/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([&] {
      while (!stop.load()) {
        asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code ec;
        socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), s.port), ec);
        if (ec) continue;
        asio::write(socket, asio::buffer(post), ec);
        boost::beast::flat_buffer buffer;
        bhttp::response<bhttp::string_body> response;
        if (!ec) bhttp::read(socket, buffer, response, ec);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Run last;
  for (auto _ : state) last = load(s.port, "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 1, 500);
  stop = true;
  for (auto& t : senders) t.join();
  report(state, std::move(last));
}
BENCHMARK(BM_HealthWhileLargeBodiesArrive)->Iterations(1)->UseRealTime();

}  // namespace
