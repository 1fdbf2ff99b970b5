// Test support: a range-aware loopback file server (127.0.0.1, an ephemeral port) on Boost.Asio sockets. Files are
// served by path ("/hub3/vocab.txt"); "Range: bytes=N-" gets a 206 with the rest (416 past the end). A script per
// path can force a status (a 206 says its range starts at the request's offset, or at a given wrong one), ignore
// ranges (200 with the whole body), drop the length, or stall after some bytes until the server stops or the
// stall is released. It records each request's path and Range header and the
// largest number of requests open at once per path. One thread per connection; one request per connection.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::parakeet_engine::testing {

class FileServer {
 public:
  struct Script {
    std::optional<unsigned> status;      // answered with `body` as is (416 only to a range request)
    std::string body;
    // A scripted 206 says its body starts where the request's range does, or at this byte (a wrong answer).
    std::optional<std::uint64_t> range_start;
    bool ignore_range = false;           // 200 with the whole file to a range request
    bool no_length = false;              // no Content-Length: the body ends when the connection closes
    std::optional<std::size_t> stall_after;  // bytes of the body sent before the stall
  };
  struct Seen {
    std::string path;
    std::optional<std::string> range;
  };

  FileServer() : acceptor_(io_) {
    namespace ip = boost::asio::ip;
    const ip::tcp::endpoint endpoint(ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~FileServer() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  std::string base(const std::string& prefix) const { return "http://127.0.0.1:" + std::to_string(port_) + prefix; }

  void put(const std::string& path, std::string content) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(content);
  }
  void script(const std::string& path, Script script) {
    std::lock_guard lock(mutex_);
    scripts_[path] = std::move(script);
  }
  void unscript(const std::string& path) {
    std::lock_guard lock(mutex_);
    scripts_.erase(path);
  }
  void release_stalls() { released_ = true; }

  std::vector<Seen> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<Seen> requests_for(const std::string& path) const {
    std::vector<Seen> out;
    for (auto& s : requests()) {
      if (s.path == path) out.push_back(s);
    }
    return out;
  }
  int max_open(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = max_open_.find(path);
    return found == max_open_.end() ? 0 : found->second;
  }
  // Waits (bounded) until `path` has been asked for `count` times.
  bool wait_for_requests(const std::string& path, std::size_t count) const {
    for (int i = 0; i < 1000; ++i) {
      if (requests_for(path).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd pfd{acceptor_.native_handle(), POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) continue;
      std::lock_guard lock(mutex_);
      threads_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  static std::string status_text(unsigned status) {
    switch (status) {
      case 200: return "200 OK";
      case 206: return "206 Partial Content";
      case 404: return "404 Not Found";
      case 416: return "416 Range Not Satisfiable";
      default: return std::to_string(status) + " Status";
    }
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    boost::system::error_code ec;
    std::string head;
    boost::asio::read_until(socket, boost::asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return;
    Seen seen;
    const auto sp1 = head.find(' ');
    seen.path = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (auto at = lower.find("\r\nrange:"); at != std::string::npos) {
      auto start = head.find_first_not_of(' ', at + 8);
      seen.range = head.substr(start, head.find("\r\n", start) - start);
    }
    std::optional<std::string> file;
    std::optional<Script> script;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
      // Open means the client still holds its connection: a handler that has not yet noticed its client hang up
      // does not count, so the figure says what the client did, not how quickly this server's threads ran.
      auto& sockets = open_sockets_[seen.path];
      int open = 1;
      for (int fd : sockets) {
        char byte;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0) ++open;
      }
      sockets.push_back(socket.native_handle());
      ++open_[seen.path];
      max_open_[seen.path] = std::max(max_open_[seen.path], open);
      if (auto f = files_.find(seen.path); f != files_.end()) file = f->second;
      if (auto s = scripts_.find(seen.path); s != scripts_.end()) script = s->second;
    }
    unsigned status = 200;
    std::string body;
    std::string extra;
    std::uint64_t from = 0;
    if (seen.range) from = std::stoull(seen.range->substr(seen.range->find('=') + 1));
    if (script && script->status && (*script->status != 416 || seen.range)) {
      status = *script->status;
      body = script->body;
      if (status == 206 && !body.empty()) {
        const std::uint64_t first = script->range_start.value_or(from);
        extra = "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(first + body.size() - 1) +
                "/" + std::to_string(first + body.size()) + "\r\n";
      }
    } else if (!file) {
      status = 404;
      body = "missing";
    } else if (seen.range && !(script && script->ignore_range)) {
      if (from >= file->size()) {
        status = 416;
      } else {
        status = 206;
        body = file->substr(from);
        extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(file->size() - 1) + "/" +
                std::to_string(file->size()) + "\r\n";
      }
    } else {
      body = *file;
    }
    std::string out = "HTTP/1.1 " + status_text(status) + "\r\nConnection: close\r\n" + extra;
    if (!(script && script->no_length)) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    const std::size_t first = script && script->stall_after ? std::min(*script->stall_after, body.size()) : body.size();
    out += body.substr(0, first);
    boost::asio::write(socket, boost::asio::buffer(out), ec);
    if (!ec && first < body.size()) {
      // Held until released or stopped, or until the client hangs up (its side reads as closed).
      for (int i = 0; i < 2000 && !stopping_ && !released_; ++i) {
        pollfd pfd{socket.native_handle(), POLLIN, 0};
        if (::poll(&pfd, 1, 5) > 0) {
          char byte;
          if (::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) break;
        }
      }
      if (released_ && !stopping_) boost::asio::write(socket, boost::asio::buffer(body.substr(first)), ec);
    }
    {
      std::lock_guard lock(mutex_);
      auto& sockets = open_sockets_[seen.path];
      sockets.erase(std::remove(sockets.begin(), sockets.end(), socket.native_handle()), sockets.end());
      --open_[seen.path];
    }
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::map<std::string, std::string> files_;
  std::map<std::string, Script> scripts_;
  std::map<std::string, int> open_;
  std::map<std::string, std::vector<int>> open_sockets_;
  std::map<std::string, int> max_open_;
  std::vector<Seen> seen_;
};

}  // namespace corvane::parakeet_engine::testing
