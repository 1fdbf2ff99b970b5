// The HTTP server under the listeners, on a small route table of its own: keep-alive with bodies read on
// demand (length and chunked), 100-continue, absolute-form targets, the body limits, a reply that leaves its
// body unread ending the connection intact, and a malformed head.
#include "gateway/server/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway/auth/auth.h"
#include "gateway/routes/sse.h"
#include "gateway/integrations/switches.h"
#include "gateway/tests/listener_test_support.h"
#include "util/testing/log_capture.h"
#include "util/utf8.h"

namespace corvane::gateway {
namespace {

using testing::Client;
using testing::eventually;

// "target|authority|body" of the request; a body over the limit answers 413.
MethodRoute echo_body_route(Method method) {
  return {method, [](RequestContext& context) -> shell::Task<HandlerResult> {
            auto body = co_await context.request.body->read_all(BODY_LIMIT);
            if (!body) co_return std::unexpected(GatewayError::payload_too_large(body.error()));
            co_return text_response(http::status::ok,
                                    std::string(to_std(context.request.head.target())) + "|" +
                                        context.request.target_authority.value_or("") + "|" + *body);
          }};
}

// Refuses without looking at the body.
MethodRoute refuse_route(Method method) {
  return {method, [](RequestContext&) -> shell::Task<HandlerResult> {
            co_return std::unexpected(GatewayError::forbidden());
          }};
}

// Reads the body piece by piece and answers its length.
MethodRoute stream_route(Method method) {
  return {method, [](RequestContext& context) -> shell::Task<HandlerResult> {
            std::size_t total = 0;
            for (;;) {
              auto piece = co_await context.request.body->read_some();
              if (!piece) co_return std::unexpected(GatewayError::bad_request(piece.error()));
              if (piece->empty()) break;
              total += piece->size();
            }
            co_return text_response(http::status::ok, std::to_string(total));
          }};
}

// A server-sent stream that never ends by itself: a keep-alive comment every 50 ms (so a client gone is seen).
class EndlessStream final : public EventStream {
 public:
  shell::Task<std::optional<std::string>> next() override {
    if (!opened_) {
      opened_ = true;
    } else {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    if (stopped_.load()) co_return std::nullopt;
    co_return std::string(":\n\n");
  }
  void stop() override { stopped_ = true; }

 private:
  bool opened_ = false;
  std::atomic<bool> stopped_{false};
};

// A wait under the listener's share for the caller's credential.
MethodRoute wait_route(Method method) {
  return {method, [](RequestContext& context) -> shell::Task<HandlerResult> {
            auto slot = sse::take_wait_slot(context.request, context.request.auth->token_id);
            if (!slot) co_return std::unexpected(std::move(slot.error()));
            co_return event_stream_response(sse::holding(std::make_shared<EndlessStream>(), std::move(*slot)));
          }};
}

// The caller's token id.
MethodRoute whoami_route(Method method) {
  return {method, [](RequestContext& context) -> shell::Task<HandlerResult> {
            co_return text_response(http::status::ok, context.request.auth->token_id);
          }};
}

// Accepts every bearer token that begins with "good" as its own id.
RouterLayers good_tokens() {
  RouterLayers layers;
  layers.authenticate = [](const GatewayState&,
                           const GatewayRequest& request) -> shell::Task<std::expected<AuthContext, GatewayError>> {
    auto token = auth::extract_bearer_token(request.head);
    if (!token || !token->starts_with("good")) co_return std::unexpected(GatewayError::unauthorized());
    co_return AuthContext{*token, {Scope::Read}};
  };
  return layers;
}

class HttpServerTest : public ::testing::Test {
 protected:
  explicit HttpServerTest(std::size_t worker_threads = 2) : runtime_{worker_threads, 1} {}

  void SetUp() override {
    GATEWAY_ENABLED = true;
    std::vector<RouteRow> rows(5);
    rows[0] = {.path = "/echo", .method = Method::Post, .build = echo_body_route};
    rows[1] = {.path = "/refuse", .method = Method::Post, .build = refuse_route};
    rows[2] = {.path = "/stream", .method = Method::Post, .request_body = {RequestBodyKind::Kind::Raw, "audio"},
               .build = stream_route};
    rows[3] = {.path = "/wait", .scope = Scope::Read, .build = wait_route};
    rows[4] = {.path = "/whoami", .scope = Scope::Read, .build = whoami_route};
    auto router = build_router(GatewayState{}, good_tokens(), rows);
    ASSERT_TRUE(router) << router.error();
    auto listener = bind_listener(runtime_.executor(), tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    ASSERT_TRUE(listener);
    port_ = (*listener)->local_endpoint().port();
    auto served = std::make_shared<const ServedRouter>(std::move(*router));
    runtime_.spawn_task([listener = *listener, served, stop = stop_, ended = ended_,
                         options = options_]() -> shell::Task<void> {
      auto signal = [stop]() -> shell::Task<void> { co_await stop->receive(); };
      co_await serve_connections(listener, served, nullptr, signal, options);
      ended->store(true);
    });
  }
  void TearDown() override {
    stop_->send(1);
    EXPECT_TRUE(eventually([&] { return ended_->load(); }));
    GATEWAY_ENABLED = false;
  }

  static std::string post(std::string_view target, const std::string& body, const std::string& extra = {}) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n{}\r\n{}", target, body.size(),
                       extra, body);
  }

  ServeOptions options_;
  shell::Runtime runtime_;
  std::shared_ptr<shell::Channel<int>> stop_ = std::make_shared<shell::Channel<int>>();
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  std::uint16_t port_ = 0;
};

TEST_F(HttpServerTest, OneConnectionCarriesRequestsWithLengthAndChunkedBodies) {
  Client client(port_);
  ASSERT_TRUE(client.send(post("/echo?a=1", "abc")));
  auto first = client.reply();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body(), "/echo?a=1||abc");
  EXPECT_TRUE(first->keep_alive());

  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "4\r\nwxyz\r\n2\r\n!!\r\n0\r\n\r\n" +
                          post("/echo", "third")));  // pipelined behind it
  auto second = client.reply();
  auto third = client.reply();
  ASSERT_TRUE(second && third);
  EXPECT_EQ(second->body(), "/echo||wxyz!!");
  EXPECT_EQ(third->body(), "/echo||third");

  // An absolute-form target is routed by its path; its authority travels beside it.
  ASSERT_TRUE(client.send(post(fmt::format("http://127.0.0.1:{}/echo?x=1", port_), "")));
  auto absolute = client.reply();
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->body(), fmt::format("/echo?x=1|127.0.0.1:{}|", port_));
}

TEST_F(HttpServerTest, HundredContinueIsSentOnlyWhenTheBodyIsWanted) {
  Client client(port_);
  const std::string expecting = "Host: 127.0.0.1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\n" + expecting));
  const std::string interim = client.read_until_text("\r\n\r\n");
  EXPECT_TRUE(interim.starts_with("HTTP/1.1 100 Continue\r\n")) << interim;
  ASSERT_TRUE(client.send("hello"));
  auto reply = client.reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "/echo||hello");

  Client refused(port_);
  ASSERT_TRUE(refused.send("POST /refuse HTTP/1.1\r\n" + expecting));
  auto refusal = refused.reply();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->result_int(), 403u);
  EXPECT_FALSE(refusal->keep_alive());
}

TEST_F(HttpServerTest, ARefusalBeforeTheBodyEndsTheConnectionWithItsReplyIntact) {
  const std::string large(3 * 1024 * 1024, 'x');
  for (const char* target : {"/refuse", "/echo"}) {
    Client client(port_);
    // The whole request is sent from a second thread: the server answers before it has read it.
    std::thread sender([&] { client.send(post(target, large)); });
    auto reply = client.reply();
    sender.join();
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->result_int(), std::string_view(target) == "/refuse" ? 403u : 413u) << target;
    EXPECT_FALSE(reply->keep_alive()) << target;
    EXPECT_TRUE(client.closed_by_server()) << target;
  }
}

TEST_F(HttpServerTest, AStreamedBodyIsNotHeldToTheWholeBodyLimit) {
  Client client(port_);
  const std::string large(3 * 1024 * 1024, 'x');
  std::thread sender([&] { client.send(post("/stream", large)); });
  auto reply = client.reply();
  sender.join();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), std::to_string(large.size()));
  EXPECT_TRUE(reply->keep_alive());
}

TEST_F(HttpServerTest, AHeadTheParserRefusesIsAnsweredAndClosed) {
  const struct {
    const char* name;
    std::string head;
    unsigned status;
  } cases[] = {
      {"malformed", "GET /echo HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
      {"longer than the head limit", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(9000, 'a') +
                                         "\r\n\r\n",
       431},
  };
  for (const auto& c : cases) {
    Client client(port_);
    ASSERT_TRUE(client.send(c.head)) << c.name;
    auto reply = client.reply();
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->result_int(), c.status) << c.name;
    EXPECT_TRUE(client.closed_by_server()) << c.name;
  }
}

}  // namespace
}  // namespace corvane::gateway

namespace corvane::gateway {
namespace {

// While the process has no descriptor left the accept fails; the server pauses and accepts again rather than
// ending, and the waiting client is answered once descriptors are free.
TEST_F(HttpServerTest, AnAcceptFailingForWantOfDescriptorsIsRetried) {
  util::testing::LogCapture logs;
  boost::asio::io_context io;
  tcp::socket socket(io);
  socket.open(tcp::v4());  // its descriptor is taken before they run out
  std::vector<int> fillers;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port_), ec);
  const bool failed = !ec && eventually([&] { return logs.count_containing("accepting again shortly") >= 1; });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // retries meanwhile: one episode, one line
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_TRUE(failed);
  EXPECT_EQ(logs.count_containing("accepting again shortly"), 1u);

  const std::string request = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nok";
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  ASSERT_FALSE(ec);
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> reply;
  boost::beast::http::read(socket, buffer, reply, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(reply.body(), "/echo||ok");
  EXPECT_TRUE(eventually([&] { return logs.count_containing("gateway accepts connections again") == 1; }));
}

// A connection from `source` (a loopback address) to the listener, holding its descriptor until destroyed.
struct RawConnection {
  int fd = -1;
  RawConnection(std::uint16_t port, const char* source = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The port is picked at the connect, for this listener alone: a port picked at the bind excludes every port
    // still in TIME_WAIT from earlier listeners, and thousands of connections a run use up the range in a few.
    const int deferred = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &deferred, sizeof deferred);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  RawConnection(RawConnection&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ~RawConnection() {
    if (fd >= 0) ::close(fd);
  }
  // Sends `request` and reads until the reply ends with `reply_end`; false when the connection ended first.
  bool ask(const std::string& request, std::string_view reply_end) const {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    std::string reply;
    char chunk[512];
    while (!reply.ends_with(reply_end)) {
      const auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      reply.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
  }
  // True once the server has closed it (end of stream or reset).
  bool closed_by_server() const {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
  }
};

// Holding 2,000 idle connections under a descriptor limit of 3,000 (they and the server's side would need
// 4,000): the listener keeps to its cap by closing the longest-idle ones, so a new client is still answered.
TEST_F(HttpServerTest, ManyIdleConnectionsNeitherExhaustDescriptorsNorStopANewClient) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 3000) GTEST_SKIP() << "the hard descriptor limit is below 3,000";
  rlimit lowered = saved;
  lowered.rlim_cur = 3000;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  util::testing::LogCapture logs;
  std::vector<RawConnection> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.emplace_back(port_);
    if (idle.back().fd < 0) break;
  }
  const std::size_t held = std::count_if(idle.begin(), idle.end(), [](const auto& c) { return c.fd >= 0; });
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> answer;
  {
    Client client(port_);
    if (client.connected() && client.send(post("/echo", "ok"))) answer = client.reply();
  }
  const std::size_t closed =
      std::count_if(idle.begin(), idle.end(), [](const auto& c) { return c.fd >= 0 && c.closed_by_server(); });
  idle.clear();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(held, 2000u);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body(), "/echo||ok");
  EXPECT_GE(closed, 2000u - 3000u / 4);  // the cap: a quarter of the descriptors
  EXPECT_EQ(logs.count_containing("gateway listener is at its connection cap"), 1u);
  EXPECT_EQ(logs.count_containing("Too many open files"), 0u);
}

class CappedServerTest : public HttpServerTest {
 protected:
  CappedServerTest() {
    options_.max_connections = 4;
    options_.max_connections_per_peer = 2;
    options_.first_request_grace = {};  // the order of the waits alone (GraceServerTest shows the grace)
  }
};

// Per peer first, then in all: the longest-waiting connection of the crowded peer makes room, and a connection
// with a request in flight is never the one closed.
TEST_F(CappedServerTest, AFullListenerClosesTheLongestWaitingConnectionsFirst) {
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  RawConnection a1(port_, "127.0.0.2");
  settle();
  RawConnection a2(port_, "127.0.0.2");
  settle();
  RawConnection b1(port_, "127.0.0.1");
  settle();
  RawConnection a3(port_, "127.0.0.2");  // a1 makes room within its peer
  EXPECT_TRUE(eventually([&] { return a1.closed_by_server(); }));
  EXPECT_FALSE(a2.closed_by_server());
  EXPECT_FALSE(b1.closed_by_server());

  // b1 is busy (its body is still to come), so c2's arrival at the cap of 4 closes a2, the longest waiting.
  const std::string head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n";
  ASSERT_EQ(::send(b1.fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  settle();
  RawConnection c1(port_, "127.0.0.3");
  settle();
  RawConnection c2(port_, "127.0.0.3");
  EXPECT_TRUE(eventually([&] { return a2.closed_by_server(); }));
  EXPECT_FALSE(b1.closed_by_server());
  ASSERT_EQ(::send(b1.fd, "ok", 2, 0), 2);
  char reply[512];
  const auto n = ::recv(b1.fd, reply, sizeof reply, 0);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string(reply, static_cast<std::size_t>(n)).ends_with("/echo||ok"));
}

}  // namespace
}  // namespace corvane::gateway

namespace corvane::gateway {
namespace {

// The descriptor limit under which this process can open exactly one more descriptor: the second free number
// (the lowest free one is always taken first).
rlim_t room_for_one_more() {
  int free_seen = 0;
  for (int fd = 0;; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ++free_seen == 2) return static_cast<rlim_t>(fd);
  }
}

// A runtime of one thread: no connection's strand runs while the accept loop works through a burst.
class BurstAtTheCapTest : public HttpServerTest {
 protected:
  BurstAtTheCapTest() : HttpServerTest(1) { options_.max_connections = 4; }

  // Runs `work` on the runtime's thread and waits for it.
  void on_runtime(std::function<void()> work) {
    std::promise<void> ran;
    boost::asio::post(runtime_.executor(), [&] {
      work();
      ran.set_value();
    });
    ran.get_future().wait();
  }
};

// The listener at its cap of 4 idle connections meets a burst that the kernel holds ready all at once: each
// newcomer closes an idle connection, and the listener takes the next one only once that close has freed its
// descriptor. A descriptor limit that leaves room for just the one being accepted shows it never holds more.
TEST_F(BurstAtTheCapTest, TheListenerHoldsNoMoreThanItsCapAndTheOneBeingAccepted) {
  constexpr std::size_t kCap = 4;
  constexpr std::size_t kBurst = 64;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  util::testing::LogCapture logs;
  std::vector<RawConnection> all;
  const std::string request = post("/echo", "ok");
  for (std::size_t i = 0; i < kCap; ++i) {
    RawConnection& idle = all.emplace_back(port_);
    ASSERT_EQ(::send(idle.fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string reply;
    char chunk[512];
    while (!reply.ends_with("/echo||ok")) {
      const auto n = ::recv(idle.fd, chunk, sizeof chunk, 0);
      ASSERT_GT(n, 0);
      reply.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Twice round the runtime's queue: the replies' completions have run, so the four wait for their next request.
  on_runtime([] {});
  on_runtime([] {});

  std::promise<void> release;
  std::promise<void> holding;
  boost::asio::post(runtime_.executor(), [&holding, released = release.get_future()] {
    holding.set_value();
    released.wait();
  });
  holding.get_future().wait();
  for (std::size_t i = 0; i < kBurst; ++i) all.emplace_back(port_);
  const bool connected = std::all_of(all.begin(), all.end(), [](const auto& c) { return c.fd >= 0; });
  rlimit lowered = saved;
  lowered.rlim_cur = room_for_one_more();  // the listener holds its cap already
  const bool limited = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  release.set_value();
  auto closed = [&] {
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const auto& c) { return c.closed_by_server(); }));
  };
  EXPECT_TRUE(eventually([&] { return closed() == kBurst; }));
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected && limited);
  EXPECT_EQ(logs.count_containing("Too many open files"), 0u);
  EXPECT_EQ(logs.count_containing("gateway listener is at its connection cap"), 1u);
}

class PacedServerTest : public HttpServerTest {
 protected:
  PacedServerTest() {
    options_.pace.header_deadline = std::chrono::milliseconds(400);
    options_.pace.body_grace = std::chrono::milliseconds(400);
    options_.pace.min_body_rate = 1000;
  }
};

// A client that trickles its head or its body is closed once it falls behind the pace, however steadily its
// bytes come (the idle limit of a minute never runs out on them); one that keeps the pace, with pauses between
// its pieces, is answered.
TEST_F(PacedServerTest, ClientsBehindThePaceAreClosedAndThoseKeepingItAnswered) {
  const std::string body(2000, 'b');
  const std::string whole_head = "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2000\r\n\r\n";
  auto bytes = [](const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) out.emplace_back(1, c);
    return out;
  };
  std::vector<std::string> paced = {whole_head};
  for (std::size_t at = 0; at < body.size(); at += 200) paced.push_back(body.substr(at, 200));
  std::vector<std::string> trickled_body = {"POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n"};
  for (const auto& b : bytes(std::string(100, 'b'))) trickled_body.push_back(b);
  const struct {
    const char* name;
    std::vector<std::string> pieces;  // sent 50 ms apart
    bool answered;
  } cases[] = {
      {"head a byte at a time", bytes(whole_head), false},
      {"body a byte at a time", trickled_body, false},
      {"body in pieces at its pace", paced, true},
  };
  for (const auto& c : cases) {
    Client client(port_);
    for (const auto& piece : c.pieces) {
      if (!client.send(piece)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto reply = client.reply();
    if (c.answered) {
      ASSERT_TRUE(reply) << c.name;
      EXPECT_EQ(reply->body(), "/echo||" + body) << c.name;
    } else {
      EXPECT_FALSE(reply) << c.name << ": answered " << (reply ? reply->body() : "");
    }
  }
}

class GraceServerTest : public HttpServerTest {
 protected:
  GraceServerTest() {
    options_.max_connections = 2;
    options_.first_request_grace = std::chrono::seconds(1);
  }
};

// A full listener closes the connection that has waited longest, whether a credential was accepted on it or not,
// but spares a newcomer for the grace of its first request; once that grace is over, a silent one goes first.
TEST_F(GraceServerTest, TheLongestIdleGoesAndANewcomerIsSparedForItsGrace) {
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
  RawConnection trusted(port_);
  ASSERT_TRUE(trusted.ask("GET /whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer good-1\r\n\r\n",
                          "good-1"));
  settle();
  RawConnection silent(port_);
  settle();
  RawConnection newcomer(port_);  // the cap of 2 is full: `trusted`, idle longest, makes room
  ASSERT_TRUE(newcomer.ask(post("/echo", "ok"), "/echo||ok"));
  EXPECT_TRUE(eventually([&] { return trusted.closed_by_server(); }));
  EXPECT_FALSE(silent.closed_by_server());

  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the grace
  RawConnection late(port_);
  ASSERT_TRUE(late.ask(post("/echo", "late"), "/echo||late"));
  EXPECT_TRUE(eventually([&] { return silent.closed_by_server(); }));
  EXPECT_FALSE(newcomer.closed_by_server());
}

class KeptConnectionsServerTest : public HttpServerTest {
 protected:
  KeptConnectionsServerTest() { options_.max_connections = 16; }
};

// A script keeps twice the cap of 16 in keep-alive connections, each asking again and again with its credential and
// connecting anew whenever the listener closes it to make room: a newcomer that sends its request at once is
// still answered.
TEST_F(KeptConnectionsServerTest, ANewcomerIsAnsweredWhileKeepAliveClientsHoldTheCap) {
  constexpr int kScript = 32;
  constexpr int kTries = 20;
  std::atomic<bool> running{true};
  std::atomic<int> script_answers{0};
  std::vector<std::thread> script;
  for (int i = 0; i < kScript; ++i) {
    script.emplace_back([&, token = fmt::format("good-script-{}", i)] {
      while (running.load()) {
        Client client(port_);
        while (running.load()) {
          auto reply = client.get("/whoami", "Authorization: Bearer " + token + "\r\n");
          if (!reply) break;
          ++script_answers;
        }
      }
    });
  }
  const bool busy = eventually([&] { return script_answers.load() >= 200; });
  int answered = 0;
  for (int i = 0; i < kTries; ++i) {
    Client newcomer(port_);
    auto reply = newcomer.get("/whoami", "Authorization: Bearer good-newcomer\r\n");
    answered += reply && reply->body() == "good-newcomer";
  }
  running = false;
  for (auto& thread : script) thread.join();
  std::printf("%d of %d newcomers answered beside %d answers to the script\n", answered, kTries,
              script_answers.load());
  ASSERT_TRUE(busy) << script_answers.load() << " answers to the script";
  EXPECT_GE(answered, kTries - 1) << answered << " of " << kTries << " newcomers answered";
}

class UploadAtTheCapTest : public HttpServerTest {
 protected:
  UploadAtTheCapTest() {
    options_.max_connections = 16;
    options_.first_request_grace = std::chrono::milliseconds(200);
  }
};

// Beside silent connections that connect anew whenever the listener closes one and a script's busy keep-alive
// connections, together over the cap of 16, ten uploads at a steady 400 KiB/s (pieces of 16 KiB every 40 ms, so
// each read of the body waits between its pieces) all finish: an upload that keeps its pace is making progress,
// not waiting on its client, however long it has been going.
TEST_F(UploadAtTheCapTest, UploadsThatKeepTheirPaceFinishBesideSilentAndBusyConnections) {
  constexpr int kSilent = 12, kScript = 12, kUploads = 10;
  constexpr std::size_t kPiece = 16 * 1024, kPieces = 48;
  std::atomic<bool> running{true};
  std::vector<std::thread> others;
  for (int i = 0; i < kSilent; ++i) {
    others.emplace_back([&] {
      while (running.load()) {
        RawConnection silent(port_);
        while (running.load() && silent.fd >= 0 && !silent.closed_by_server()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
    });
  }
  std::atomic<int> script_answers{0};
  for (int i = 0; i < kScript; ++i) {
    others.emplace_back([&, token = fmt::format("good-script-{}", i)] {
      while (running.load()) {
        Client client(port_);
        while (running.load()) {
          auto reply = client.get("/whoami", "Authorization: Bearer " + token + "\r\n");
          if (!reply) break;
          ++script_answers;
          if (!reply->keep_alive()) break;
        }
      }
    });
  }
  const bool busy = eventually([&] { return script_answers.load() >= 200; });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the silent ones' grace is over
  std::atomic<int> finished{0};
  std::vector<std::thread> uploads;
  for (int i = 0; i < kUploads; ++i) {
    uploads.emplace_back([&] {
      Client client(port_);
      const std::string piece(kPiece, 'u');
      bool sent = client.send(fmt::format("POST /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n",
                                          kPiece * kPieces));
      for (std::size_t n = 0; sent && n < kPieces; ++n) {
        sent = client.send(piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
      auto reply = sent ? client.reply() : std::nullopt;
      finished += reply && reply->body() == std::to_string(kPiece * kPieces);
    });
  }
  for (auto& upload : uploads) upload.join();
  running = false;
  for (auto& thread : others) thread.join();
  std::printf("%d of %d uploads finished beside %d answers to the script\n", finished.load(), kUploads,
              script_answers.load());
  ASSERT_TRUE(busy);
  EXPECT_EQ(finished.load(), kUploads);
}

class WaitShareServerTest : public HttpServerTest {
 protected:
  WaitShareServerTest() { options_.max_connections = 8; }
};

// Waits hold half the connection cap at most, those of one credential half of that; beyond either they are
// refused with 429 and a retry-after, and a wait that ends gives its slot back.
TEST_F(WaitShareServerTest, WaitsHoldHalfTheConnectionCapAndOneCredentialHalfOfThat) {
  auto open_wait = [&](Client& client, const std::string& token) {
    client.send("GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token + "\r\n\r\n");
    return client.read_until_text("\r\n\r\n");
  };
  auto refused = [&](const std::string& token) {
    Client client(port_);
    std::string refusal = util::ascii_lower(open_wait(client, token));
    EXPECT_TRUE(refusal.starts_with("http/1.1 429 ")) << token << ": " << refusal;  // a wait's head has no end
    EXPECT_NE(refusal.find("\r\nretry-after: 5\r\n"), std::string::npos) << refusal;
    if (refusal.find("}}") == std::string::npos) refusal += client.read_until_text("}}");
    EXPECT_NE(refusal.find(R"("code":"too_many_waits")"), std::string::npos) << refusal;
  };
  std::vector<std::unique_ptr<Client>> waits;
  auto opened = [&](const std::string& token) {
    waits.push_back(std::make_unique<Client>(port_));
    return open_wait(*waits.back(), token).starts_with("HTTP/1.1 200 ");
  };
  EXPECT_TRUE(opened("good-a") && opened("good-a"));
  refused("good-a");  // its own 2
  EXPECT_TRUE(opened("good-b") && opened("good-b"));
  refused("good-c");  // the 4 of the cap of 8 in all

  waits.pop_back();  // the listener sees the client gone
  EXPECT_TRUE(eventually([&] {
    Client retry(port_);
    return open_wait(retry, "good-c").starts_with("HTTP/1.1 200 ");
  }));
}

}  // namespace
}  // namespace corvane::gateway
