// HTTP/2 on the listeners with real clients: curl over plain TCP with prior knowledge and over TLS with ALPN gets
// what an HTTP/1.1 client gets from the same router (public, authenticated, refused, an upload, a wait), a wait
// ends its stream and not its connection, and clients that abuse the protocol (streams reset in a loop, a header
// block that never ends) are cut off with GOAWAY while /health goes on answering.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "database/migrations.h"
#include "gateway/auth.h"
#include "gateway/http2_session.h"
#include "gateway/http_server.h"
#include "gateway/import_lifecycle.h"
#include "gateway/runtime.h"
#include "gateway/switches.h"
#include "gateway/tests/auth_test_support.h"
#include "gateway/tests/listener_test_support.h"
#include "gateway/tls_config.h"
#include "gateway/upload/temp_file.h"

namespace corvane::gateway {
namespace {

namespace fs = std::filesystem;
using testing::Client;
using testing::eventually;
using testing::GatewayAuthTest;
using testing::run_program;

class Http2ListenerTest : public GatewayAuthTest {
 protected:
  void SetUp() override {
    GatewayAuthTest::SetUp();
    ASSERT_TRUE(database::migrate_and_ensure_schema(pool_));
    GATEWAY_ENABLED = true;
    GatewayRuntime runtime(std::make_unique<testing::QuietSink>());
    ASSERT_TRUE(runtime.start());
    ASSERT_TRUE(set_gateway_runtime(std::move(runtime)));
    state_.imports_dir = tmp_.path() / "cache" / "agent-imports";
    state_.import_lifecycle = std::make_shared<ImportTempLifecycle>(IMPORT_BUDGET_BYTES, 8, 1200);
    deps_->fake_host->import_answer = std::string("job-1");
    jobs::JobSnapshot job;
    job.id = "job-done";
    job.state = jobs::JobState::Succeeded;
    deps_->fake_host->jobs.push_back(job);
    auto served = build_served_router(state_, auth::auth_layers());
    ASSERT_TRUE(served) << served.error();
    router_served_ = std::make_shared<const ServedRouter>(std::move(*served));
    token_ = provision({"read", "write"}).token.raw;
    plain_ = serve(nullptr);
    const auto pair = testing::make_tls_pair(tmp_.path());
    auto tls = build_tls_config(pair.certificate, pair.key);
    ASSERT_TRUE(tls) << tls.error();
    tls_ = serve(*tls);
  }
  void TearDown() override {
    for (int i = 0; i < listeners_; ++i) stop_->send(1);
    EXPECT_TRUE(eventually([&] { return ended_->load() == listeners_; }));
    GATEWAY_ENABLED = false;
    with_gateway_runtime([](RuntimeSlot& slot) { slot.reset(); });
    router_served_.reset();
    GatewayAuthTest::TearDown();
  }

  std::uint16_t serve(std::shared_ptr<boost::asio::ssl::context> tls, ServeOptions options = {}) {
    auto listener = bind_listener(shell_->runtime().executor(),
                                  tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    EXPECT_TRUE(listener);
    const auto port = (*listener)->local_endpoint().port();
    ++listeners_;
    shell_->runtime().spawn_task([listener = *listener, router = router_served_, tls, options, stop = stop_,
                                  ended = ended_]() -> shell::Task<void> {
      auto signal = [stop]() -> shell::Task<void> { co_await stop->receive(); };
      co_await serve_connections(listener, router, tls, signal, options);
      ++*ended;
    });
    return port;
  }

  struct Answer {
    std::string status;
    std::string version;
    std::string content_type;
    std::string body;
  };
  // One request with curl: `mode` is "--http1.1", "--http2-prior-knowledge" (plain) or "--http2" (TLS).
  Answer curl(const std::string& mode, const std::string& target, std::vector<std::string> extra = {}) {
    const bool tls = mode == "--http2";
    const auto out = tmp_.path() / "reply";
    std::vector<std::string> argv = {"curl", "-sk", "--max-time", "20", mode, "-o", out.string(),
                                     "-w", "%{http_code} %{http_version} %{content_type}"};
    for (auto& e : extra) argv.push_back(e);
    argv.push_back(fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", tls ? tls_ : plain_, target));
    auto run = run_program(argv);
    std::istringstream meta(run.stdout_data);
    Answer answer;
    meta >> answer.status >> answer.version >> answer.content_type;
    answer.body = testing::read_text(out);
    return answer;
  }

  std::shared_ptr<const ServedRouter> router_served_;
  std::string token_;
  std::uint16_t plain_ = 0;
  std::uint16_t tls_ = 0;
  int listeners_ = 0;
  std::shared_ptr<shell::Channel<int>> stop_ = std::make_shared<shell::Channel<int>>();
  std::shared_ptr<std::atomic<int>> ended_ = std::make_shared<std::atomic<int>>(0);
};

// The first line of a body ("event: job.completed" of a wait, whose id line differs from call to call).
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST_F(Http2ListenerTest, EveryRouteAnswersOverHttp2AsOverHttp11) {
  const auto upload = tmp_.path() / "a.wav";
  std::ofstream(upload, std::ios::binary) << std::string(100, 'a');
  const std::string bearer = "Authorization: Bearer " + token_;
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::string> extra;
    std::string status;
  };
  const Case cases[] = {
      {"health", "/health", {}, "200"},
      {"meeting list", "/v1/meetings", {"-H", bearer}, "200"},
      {"refused credential", "/v1/meetings", {"-H", "Authorization: Bearer not-a-token"}, "401"},
      {"upload", "/v1/jobs/import?filename=a.wav", {"-H", bearer, "--data-binary", "@" + upload.string()}, "202"},
      {"wait that ends with its event", "/v1/jobs/job-done/wait", {"-H", bearer}, "200"},
  };
  for (const auto& c : cases) {
    const Answer http1 = curl("--http1.1", c.target, c.extra);
    EXPECT_EQ(http1.status, c.status) << c.name << ": " << http1.body;
    EXPECT_EQ(http1.version, "1.1") << c.name;
    for (const std::string mode : {"--http2-prior-knowledge", "--http2"}) {
      const Answer http2 = curl(mode, c.target, c.extra);
      EXPECT_EQ(http2.version, "2") << c.name << " " << mode;
      EXPECT_EQ(http2.status, http1.status) << c.name << " " << mode << ": " << http2.body;
      EXPECT_EQ(http2.content_type, http1.content_type) << c.name << " " << mode;
      if (c.target.ends_with("/wait")) {
        EXPECT_EQ(first_line(http2.body), "event: job.completed") << c.name << " " << mode;
      } else {
        EXPECT_EQ(http2.body, http1.body) << c.name << " " << mode;
      }
    }
  }
}

TEST_F(Http2ListenerTest, AWaitEndsItsStreamAndTheConnectionServesTheNextRequest) {
  const std::string base = fmt::format("http://127.0.0.1:{}", plain_);
  // One connection, one request at a time: the wait, then /health, then the wait again.
  auto run = run_program({"h2load", "-n", "3", "-c", "1", "-m", "1", "-H", "authorization: Bearer " + token_,
                          base + "/v1/jobs/job-done/wait", base + "/health"});
  EXPECT_NE(run.stdout_data.find("3 total, 3 started, 3 done, 3 succeeded, 0 failed, 0 errored"), std::string::npos)
      << run.stdout_data << run.stderr_data;
  EXPECT_NE(run.stdout_data.find("status codes: 3 2xx"), std::string::npos) << run.stdout_data;
  // An HTTP/1.1 client on the same listener is served as before.
  Client http1(plain_);
  auto reply = http1.get("/health");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 200u);
  EXPECT_EQ(reply->version(), 11u);
}

// Raw HTTP/2 frames, for clients no library would be.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string out;
  const auto n = payload.size();
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xff);
  return out + payload;
}
constexpr std::uint8_t kHeaders = 0x1, kRstStream = 0x3, kSettings = 0x4, kGoaway = 0x7, kContinuation = 0x9;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;
// GET /health on 127.0.0.1 in HPACK, from the static table and literals never indexed.
const std::string kHealthBlock = std::string("\x82\x86\x04\x07/health\x01\x09" "127.0.0.1", 22);

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
  // The 32-bit number at `offset` of the payload (a GOAWAY's error code at 4, a RST_STREAM's at 0).
  std::uint32_t word(std::size_t offset) const {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < 4 && offset + i < payload.size(); ++i) n = (n << 8) | std::uint8_t(payload[offset + i]);
    return n;
  }
};

// The frames the server sends until `enough` holds for one of them or the connection ends (or is silent for the
// client's receive time-out).
std::vector<Frame> read_frames(Client& client, const std::function<bool(const Frame&)>& enough = {}) {
  std::vector<Frame> frames;
  std::string seen;
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    while (seen.size() >= 9) {
      const std::size_t length = (std::size_t(std::uint8_t(seen[0])) << 16) |
                                 (std::size_t(std::uint8_t(seen[1])) << 8) | std::uint8_t(seen[2]);
      if (seen.size() < 9 + length) break;
      Frame f;
      f.type = std::uint8_t(seen[3]);
      f.flags = std::uint8_t(seen[4]);
      for (int i = 5; i < 9; ++i) f.stream = (f.stream << 8) | std::uint8_t(seen[i]);
      f.stream &= 0x7fffffff;
      f.payload = seen.substr(9, length);
      seen.erase(0, 9 + length);
      frames.push_back(std::move(f));
      if (enough && enough(frames.back())) return frames;
    }
    boost::system::error_code ec;
    const std::size_t n = client.socket().read_some(boost::asio::buffer(chunk), ec);
    if (ec) return frames;
    seen.append(chunk.data(), n);
  }
}

// The error code of the GOAWAY the server sent before it closed the connection; none without one.
std::optional<std::uint32_t> goaway_error(Client& client) {
  for (const auto& f : read_frames(client)) {
    if (f.type == kGoaway) return f.word(4);
  }
  return std::nullopt;
}

// An HPACK integer with an `prefix`-bit prefix under the pattern `first`.
std::string hpack_integer(std::size_t n, int prefix, std::uint8_t first = 0) {
  const std::size_t limit = (std::size_t(1) << prefix) - 1;
  std::string out;
  if (n < limit) return std::string(1, static_cast<char>(first | n));
  out += static_cast<char>(first | limit);
  n -= limit;
  while (n >= 128) {
    out += static_cast<char>((n % 128) | 0x80);
    n /= 128;
  }
  return out + static_cast<char>(n);
}
// A header field as a literal never indexed, with a new name.
std::string literal(const std::string& name, const std::string& value) {
  return std::string(1, '\x10') + hpack_integer(name.size(), 7) + name + hpack_integer(value.size(), 7) + value;
}

TEST_F(Http2ListenerTest, ClientsThatAbuseTheProtocolAreCutOffWhileHealthAnswers) {
  constexpr std::uint32_t kEnhanceYourCalm = 0xb;
  const std::string opening = std::string(HTTP2_PREFACE) + frame(kSettings, 0, 0, "");
  std::atomic<bool> attacking{true};
  std::atomic<int> health_ok{0}, health_failed{0};
  std::thread health([&] {
    while (attacking.load()) {
      auto run = run_program({"curl", "-s", "--max-time", "5", "--http2-prior-knowledge", "-o", "/dev/null", "-w",
                              "%{http_code}", fmt::format("http://127.0.0.1:{}/health", plain_)});
      ++(run.stdout_data == "200" ? health_ok : health_failed);
    }
  });

  // Streams opened and cancelled in a loop.
  Client resetter(plain_);
  std::string burst = opening;
  for (std::uint32_t id = 1; id < 2 * 2000; id += 2) {
    burst += frame(kHeaders, kEndStream | kEndHeaders, id, kHealthBlock);
    burst += frame(kRstStream, 0, id, std::string("\0\0\0\x8", 4));
  }
  resetter.send(burst);
  EXPECT_EQ(goaway_error(resetter), kEnhanceYourCalm);

  // A header block that never ends.
  Client flooder(plain_);
  std::string flood = opening + frame(kHeaders, kEndStream, 1, kHealthBlock);
  for (int i = 0; i < 5000; ++i) flood += frame(kContinuation, 0, 1, std::string("\x00\x03x-a\x03" "aaa", 9));
  flooder.send(flood);
  EXPECT_EQ(goaway_error(flooder), kEnhanceYourCalm);

  attacking = false;
  health.join();
  EXPECT_GT(health_ok.load(), 0);
  EXPECT_EQ(health_failed.load(), 0);
}

TEST_F(Http2ListenerTest, AnOversizedHeaderListResetsItsStreamOnly) {
  constexpr std::uint32_t kRefusedStream = 0x7;
  Client client(plain_);
  // Five fields of 16,000 bytes each: more than the 64 KiB list, within the block and CONTINUATION limits.
  std::string request = std::string(HTTP2_PREFACE) + frame(kSettings, 0, 0, "") + frame(kHeaders, 0, 1, kHealthBlock);
  for (int i = 0; i < 5; ++i) {
    request += frame(kContinuation, i == 4 ? kEndHeaders : 0, 1, literal("x-big", std::string(16000, 'a')));
  }
  request += frame(kHeaders, kEndStream | kEndHeaders, 3, kHealthBlock);
  ASSERT_TRUE(client.send(request));
  bool refused = false, answered = false;
  read_frames(client, [&](const Frame& f) {
    refused = refused || (f.type == kRstStream && f.stream == 1 && f.word(0) == kRefusedStream);
    answered = answered || (f.type == kHeaders && f.stream == 3);
    EXPECT_NE(f.type, kGoaway);
    return refused && answered;
  });
  EXPECT_TRUE(refused);
  EXPECT_TRUE(answered);
}

TEST_F(Http2ListenerTest, TheDrainSendsGoawayAndLetsTheRunningStreamFinish) {
  // An upload whose body comes slowly is in flight when the listener is told to stop.
  Client client(plain_);
  std::string opening = std::string(HTTP2_PREFACE) + frame(kSettings, 0, 0, "");
  const std::string auth_value = "Bearer " + token_;
  std::string block = std::string("\x83\x86\x04", 3);  // POST, http, :path literal
  const std::string path = "/v1/jobs/import?filename=a.wav";
  block += static_cast<char>(path.size()) + path;
  block += std::string("\x01\x09" "127.0.0.1", 11);
  block += std::string("\x00", 1) + static_cast<char>(13) + "authorization" + static_cast<char>(auth_value.size()) +
           auth_value;
  ASSERT_TRUE(client.send(opening + frame(kHeaders, kEndHeaders, 1, block) + frame(0x0, 0, 1, std::string(50, 'a'))));
  // The route has started storing the body.
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::exists(state_.imports_dir, ec) && !fs::is_empty(state_.imports_dir, ec);
  }));
  for (int i = 0; i < listeners_; ++i) stop_->send(1);
  ASSERT_TRUE(eventually([&] { return ended_->load() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ended_->load(), 1) << "the plain listener waits for its running stream";
  ASSERT_TRUE(client.send(frame(0x0, kEndStream, 1, std::string(50, 'a'))));
  const auto frames = read_frames(client);
  EXPECT_TRUE(eventually([&] { return ended_->load() == 2; }));
  ended_->store(listeners_ = 0);  // nothing left for the tear-down to stop
  // GOAWAY without an error came first, then the reply on stream 1, then the end of the connection.
  const auto goaway = std::find_if(frames.begin(), frames.end(), [](const Frame& f) { return f.type == kGoaway; });
  ASSERT_NE(goaway, frames.end());
  EXPECT_EQ(goaway->word(4), 0u);
  EXPECT_TRUE(std::any_of(goaway, frames.end(), [](const Frame& f) { return f.type == kHeaders && f.stream == 1; }));
}

TEST_F(Http2ListenerTest, SilentConnectionsAndStalledStreamsAreCutAtTheIdleLimit) {
  ServeOptions options;
  options.idle_limit = std::chrono::milliseconds(300);
  const auto port = serve(nullptr, options);
  const std::string opening = std::string(HTTP2_PREFACE) + frame(kSettings, 0, 0, "");

  // A connection that never opens a stream: GOAWAY without an error, then the end.
  Client silent(port);
  ASSERT_TRUE(silent.send(opening));
  EXPECT_EQ(goaway_error(silent), 0u);

  // An upload whose body stops coming is reset; the connection itself goes on until it is idle.
  constexpr std::uint32_t kCancel = 0x8;
  Client stalled(port);
  const std::string auth_value = "Bearer " + token_;
  const std::string path = "/v1/jobs/import?filename=a.wav";
  std::string block = std::string("\x83\x86\x04", 3) + static_cast<char>(path.size()) + path +
                      std::string("\x01\x09" "127.0.0.1", 11) + literal("authorization", auth_value);
  ASSERT_TRUE(stalled.send(opening + frame(kHeaders, kEndHeaders, 1, block) + frame(0x0, 0, 1, "abc")));
  bool reset = false;
  read_frames(stalled, [&](const Frame& f) {
    reset = reset || (f.type == kRstStream && f.stream == 1 && f.word(0) == kCancel) ||
            (f.type == kHeaders && f.stream == 1);  // the route may answer its failed read first
    return reset;
  });
  EXPECT_TRUE(reset);
  EXPECT_EQ(goaway_error(stalled), 0u);
}

TEST_F(Http2ListenerTest, HttpTwoConnectionsCountUnderTheConnectionCap) {
  ServeOptions options;
  options.max_connections = 2;
  options.idle_limit = std::chrono::seconds(2);
  const auto port = serve(nullptr, options);
  const std::string opening = std::string(HTTP2_PREFACE) + frame(kSettings, 0, 0, "");
  Client first(port), second(port);
  ASSERT_TRUE(first.send(opening));
  ASSERT_TRUE(second.send(opening));
  read_frames(first, [](const Frame& f) { return f.type == kSettings; });
  read_frames(second, [](const Frame& f) { return f.type == kSettings; });
  // A third connection makes room by closing the one that has waited longest without a stream.
  auto run = run_program({"curl", "-s", "--max-time", "10", "--http2-prior-knowledge", "-o", "/dev/null", "-w",
                          "%{http_code}", fmt::format("http://127.0.0.1:{}/health", port)});
  EXPECT_EQ(run.stdout_data, "200");
  // The one closed to make room ends without a word; the other is sent GOAWAY later, at its idle limit.
  auto said_goaway = [](const std::vector<Frame>& frames) {
    return std::any_of(frames.begin(), frames.end(), [](const Frame& f) { return f.type == kGoaway; });
  };
  EXPECT_NE(said_goaway(read_frames(first)), said_goaway(read_frames(second)));
}

}  // namespace
}  // namespace corvane::gateway
