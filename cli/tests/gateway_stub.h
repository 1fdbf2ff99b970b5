// Test support: a loopback HTTP/1.1 server standing in for the gateway (127.0.0.1, an ephemeral port). A test
// scripts each answer: status, reason phrase, body, or a peer that never answers, or one that sends its head and
// part of the body and then stalls. Every request is kept (method, target, headers by lower-case name, body).
// Header-only on Boost.Beast; each connection has its own thread; the destructor releases held answers and joins.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvane::cli::testing {

struct StubRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  // The lookup is exact, so a name with capitals finds nothing; record_of stores the names in
  // lower case.
  std::optional<std::string> header(const std::string& lower_name) const {
    auto found = headers.find(lower_name);
    return found == headers.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
};

// json() fills the first two members by position and the other factories name theirs in
// declaration order, so reordering the members breaks the factories.
struct StubReply {
  enum class Mode { Answer, Silent, StallBody };
  unsigned status = 200;
  std::string body;
  std::optional<std::string> reason;  // the standard phrase when absent
  std::string content_type = "application/json";
  Mode mode = Mode::Answer;

  static StubReply json(unsigned status, std::string body) { return {status, std::move(body)}; }
  // A server-sent event stream (the waits), sent whole and closed.
  static StubReply events(std::string body) {
    return {.status = 200, .body = std::move(body), .content_type = "text/event-stream"};
  }
  // The request is still recorded and passed to the handler; the connection then stays open until
  // the stub is destroyed or stops.
  static StubReply silent() { return {.mode = Mode::Silent}; }
  // Announces `body` plus 1,000 more bytes, sends `body` and never the rest.
  static StubReply stall(unsigned status, std::string body) {
    return {.status = status, .body = std::move(body), .mode = Mode::StallBody};
  }
};

// What the stubs keep of one request.
inline StubRequest record_of(const boost::beast::http::request<boost::beast::http::string_body>& req) {
  StubRequest record{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
  for (const auto& field : req) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // If a field is repeated, the last value replaces the earlier ones.
    record.headers[name] = std::string(field.value());
  }
  return record;
}

// The handler runs on the connection threads, so two requests can be in it at once, and a handler
// that changes shared state needs its own lock. mutex_ guards the descriptors, the thread list and
// the requests while those threads run.
class GatewayStub {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;

  explicit GatewayStub(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
    namespace ip = boost::asio::ip;
    // Port 0 lets the system choose a free port, which is why port_ can be read only after the
    // bind.
    const ip::tcp::endpoint endpoint(ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, since the loop uses the listening acceptor and the other members from its
    // first pass.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  explicit GatewayStub(StubReply reply) : GatewayStub([reply](const StubRequest&) { return reply; }) {}

  ~GatewayStub() {
    // The order matters. The flag ends the accept loop and any hold(); joining the accept thread
    // means that no connection thread is added afterwards; the shutdown then wakes threads blocked
    // on a socket, so that the joins can finish.
    stopping_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    {
      // The lock ends with this block, because serve() takes the same mutex before it returns;
      // holding it across the joins would deadlock.
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : connection_threads_) {
      if (t.joinable()) t.join();
    }
  }

  GatewayStub(const GatewayStub&) = delete;
  GatewayStub& operator=(const GatewayStub&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy, so a test can inspect it while connections are still being served.
  std::vector<StubRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Counts accepted connections, including one that closes before sending a full request, so it
  // can exceed the number of requests.
  std::size_t connection_count() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd pfd{acceptor_.native_handle(), POLLIN, 0};
      // Waits at most 20 ms at a time, so that stopping_ is noticed even when nobody connects; a
      // blocking accept would hold up the destructor.
      if (::poll(&pfd, 1, 20) <= 0) continue;
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      // The descriptor is read before the socket is moved into the thread, and listed before that
      // thread starts, so serve() finds it there to remove.
      open_fds_.push_back(socket.native_handle());
      connection_threads_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void hold() {
    while (!stopping_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    http::request_parser<http::string_body> parser;
    // Raises Beast's default limit for request bodies to 128 MiB. A larger body ends the read with
    // an error, and the request is neither recorded nor answered.
    parser.body_limit(128u * 1024u * 1024u);
    http::read(socket, buffer, parser, ec);
    if (!ec) {
      const StubRequest record = record_of(parser.get());
      {
        // Recorded before the handler runs, so a client that has its answer finds the request in
        // requests(). The lock is released first, so the handler may call requests() itself.
        std::lock_guard lock(mutex_);
        requests_.push_back(record);
      }
      const StubReply reply = handler_(record);
      if (reply.mode == StubReply::Mode::Silent) {
        hold();
      } else {
        const std::string reason =
            reply.reason.value_or(std::string(http::obsolete_reason(static_cast<http::status>(reply.status))));
        // A stalled body of 20 bytes is announced as 1020, so a client reading to Content-Length
        // keeps waiting.
        const std::size_t announced = reply.body.size() + (reply.mode == StubReply::Mode::StallBody ? 1000 : 0);
        const std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason +
                                 "\r\nContent-Type: " + reply.content_type +
                                 "\r\nContent-Length: " + std::to_string(announced) + "\r\nConnection: close\r\n\r\n";
        // A failed write is not reported, as a client that gave up may already have closed its
        // end.
        boost::asio::write(socket, boost::asio::buffer(head + reply.body), ec);
        if (reply.mode == StubReply::Mode::StallBody) hold();
      }
    }
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    {
      std::lock_guard lock(mutex_);
      // Removed before the close: a closed descriptor's number can be reused, and the destructor
      // would then shut down something else.
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), socket.native_handle()), open_fds_.end());
    }
    socket.close(ec);
  }

  Handler handler_;
  // Must stay above acceptor_, which is constructed from it and destroyed before it.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> connection_threads_;
  std::vector<StubRequest> requests_;
};

// A loopback port on which nothing listens (it was bound and released).
inline std::uint16_t closed_port() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  // The number is read while the port is still bound; the acceptor releases it on return.
  return acceptor.local_endpoint().port();
}

}  // namespace corvane::cli::testing
