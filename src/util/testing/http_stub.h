// Test support: a loopback HTTP/1.1 server on Boost.Beast (127.0.0.1, an ephemeral port) whose answers a test
// scripts with a handler. It records every request whole (method, target, the raw head as received, headers
// by lower-case name, body, and the parts of a multipart/form-data body in order), and can hold an answer back
// (a delay, ended early when the stub stops). A reply may instead send its body in pieces (chunked, a gap
// between pieces) and stall after some of them, holding the connection open without sending until the stub
// stops (a server that stops streaming). Header-only; link Boost::headers. Each connection runs on its own
// thread; the destructor stops them all within a few tens of milliseconds.
//
//   util::testing::HttpStub stub([](const auto& req) { return util::testing::StubReply{200, R"({"text":"hi"})"}; });
//   call_service(stub.base_url());
//   EXPECT_EQ(stub.requests()[0].part("model")->data, "whisper-1");
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdio>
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

namespace corvane::util::testing {

struct StubPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

struct StubRequest {
  std::string method;
  std::string target;
  std::string raw_head;  // request line and headers, byte for byte
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::vector<StubPart> parts;  // multipart/form-data only

  std::optional<std::string> header(const std::string& lower_name) const {
    auto found = headers.find(lower_name);
    return found == headers.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  const StubPart* part(const std::string& name) const {
    for (const auto& p : parts) {
      if (p.name == name) return &p;
    }
    return nullptr;
  }
  std::vector<std::string> part_names() const {
    std::vector<std::string> names;
    for (const auto& p : parts) names.push_back(p.name);
    return names;
  }
};

struct StubReply {
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, `body` is ignored: these pieces go out one by one (chunked transfer encoding), `piece_gap` apart,
  // and the connection closes after the last.
  std::optional<std::vector<std::string>> pieces;
  std::chrono::milliseconds piece_gap{0};
  // With `pieces`: after this many pieces nothing more is sent until the stub stops.
  std::optional<std::size_t> stall_after;
  // When set (without `pieces`), the head announces this Content-Length whatever `body` holds, and the connection
  // closes after `body`: a body that ends before the announced length. With `stall_after` set as well, nothing
  // more is sent after `body` until the stub stops (a server that stops mid-body).
  std::optional<std::uint64_t> announced_length;
};

// A loopback port nothing listens on: bound to an ephemeral port, then closed.
inline std::uint16_t closed_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

namespace detail {

inline std::optional<std::string> disposition_param(const std::string& line, const std::string& key) {
  const std::string marker = key + "=\"";
  std::size_t at = 0;
  while ((at = line.find(marker, at)) != std::string::npos) {
    if (at == 0 || line[at - 1] == ' ' || line[at - 1] == ';') {
      const std::size_t start = at + marker.size();
      const std::size_t end = line.find('"', start);
      if (end == std::string::npos) return std::nullopt;
      return line.substr(start, end - start);
    }
    at += marker.size();
  }
  return std::nullopt;
}

}  // namespace detail

// The parts of a multipart/form-data body; empty when the content type names no boundary.
inline std::vector<StubPart> parse_multipart(const std::string& content_type, const std::string& body) {
  std::vector<StubPart> parts;
  const auto b = content_type.find("boundary=");
  if (b == std::string::npos) return parts;
  std::string boundary = content_type.substr(b + 9);
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    StubPart part;
    std::size_t line_start = pos;
    while (line_start < head_end) {
      std::size_t line_end = body.find("\r\n", line_start);
      if (line_end == std::string::npos || line_end > head_end) line_end = head_end;
      const std::string line = body.substr(line_start, line_end - line_start);
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.starts_with("content-disposition:")) {
        part.name = detail::disposition_param(line, "name").value_or("");
        part.file_name = detail::disposition_param(line, "filename");
      } else if (lower.starts_with("content-type:")) {
        std::string value = line.substr(13);
        value.erase(0, value.find_first_not_of(' '));
        part.content_type = value;
      }
      line_start = line_end + 2;
    }
    const std::size_t data_start = head_end + 4;
    const std::size_t next = body.find("\r\n" + delimiter, data_start);
    if (next == std::string::npos) break;
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    pos = next + 2;
  }
  return parts;
}

class HttpStub {
 public:
  using Handler = std::function<StubReply(const StubRequest&)>;

  explicit HttpStub(Handler handler) : handler_(std::move(handler)), acceptor_(io_) {
    namespace ip = boost::asio::ip;
    const ip::tcp::endpoint endpoint(ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(ip::tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~HttpStub() {
    stopping_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);  // unblocks a connection waiting for its next request
    }
    for (auto& t : connection_threads_) {
      if (t.joinable()) t.join();
    }
  }

  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<StubRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // Connections accepted so far.
  std::size_t connection_count() const { return connections_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd pfd{acceptor_.native_handle(), POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) continue;
      ++connections_;
      std::lock_guard lock(mutex_);
      open_fds_.push_back(socket.native_handle());
      connection_threads_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  bool wait(std::chrono::milliseconds delay) {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
      if (stopping_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping_;
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!stopping_) {
      // The head is read raw first (to record it byte for byte), then handed with whatever followed it to the
      // parser. Clients here send one request at a time, so nothing of a next request is in the buffer.
      std::string raw;
      const std::size_t head_size = boost::asio::read_until(socket, boost::asio::dynamic_buffer(raw), "\r\n\r\n", ec);
      if (ec) break;
      StubRequest record;
      record.raw_head = raw.substr(0, head_size);
      buffer.consume(buffer.size());
      buffer.commit(boost::asio::buffer_copy(buffer.prepare(raw.size()), boost::asio::buffer(raw)));
      http::request_parser<http::string_body> parser;
      parser.body_limit(64u * 1024u * 1024u);
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      auto& req = parser.get();
      record.method = std::string(req.method_string());
      record.target = std::string(req.target());
      for (const auto& field : req) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        record.headers[name] = std::string(field.value());
      }
      record.body = req.body();
      if (auto type = record.header("content-type"); type && type->starts_with("multipart/form-data")) {
        record.parts = parse_multipart(*type, record.body);
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(record);
      }
      StubReply reply = handler_(record);
      if (reply.delay.count() > 0 && !wait(reply.delay)) break;
      if (reply.pieces) {
        write_pieces(socket, reply);
        break;
      }
      if (reply.announced_length) {
        write_announced(socket, reply);
        break;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.set(http::field::content_type, reply.content_type);
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    {
      // Forgotten before it closes, so the destructor never shuts down a descriptor reused by someone else.
      std::lock_guard lock(mutex_);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), socket.native_handle()), open_fds_.end());
    }
    socket.close(ec);
  }

  // A head with the reply's own Content-Length, then the body as it is; the connection is closed after.
  void write_announced(boost::asio::ip::tcp::socket& socket, const StubReply& reply) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) +
                      "\r\nContent-Type: " + reply.content_type +
                      "\r\nContent-Length: " + std::to_string(*reply.announced_length) + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
    out += "\r\n" + reply.body;
    boost::asio::write(socket, boost::asio::buffer(out), ec);
    if (!ec && reply.stall_after) wait(std::chrono::hours(24));
  }

  // The head, then each piece as one chunk; stalls where the reply says so. The connection is closed after.
  void write_pieces(boost::asio::ip::tcp::socket& socket, const StubReply& reply) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                       std::string(http::obsolete_reason(static_cast<http::status>(reply.status))) +
                       "\r\nContent-Type: " + reply.content_type + "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    head += "\r\n";
    boost::asio::write(socket, boost::asio::buffer(head), ec);
    const auto& pieces = *reply.pieces;
    for (std::size_t i = 0; i < pieces.size() && !ec; ++i) {
      if (reply.stall_after && *reply.stall_after == i) {
        wait(std::chrono::hours(24));
        return;
      }
      if (i > 0 && reply.piece_gap.count() > 0 && !wait(reply.piece_gap)) return;
      if (pieces[i].empty()) continue;  // an empty chunk would end the body
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", pieces[i].size());
      const std::string chunk = size + pieces[i] + "\r\n";
      boost::asio::write(socket, boost::asio::buffer(chunk), ec);
    }
    if (ec) return;
    if (reply.stall_after && *reply.stall_after >= pieces.size()) {
      wait(std::chrono::hours(24));
      return;
    }
    boost::asio::write(socket, boost::asio::buffer(std::string("0\r\n\r\n")), ec);
  }

  Handler handler_;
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

}  // namespace corvane::util::testing
