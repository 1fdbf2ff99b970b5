// Test support: a loopback HTTP/1.1 server (127.0.0.1, an ephemeral port) that answers each request with a
// scripted reply whose body goes out in pieces, optionally without a length and optionally stalling after a
// piece until the stub stops (a server that stops sending without closing). Records each request's target and
// headers. Header-only; one thread per connection; the destructor ends every stall and joins.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::whisper_engine::testing {

struct StreamRequest {
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct StreamReply {
  unsigned status = 200;
  std::vector<std::string> pieces;
  bool announce_length = true;
  std::optional<std::size_t> stall_after;  // hold the connection open after this many pieces
  std::vector<std::pair<std::string, std::string>> headers;
};

class StreamStub {
 public:
  using Handler = std::function<StreamReply(const StreamRequest&)>;
  explicit StreamStub(Handler handler)
      : handler_(std::move(handler)),
        acceptor_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~StreamStub() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    stalled_cv_.notify_all();
    boost::system::error_code ec;
    {
      // A blocking accept is not woken by closing the acceptor: connect once so that it returns and sees the stop.
      boost::asio::ip::tcp::socket wake(io_);
      wake.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
      if (accept_thread_.joinable()) accept_thread_.join();
    }
    acceptor_.close(ec);
    for (auto& t : connections_) t.join();
  }

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<StreamRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Waits (bounded) until a reply has stalled.
  bool wait_for_stall(std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) {
    std::unique_lock lock(mutex_);
    return stalled_cv_.wait_for(lock, limit, [this] { return stalls_ > 0; });
  }

 private:
  void accept_loop() {
    for (;;) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(socket, buffer, req, ec);
    if (ec) return;
    StreamRequest recorded;
    recorded.target = std::string(req.target());
    for (const auto& field : req) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      recorded.headers[name] = std::string(field.value());
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
    }
    const StreamReply reply = handler_(recorded);
    std::size_t length = 0;
    for (const auto& p : reply.pieces) length += p.size();
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Stub\r\nConnection: close\r\n";
    if (reply.announce_length) head += "Content-Length: " + std::to_string(length) + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    boost::asio::write(socket, boost::asio::buffer(head), ec);
    for (std::size_t i = 0; i < reply.pieces.size() && !ec; ++i) {
      if (reply.stall_after && *reply.stall_after == i) stall();
      boost::asio::write(socket, boost::asio::buffer(reply.pieces[i]), ec);
    }
    if (reply.stall_after && *reply.stall_after >= reply.pieces.size()) stall();
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  }

  void stall() {
    std::unique_lock lock(mutex_);
    ++stalls_;
    stalled_cv_.notify_all();
    stalled_cv_.wait(lock, [this] { return stopping_; });
  }

  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;
  std::vector<std::thread> connections_;
  mutable std::mutex mutex_;
  std::condition_variable stalled_cv_;
  std::vector<StreamRequest> requests_;
  int stalls_ = 0;
  bool stopping_ = false;
};

}  // namespace corvane::whisper_engine::testing
