// The loopback listener answering GET /health over keep-alive connections, through every outer layer (outcome
// recorder, API-on gate, hardening, routing): one connection and 16 connections, each a client thread sending
// one request and reading its reply at a time. Goal: at least 10,000 requests per second at 16 connections.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "gateway/lifecycle/runtime.h"
#include "gateway/server/server.h"
#include "gateway/integrations/switches.h"
#include "gateway/server_version.h"

namespace {

using namespace corvane;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "gateway_http_bench: {}\n", what);
  std::exit(1);
}

struct NullSink final : gateway::RuntimeSink {
  void emit_api_state(const gateway::ApiStateSnapshot&) override {}
  void unlisten(gateway::ListenerId) override {}
};

// One gateway generation serving on a free loopback port for the whole run.
std::uint16_t serving_port() {
  static const std::uint16_t port = [] {
    static shell::Runtime runtime;
    gateway::set_server_version("1.0.0");
    gateway::GatewayRuntime record(std::make_unique<NullSink>());
    const std::uint64_t generation = record.start().value();
    gateway::set_gateway_runtime(std::move(record));
    gateway::GATEWAY_ENABLED = true;
    std::uint16_t free = 0;
    {
      net::io_context io;
      tcp::acceptor probe(io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
      free = probe.local_endpoint().port();
    }
    runtime.spawn_task([free, generation]() -> shell::Task<void> {
      co_await gateway::serve_http(gateway::GatewayState{}, fmt::format("127.0.0.1:{}", free), generation);
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gateway::LISTENERS_BOUND.load()) {
      if (std::chrono::steady_clock::now() > deadline) die("the listener did not bind");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return free;
  }();
  return port;
}

void BM_HealthKeepAlive(benchmark::State& state) {
  const std::uint16_t port = serving_port();
  net::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  boost::beast::flat_buffer buffer;
  for (auto _ : state) {
    net::write(socket, net::buffer(request));
    bhttp::response<bhttp::string_body> response;
    bhttp::read(socket, buffer, response);
    if (response.result_int() != 200) {
      state.SkipWithError("GET /health did not answer 200");
      break;
    }
    benchmark::DoNotOptimize(response.body().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthKeepAlive)->Threads(1)->Threads(16)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
