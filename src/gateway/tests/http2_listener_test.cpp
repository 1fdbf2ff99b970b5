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
#include "gateway/auth/auth.h"
#include "gateway/server/http2_session.h"
#include "gateway/server/http_server.h"
#include "gateway/lifecycle/import_lifecycle.h"
#include "gateway/lifecycle/runtime.h"
#include "gateway/integrations/switches.h"
#include "gateway/tests/http2_frames.h"
#include "gateway/tests/listener_test_support.h"
#include "gateway/tests/served_gateway_support.h"
#include "gateway/server/tls_config.h"
#include "gateway/upload/temp_file.h"

namespace corvane::gateway {
namespace {

namespace fs = std::filesystem;
using testing::Client;
using testing::eventually;
using testing::Frame;
using testing::frame;
using testing::goaway_error;
using testing::HeaderDecoder;
using testing::kContinuation;
using testing::kEndHeaders;
using testing::kEndStream;
using testing::kGoaway;
using testing::kHeaders;
using testing::kHealthBlock;
using testing::kRstStream;
using testing::kSettings;
using testing::literal;
using testing::read_frames;
using testing::run_program;

class Http2ListenerTest : public testing::ServedGatewayTest {
 protected:
  void SetUp() override {
    ServedGatewayTest::SetUp();
    state_.imports_dir = tmp_.path() / "cache" / "agent-imports";
    state_.import_lifecycle = std::make_shared<ImportTempLifecycle>(IMPORT_BUDGET_BYTES, 8, 1200);
    deps_->fake_host->import_answer = std::string("job-1");
    jobs::JobSnapshot job;
    job.id = "job-done";
    job.state = jobs::JobState::Succeeded;
    deps_->fake_host->jobs.push_back(job);
    build_served();
    token_ = provision({"read", "write"}).token.raw;
    plain_ = serve(nullptr);
    const auto pair = testing::make_tls_pair(tmp_.path());
    auto tls = build_tls_config(pair.certificate, pair.key);
    ASSERT_TRUE(tls) << tls.error();
    tls_ = serve(*tls);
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

  std::string token_;
  std::uint16_t plain_ = 0;
  std::uint16_t tls_ = 0;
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

TEST_F(Http2ListenerTest, AnOversizedHeaderListIsAnswered431OnItsStreamOnly) {
  Client client(plain_);
  // Five fields of 16,000 bytes each: more than the 64 KiB list, within the block and CONTINUATION limits.
  std::string request = std::string(HTTP2_PREFACE) + frame(kSettings, 0, 0, "") + frame(kHeaders, 0, 1, kHealthBlock);
  for (int i = 0; i < 5; ++i) {
    request += frame(kContinuation, i == 4 ? kEndHeaders : 0, 1, literal("x-big", std::string(16000, 'a')));
  }
  request += frame(kHeaders, kEndStream | kEndHeaders, 3, kHealthBlock);
  ASSERT_TRUE(client.send(request));
  HeaderDecoder decoder;
  std::map<std::uint32_t, std::string> statuses;
  read_frames(client, [&](const Frame& f) {
    if (f.type == kHeaders) statuses[f.stream] = decoder.decode(f)[":status"];
    // (NO_ERROR after the answer only asks the client to stop sending; any other code would be a failure.)
    EXPECT_FALSE(f.type == kRstStream && f.word(0) != 0) << "stream " << f.stream << " reset " << f.word(0);
    EXPECT_NE(f.type, kGoaway);
    return statuses.size() == 2;
  });
  EXPECT_EQ(statuses[1], "431");
  EXPECT_EQ(statuses[3], "200");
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

// A header block that does not end within the header deadline cuts its connection off; an upload whose bytes
// keep coming, but slower than the minimum rate, has its stream reset though no pause of it is long.
TEST_F(Http2ListenerTest, HeadsAndBodiesBehindThePaceAreCutOff) {
  constexpr std::uint32_t kEnhanceYourCalm = 0xb, kCancel = 0x8;
  ServeOptions options;
  options.pace.header_deadline = std::chrono::milliseconds(300);
  options.pace.body_grace = std::chrono::milliseconds(300);
  options.pace.min_body_rate = 1000;
  const auto port = serve(nullptr, options);
  const std::string opening = std::string(HTTP2_PREFACE) + frame(kSettings, 0, 0, "");

  Client unended(port);
  ASSERT_TRUE(unended.send(opening + frame(kHeaders, kEndStream, 1, kHealthBlock)));  // no END_HEADERS, ever
  EXPECT_EQ(goaway_error(unended), kEnhanceYourCalm);

  Client trickle(port);
  const std::string path = "/v1/jobs/import?filename=a.wav";
  const std::string block = std::string("\x83\x86\x04", 3) + static_cast<char>(path.size()) + path +
                            std::string("\x01\x09" "127.0.0.1", 11) + literal("authorization", "Bearer " + token_);
  ASSERT_TRUE(trickle.send(opening + frame(kHeaders, kEndHeaders, 1, block)));
  std::atomic<bool> sending{true};
  std::thread sender([&] {  // a byte every 50 ms for at most 3 s
    for (int i = 0; i < 60 && sending.load(); ++i) {
      if (!trickle.send(frame(0x0, 0, 1, "a"))) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  bool reset = false;
  read_frames(trickle, [&](const Frame& f) {
    reset = (f.type == kRstStream && f.stream == 1 && f.word(0) == kCancel) ||
            (f.type == kHeaders && f.stream == 1);  // the route may answer its failed read first
    return reset;
  });
  sending = false;
  sender.join();
  EXPECT_TRUE(reset);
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
