// The loopback listener under many clients, through every layer of a real start (outcome recorder, API-on gate,
// hardening, routing, token check with its last-use time, scope check), in a process whose allocator is bounded
// as the program's is: authenticated GET /v1/meetings of a read key over a store of 1,000 and then 10,000
// meetings of 20 transcript rows each (filled as the program fills it, bench/store_fill.h), and GET /health, each
// over HTTP/1.1 and over HTTP/2 with 1, 64 and 1,000 keep-alive connections. Each connection has one request in
// flight at a time; the counters are requests per second and the p50 and p99 latency in milliseconds. HTTP/1.1
// runs on this program's own client; HTTP/2 on `h2load` (Debian's nghttp2-client) with prior knowledge, one
// stream per connection, its per-request log read for the percentiles (CORVANE_BENCH_H2LOAD_OUTPUT=1 prints
// h2load's own report too). Goals (8 cores): the meeting list at 64 connections at least 2,000 req/s with a p99
// under 100 ms on either protocol; at 10,000 meetings no slower than at 1,000 by more than a third; at 1,000
// connections no error and a p99 under 1 s; /health no slower than before.
//
// Unauthenticated bodies: the strict reader on a 2 MiB object of 200,000 members, with and without one repeated
// key (goal: under 100 ms, the repeat still refused), and /health latency while eight such bodies arrive at
// POST /v1/pair/request over and over (goal: a p99 under 50 ms).
//
// Memory after a burst: the resident set before each run of 64 or more connections, at its peak and a while after
// its connections closed (CORVANE_BENCH_SETTLE_SECONDS, 30 by default), in MiB; and the same around 4,200
// connections that trickle request bodies to POST /v1/pair/request until the listener cuts them off. Goal: back
// within 30 MB of the figure before.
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gateway_bench_router.h"
#include "process_memory.h"
#include "store_fill.h"
#include "database/database_manager.h"
#include "gateway/auth/auth.h"
#include "gateway/auth/consumer_store.h"
#include "gateway/lifecycle/deps.h"
#include "gateway/lifecycle/runtime.h"
#include "gateway/lifecycle/schema.h"
#include "gateway/server/server.h"
#include "gateway/server_version.h"
#include "gateway/integrations/switches.h"
#include "shell/headless/headless_shell.h"
#include "util/allocator_policy.h"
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

// The allocator as the program bounds it at its start, before the process's second thread.
[[maybe_unused]] const bool kAllocatorBound = (util::bound_process_allocator(), true);

constexpr int ROWS_PER_MEETING = 20;
constexpr int CLIENT_THREADS = 4;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "gateway_load_bench: {}\n", what);
  std::exit(1);
}

struct NullSink final : gateway::RuntimeSink {
  void emit_api_state(const gateway::ApiStateSnapshot&) override {}
  void unlisten(gateway::ListenerId) override {}
};

// One gateway generation serving on a free loopback port for the whole run, over a store that grows as the
// benchmarks ask for more meetings (they run in the order they are declared, the smaller store first).
struct Served {
  util::testing::TempDir tmp{"cz-gateway-load-bench"};
  database::Pool pool;
  std::unique_ptr<shell::HeadlessShell> shell;
  std::string token;
  std::uint16_t port = 0;
  int meetings = 0;

  // At least `count` meetings in the store.
  void hold_meetings(int count) {
    if (count <= meetings) return;
    const auto start = Clock::now();
    bench::fill_meetings(pool, meetings, count, ROWS_PER_MEETING, (tmp.path() / "meetings").string());
    fmt::print(stderr, "gateway_load_bench: {} meetings stored in {:.1f} s\n", count - meetings,
               std::chrono::duration<double>(Clock::now() - start).count());
    meetings = count;
  }

  Served() {
    util::raise_descriptor_limit();
    auto manager = database::DatabaseManager::open((tmp.path() / "corvane_meetings.sqlite").string(),
                                                   (tmp.path() / "corvane_meetings.db").string());
    if (!manager) die(manager.error().text());
    pool = manager->pool();
    if (!gateway::ensure_gateway_schema(pool)) die("gateway schema failed");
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

void report(benchmark::State& state, std::vector<double> latencies_ms, double seconds, double errors) {
  const double count = static_cast<double>(latencies_ms.size());
  state.counters["req_per_s"] = seconds > 0 ? count / seconds : 0;
  state.counters["p50_ms"] = percentile(latencies_ms, 0.50);
  state.counters["p99_ms"] = percentile(latencies_ms, 0.99);
  state.counters["errors"] = errors;
  if (errors != 0) state.SkipWithError("some requests failed");
}

void report(benchmark::State& state, Run run) {
  report(state, std::move(run.latencies_ms), run.seconds, static_cast<double>(run.errors));
}

// The resident set before a burst (from the watch's making), at its peak and once the burst has settled.
class ResidentWatch {
 public:
  ResidentWatch() : before_mib_(bench::status_mib("VmRSS")) { bench::reset_peak(); }

  // Waits for the burst to settle, then sets the counters.
  void report(benchmark::State& state) const {
    state.counters["rss_before_mib"] = before_mib_;
    state.counters["rss_peak_mib"] = bench::status_mib("VmHWM");
    const char* settle = std::getenv("CORVANE_BENCH_SETTLE_SECONDS");
    std::this_thread::sleep_for(std::chrono::seconds(settle ? std::atoi(settle) : 30));
    state.counters["rss_after_mib"] = bench::status_mib("VmRSS");
  }

 private:
  double before_mib_;
};

// What one benchmark asks: a meeting list over a store of `meetings` (0: /health), on `connections`.
struct Target {
  int meetings;
  int connections;
  bool list() const { return meetings > 0; }
  std::string path() const { return list() ? "/v1/meetings" : "/health"; }
  int requests() const { return std::max(list() ? 4000 : connections == 1 ? 20'000 : 100'000, connections * 8); }
};

void run_http1(benchmark::State& state, const Target& t) {
  auto& s = served();
  std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", t.path());
  if (t.list()) request += fmt::format("Authorization: Bearer {}\r\n", s.token);
  request += "\r\n";
  Run last;
  for (auto _ : state) last = load(s.port, request, t.connections, t.requests());
  report(state, std::move(last));
}

// h2load's per-request log: start time and status, then the microseconds until the end of the response.
std::vector<double> h2load_latencies_ms(const std::filesystem::path& log, std::size_t& errors) {
  std::vector<double> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    long long started = 0, status = 0;
    double micros = 0;
    if (!(fields >> started >> status >> micros)) continue;
    if (status != 200) {
      ++errors;
      continue;
    }
    out.push_back(micros / 1000.0);
  }
  return out;
}

void run_http2(benchmark::State& state, const Target& t) {
  auto& s = served();
  const auto h2load = util::find_program_on_path("h2load");
  if (!h2load) {
    state.SkipWithError("h2load is not installed (scripts/setup-deps.sh installs nghttp2-client)");
    return;
  }
  const auto log = s.tmp.path() / "h2load.log";
  // Windows of 16 MiB, as browsers and curl open them, so that flow control paces nothing on loopback.
  std::vector<std::string> argv = {h2load->string(), "-n", std::to_string(t.requests()), "-c",
                                   std::to_string(t.connections), "-m", "1", "-t",
                                   std::to_string(std::min(t.connections, CLIENT_THREADS)), "-w", "24", "-W", "24",
                                   "--log-file", log.string()};
  if (t.list()) argv.insert(argv.end(), {"-H", "authorization: Bearer " + s.token});
  argv.push_back(fmt::format("http://127.0.0.1:{}{}", s.port, t.path()));
  std::string out;
  for (auto _ : state) {
    std::filesystem::remove(log);
    auto child = util::ChildGuard::spawn(argv, {.pipe_stdout = true, .pipe_stderr = true});
    if (!child) die(child.error());
    auto done = std::move(*child).wait_with_output();
    if (!done) die(done.error());
    out = std::move(done->stdout_data);
  }
  if (std::getenv("CORVANE_BENCH_H2LOAD_OUTPUT")) fmt::print(stderr, "{}\n", out);
  std::smatch m;
  double seconds = 0;
  if (std::regex_search(out, m, std::regex(R"(finished in ([0-9.]+)(ms|s),)"))) {
    seconds = std::stod(m[1]) / (m[2] == "ms" ? 1000.0 : 1.0);
  }
  std::size_t errors = 0;
  auto latencies = h2load_latencies_ms(log, errors);
  if (std::regex_search(out, m, std::regex(R"(([0-9]+) failed, ([0-9]+) errored)"))) {
    errors = std::max<std::size_t>(errors, std::stoul(m[1]) + std::stoul(m[2]));
  }
  if (latencies.empty() || errors) fmt::print(stderr, "{}\n", out);
  report(state, std::move(latencies), seconds, static_cast<double>(errors));
}

void BM_Load(benchmark::State& state) {
  const Target t{static_cast<int>(state.range(0)), static_cast<int>(state.range(2))};
  served().hold_meetings(t.meetings);
  state.counters["meetings"] = t.meetings;
  const ResidentWatch resident;
  if (state.range(1) == 2) {
    run_http2(state, t);
  } else {
    run_http1(state, t);
  }
  if (t.connections >= 64) resident.report(state);
}
// /health, then the list over 1,000 and over 10,000 meetings (the store only grows), each over HTTP/1.1 and
// HTTP/2 at 1, 64 and 1,000 connections.
void targets(benchmark::internal::Benchmark* b) {
  b->ArgNames({"meetings", "http", "connections"});
  for (int meetings : {0, 1000, 10000}) {
    for (int http : {1, 2}) {
      for (int connections : {1, 64, 1000}) b->Args({meetings, http, connections});
    }
  }
}
BENCHMARK(BM_Load)->Apply(targets)->Iterations(1)->UseRealTime();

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

// Whether the server has ended `fd` (end of stream or reset), without waiting.
bool ended_by_server(int fd) {
  char chunk[4096];
  for (;;) {
    const auto n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

// 4,200 connections (more than the listener's cap of 4,096) each send the head of a 100,000-byte body to
// POST /v1/pair/request and then a byte a second, below the minimum rate, until the listener has closed them all.
void BM_TrickledBodiesBurst(benchmark::State& state) {
  constexpr int kConnections = 4200;
  auto& s = served();
  const std::string head =
      "POST /v1/pair/request HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 100000\r\n\r\n{";
  const ResidentWatch resident;
  std::size_t refused = 0;
  for (auto _ : state) {
    std::vector<int> fds;
    for (int i = 0; i < kConnections; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(s.port);
      ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
          ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
        ++refused;
        if (fd >= 0) ::close(fd);
        continue;
      }
      fds.push_back(fd);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!fds.empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      std::erase_if(fds, [](int fd) {
        if (!ended_by_server(fd) &&
            (::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1 || errno == EAGAIN || errno == EWOULDBLOCK)) {
          return false;
        }
        ::close(fd);
        return true;
      });
    }
    state.counters["left_open"] = static_cast<double>(fds.size());
    for (int fd : fds) ::close(fd);
  }
  state.counters["refused"] = static_cast<double>(refused);
  resident.report(state);
}
BENCHMARK(BM_TrickledBodiesBurst)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
