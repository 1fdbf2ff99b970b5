// Test support of the gateway's listeners: a blocking HTTP client on real loopback sockets (one raw request,
// one parsed reply, a receive time-out so that a test never hangs), free loopback ports, a port held by
// "another program", a P-256 certificate and key made by `openssl`, external programs found on PATH, and a
// runtime sink that drops what the runtime reports.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gateway/lifecycle/runtime.h"
#include "gateway/tests/poll_support.h"
#include "util/process.h"
#include "util/program_launch.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway::testing {

namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
namespace bhttp = boost::beast::http;

// A runtime sink that drops what the runtime reports, for tests that run the listeners without an application.
class QuietSink final : public RuntimeSink {
 public:
  void emit_api_state(const ApiStateSnapshot&) override {}
  void unlisten(ListenerId) override {}
};

// A loopback port that was free a moment ago, taken below the system's range of ephemeral ports: the test
// processes that run beside this one connect from that range all the time, and any of their connections could
// take a port picked there before the listener under test binds it.
inline std::uint16_t free_port() {
  net::io_context io;
  const auto loopback = net::ip::make_address_v4("127.0.0.1");
  int ephemeral_from = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_from;
  constexpr int kLowest = 10000;
  if (ephemeral_from > kLowest + 1000) {
    static std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> pick(kLowest, ephemeral_from - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const auto port = static_cast<std::uint16_t>(pick(random));
      boost::system::error_code error;
      tcp::acceptor probe(io);
      probe.open(tcp::v4(), error);
      if (!error) probe.bind(tcp::endpoint(loopback, port), error);
      if (!error) return port;
    }
  }
  tcp::acceptor acceptor(io, tcp::endpoint(loopback, 0));
  return acceptor.local_endpoint().port();
}

// Another program listening on a loopback port.
struct PortBlocker {
  net::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// One blocking connection to 127.0.0.1 (or `host`); every read gives up after 10 s.
class Client {
 public:
  explicit Client(std::uint16_t port, const std::string& host = "127.0.0.1") : socket_(io_) {
    boost::system::error_code ec;
    socket_.connect(tcp::endpoint(net::ip::make_address(host), port), ec);
    connected_ = !ec;
    if (connected_) {
      timeval timeout{10, 0};
      ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
  }
  bool connected() const { return connected_; }

  bool send(const std::string& raw) {
    boost::system::error_code ec;
    net::write(socket_, net::buffer(raw), ec);
    return !ec;
  }

  // The next reply, or none when the connection ended (or timed out) first.
  std::optional<bhttp::response<bhttp::string_body>> reply() {
    bhttp::response<bhttp::string_body> response;
    boost::system::error_code ec;
    bhttp::read(socket_, buffer_, response, ec);
    if (ec) return std::nullopt;
    return response;
  }

  std::optional<bhttp::response<bhttp::string_body>> get(const std::string& target, const std::string& extra = {}) {
    if (!send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n")) return std::nullopt;
    return reply();
  }

  // Whether the server ended the connection (end of stream or reset) before anything else arrived.
  bool closed_by_server() {
    char byte = 0;
    boost::system::error_code ec;
    if (buffer_.size() > 0) return false;
    socket_.read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

  // Reads raw bytes until `text` has arrived (or the connection ends); answers everything read.
  std::string read_until_text(const std::string& text) {
    std::string seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[4096];
    while (seen.find(text) == std::string::npos) {
      boost::system::error_code ec;
      const std::size_t n = socket_.read_some(net::buffer(chunk), ec);
      if (ec) break;
      seen.append(chunk, n);
    }
    return seen;
  }

  tcp::socket& socket() { return socket_; }

 private:
  net::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
};

inline bool connect_refused(std::uint16_t port) { return !Client(port).connected(); }

inline std::string program(std::string_view name) {
  auto found = util::find_program_on_path(name);
  return found ? found->string() : std::string(name);
}

// Runs a program to its end with both outputs captured.
inline util::ChildOutput run_program(std::vector<std::string> argv) {
  argv.front() = program(argv.front());
  auto child = util::ChildGuard::spawn(argv, {.pipe_stdout = true, .pipe_stderr = true});
  if (!child) return {util::ExitStatus{1 << 8}, "", child.error()};
  auto output = std::move(*child).wait_with_output();
  if (!output) return {util::ExitStatus{1 << 8}, "", output.error()};
  return *output;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs the current test again inside a network namespace of its own (`unshare -rn`) with the environment
// variable `flag` set, and checks that it passed there. Answers the reason to skip when the system offers no
// such namespace.
inline std::optional<std::string> rerun_in_network_namespace(const char* flag) {
  auto probe = run_program({"unshare", "-rn", "true"});
  if (!probe.status.exited() || probe.status.code() != 0) return "no network namespace: " + probe.stderr_data;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto child = util::ChildGuard::spawn(
      {program("unshare"), "-rn", self,
       std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()},
      {.pipe_stdout = true, .pipe_stderr = true, .environment = {{flag, "1"}}});
  EXPECT_TRUE(child) << child.error();
  if (!child) return std::nullopt;
  auto output = std::move(*child).wait_with_output();
  EXPECT_TRUE(output) << output.error();
  if (!output) return std::nullopt;
  EXPECT_TRUE(output->status.exited() && output->status.code() == 0) << output->stdout_data << output->stderr_data;
  EXPECT_NE(output->stdout_data.find("[  PASSED  ] 1 test"), std::string::npos) << output->stdout_data;
  return std::nullopt;
}

// A self-signed P-256 certificate for "localhost" and its key, as PEM texts.
struct TlsPair {
  std::string certificate;
  std::string key;
};
inline TlsPair make_tls_pair(const std::filesystem::path& folder) {
  const auto cert = folder / "cert.pem";
  const auto key = folder / "key.pem";
  auto made = run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-days", "2", "-subj", "/CN=localhost", "-keyout", key.string(), "-out",
                           cert.string()});
  EXPECT_TRUE(made.status.exited() && made.status.code() == 0) << made.stderr_data;
  return {read_text(cert), read_text(key)};
}

}  // namespace corvane::gateway::testing
