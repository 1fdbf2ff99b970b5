// The two listeners on real loopback sockets: binding and its failures, the process-wide flags and the events
// they report, the switch-off poll and the drain, the idle limit, TLS (HTTP/1.1 and HTTP/2 by ALPN) with `curl`
// and `openssl s_client`.
#include "gateway/server/server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>

#include <cstdlib>
#include <istream>

#include "gateway/lifecycle/runtime.h"
#include "gateway/integrations/switches.h"
#include "gateway/tests/fake_seam.h"
#include "gateway/tests/listener_test_support.h"
#include "gateway/server/tls.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/log_capture.h"

namespace corvane::gateway {
namespace {

using testing::Client;
using testing::connect_refused;
using testing::eventually;
using testing::FakeGatewayDeps;
using testing::free_port;
using testing::make_tls_pair;
using testing::PortBlocker;
using testing::QuietSink;
using testing::rerun_in_network_namespace;
using testing::run_program;
using testing::TlsPair;
using util::testing::LogCapture;

// Fixture that runs the listeners under test as tasks on runtime_, while the test body talks to
// them through blocking sockets or external programs from its own thread. What a listener does
// shows in the process-wide flags, in the events of deps_ and in the log, so tests poll with
// eventually() instead of reading once. Since those flags outlive a test, they are put back both
// before and after it.
class ListenerTest : public ::testing::Test {
 protected:
  // Made once for the suite because it launches `openssl`. Listeners get the PEM texts, not the
  // file paths.
  static void SetUpTestSuite() {
    folder_ = new util::testing::TempDir("cz-gateway-tls");
    tls_ = new TlsPair(make_tls_pair(folder_->path()));
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete folder_;
  }

  void SetUp() override {
    reset();
    auto shell = shell::HeadlessShell::build({});
    ASSERT_TRUE(shell) << shell.error();
    shell_ = std::move(*shell);
    deps_ = std::make_shared<FakeGatewayDeps>(*shell_);
  }
  // The order matters: switch off, wait, then reset. A listener still changes the shared flags and
  // emits an event while it ends, so resetting first would let a late one write into the next
  // test's state.
  void TearDown() override {
    GATEWAY_ENABLED = false;  // ends every listener a failed test left behind
    for (auto& ended : listeners_) eventually([&] { return ended->load(); });
    reset();
  }
  // Brings back the state of a process without a gateway: no runtime in the slot, switches off, no
  // failure recorded. Generation 0 stands for "no LAN listener bound", the value the tests also
  // expect once that listener has ended.
  static void reset() {
    with_gateway_runtime([](RuntimeSlot& slot) { slot.reset(); });
    GATEWAY_ENABLED = false;
    WEBHOOKS_LIVE = false;
    LISTENERS_BOUND = false;
    LAN_BOUND_GENERATION = 0;
    clear_bind_failure();
  }

  // Starts a runtime, makes it the current one and answers its generation, which is read first
  // because the runtime is then moved away. A listener started with this number acts on the shared
  // state while the number is current; a second publish() turns the first one's listeners into
  // outdated ones.
  static std::uint64_t publish() {
    GatewayRuntime runtime(std::make_unique<QuietSink>());
    const std::uint64_t generation = runtime.start().value();
    EXPECT_TRUE(set_gateway_runtime(std::move(runtime)));
    return generation;
  }

  GatewayState state(bool lan = false) {
    GatewayState s;
    s.deps = deps_;
    s.lan_enabled = lan;
    return s;
  }

  using Ended = std::shared_ptr<std::atomic<bool>>;

  // The answered flag turns true when serve_http returns, whether after a drain or after a failed
  // bind. It is also kept in listeners_, so a test may ignore the result and TearDown still waits
  // for the listener.
  Ended start_http(std::uint16_t port, std::uint64_t generation, ListenerOptions options = {}, bool lan = false) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    listeners_.push_back(ended);
    // Everything is captured by value because the task goes on after this function has returned.
    // The copy of the state also shares ownership of deps_ while the listener runs.
    runtime_.spawn_task([s = state(lan), port, generation, options, ended]() -> shell::Task<void> {
      co_await serve_http(s, fmt::format("127.0.0.1:{}", port), generation, options);
      ended->store(true);
    });
    return ended;
  }

  // Takes the whole address as text, unlike start_http, so that a test can pass one that does not
  // parse. The defaults that read tls_ are evaluated at each call, by which time SetUpTestSuite
  // has filled it.
  Ended start_https(std::string address, std::uint64_t generation, std::string key = tls_->key,
                    ListenerOptions options = {}, std::string certificate = tls_->certificate) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    listeners_.push_back(ended);
    runtime_.spawn_task([s = state(true), address, generation, key, options, certificate,
                         ended]() -> shell::Task<void> {
      co_await serve_https(s, address, certificate, key, generation, options);
      ended->store(true);
    });
    return ended;
  }

  // Answers every payload since the test began, in order, and does not empty the list: a second
  // call repeats the earlier events. Tests therefore compare the whole history or a count taken
  // before.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& [name, payload] : deps_->fake_host->emitted_events()) {
      EXPECT_EQ(name, "integrations-api-state");
      out.push_back(payload.dump());
    }
    return out;
  }

  // Compared as text with payload.dump(), so key order and spacing are part of the match.
  static constexpr const char* kOn = R"({"effective_enabled":true,"persist_failed":false})";
  static constexpr const char* kOff = R"({"effective_enabled":false,"persist_failed":false})";

  static inline util::testing::TempDir* folder_ = nullptr;
  static inline TlsPair* tls_ = nullptr;
  shell::Runtime runtime_{4, 2};
  // Declared before deps_, which is built on *shell_: members are destroyed in reverse, so the
  // fixture lets go of deps_ first.
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<FakeGatewayDeps> deps_;
  std::vector<Ended> listeners_;
};

TEST_F(ListenerTest, LoopbackServesThenDrainsASlowRequestAfterTheSwitchOff) {
  LogCapture logs;
  const auto generation = publish();
  GATEWAY_ENABLED = true;
  // Put there so that the check after the bind proves that a successful bind clears an older
  // failure.
  record_bind_failure({ApiFailureCode::PortInUse, "an earlier failure", true});

  // A request held inside the router until the test lets it go.
  auto release = std::make_shared<shell::Channel<int>>();
  // Tells the test that the request has reached the router. Switching off before that could catch
  // the connection while it still looks idle, and it would be closed instead of drained.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  ListenerOptions options;
  options.layers.authenticate = [release, entered](const GatewayState&, const GatewayRequest&)
      -> shell::Task<std::expected<AuthContext, GatewayError>> {
    entered->store(true);
    co_await release->receive();
    // The refusal gives the released request a recognisable end: the 401 below can come only after
    // the channel has let it go on.
    co_return std::unexpected(GatewayError::unauthorized());
  };
  const std::uint16_t port = free_port();
  auto ended = start_http(port, generation, options);

  ASSERT_TRUE(eventually([] { return LISTENERS_BOUND.load(); }));
  EXPECT_EQ(logs.count_containing(fmt::format("gateway listening on 127.0.0.1:{}", port)), 1u);
  EXPECT_EQ(last_bind_failure(), std::nullopt);
  EXPECT_EQ(events(), std::vector<std::string>{kOn});
  EXPECT_TRUE(effective_api_enabled());

  // /health is answered while nothing has been released, so it does not pass through the held
  // authenticate step. Its connection then stays open and idle, which the switch-off check below
  // relies on.
  Client health(port);
  auto reply = health.get("/health");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 200u);

  Client slow(port);
  ASSERT_TRUE(slow.send("GET /v1/meetings HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return entered->load(); }));

  GATEWAY_ENABLED = false;
  // The switch is noticed by polling, hence the wait. A refused connection shows that the
  // accepting socket is gone, and the checks after it look at what is left: idle connections end,
  // the busy one keeps the listener alive.
  ASSERT_TRUE(eventually([&] { return connect_refused(port); }));
  EXPECT_TRUE(health.closed_by_server());  // idle keep-alive: closed at once
  EXPECT_TRUE(LISTENERS_BOUND.load());     // the slow request still runs
  EXPECT_FALSE(ended->load());

  release->send(1);
  auto slow_reply = slow.reply();
  ASSERT_TRUE(slow_reply);
  EXPECT_EQ(slow_reply->result_int(), 401u);
  // During the drain the reply itself announces the close, so the client does not try to reuse the
  // connection.
  EXPECT_FALSE(slow_reply->keep_alive());
  EXPECT_TRUE(slow.closed_by_server());
  ASSERT_TRUE(eventually([&] { return ended->load(); }));
  EXPECT_FALSE(LISTENERS_BOUND.load());
  // The off event belongs to the end of the drain, not to the moment of the switch: the history is
  // on, then off, with nothing between.
  EXPECT_EQ(events(), (std::vector<std::string>{kOn, kOff}));
}

// reset() has left GATEWAY_ENABLED false, so the listener binds, sees the switch off and ends.
// Both events say off, because the effective state needs the switch as well as a bound listener.
TEST_F(ListenerTest, SwitchAlreadyOffStillSetsAndClearsTheFlagWithOneEventEach) {
  LogCapture logs;
  const auto generation = publish();
  const std::uint16_t port = free_port();
  auto ended = start_http(port, generation);
  ASSERT_TRUE(eventually([&] { return ended->load(); }));
  EXPECT_EQ(logs.count_containing("gateway listening on"), 1u);
  EXPECT_FALSE(LISTENERS_BOUND.load());
  EXPECT_EQ(events(), (std::vector<std::string>{kOff, kOff}));
  EXPECT_TRUE(connect_refused(port));
}

TEST_F(ListenerTest, TakenLoopbackPortSwitchesTheApiOffAndEndsTheLanListener) {
  LogCapture logs;
  const auto generation = publish();
  GATEWAY_ENABLED = true;
  // Turned on so that the test can see the failed bind turn it off together with the main switch.
  WEBHOOKS_LIVE = true;
  auto lan = start_https(fmt::format("127.0.0.1:{}", free_port()), generation);
  ASSERT_TRUE(eventually([&] { return LAN_BOUND_GENERATION.load() == generation; }));

  PortBlocker blocker;
  auto ended = start_http(blocker.port(), generation);
  ASSERT_TRUE(eventually([&] { return ended->load(); }));
  EXPECT_EQ(logs.count_containing(
                fmt::format("gateway failed to bind 127.0.0.1:{}: Address already in use", blocker.port())),
            1u);
  auto failure = last_bind_failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(to_json(*failure).dump(), R"({"code":"port_in_use","message":"Address already in use","retryable":true})");
  EXPECT_FALSE(GATEWAY_ENABLED.load());
  EXPECT_FALSE(WEBHOOKS_LIVE.load());
  EXPECT_FALSE(LISTENERS_BOUND.load());

  // The test never switches anything off here. The LAN listener ends because the failed loopback
  // bind cleared GATEWAY_ENABLED, which both listeners poll.
  ASSERT_TRUE(eventually([&] { return lan->load(); }));
  EXPECT_EQ(LAN_BOUND_GENERATION.load(), 0u);
  const auto seen = events();
  ASSERT_FALSE(seen.empty());
  // Even the events sent while the switch was on say off: a bound LAN listener alone does not make
  // the API effective.
  for (const auto& e : seen) EXPECT_EQ(e, kOff);  // the loopback listener never bound
}

TEST_F(ListenerTest, ListenersOfAnOlderGenerationChangeNothing) {
  LogCapture logs;
  const auto first = publish();
  GATEWAY_ENABLED = true;
  const std::uint16_t port = free_port();
  auto http = start_http(port, first);
  auto https = start_https(fmt::format("127.0.0.1:{}", free_port()), first);
  ASSERT_TRUE(eventually([&] { return LISTENERS_BOUND.load() && LAN_BOUND_GENERATION.load() == first; }));

  // No listener is started for the second generation. LISTENERS_BOUND is still true from the first
  // one and now plays the part of the newer generation's flag.
  const auto second = publish();
  LAN_BOUND_GENERATION = second;  // as the second generation's listeners left them
  const std::size_t before = events().size();

  // A bind failure of the old generation records nothing and leaves the switches alone.
  PortBlocker blocker;
  auto failed = start_http(blocker.port(), first);
  ASSERT_TRUE(eventually([&] { return failed->load(); }));
  // The same failure under the current generation would have cleared this switch, as the test of
  // the taken loopback port shows.
  EXPECT_TRUE(GATEWAY_ENABLED.load());

  GATEWAY_ENABLED = false;
  ASSERT_TRUE(eventually([&] { return http->load() && https->load(); }));
  // Both old listeners have ended, yet neither cleared a flag nor sent an event. If they did, a
  // restart would see its new listeners reported as gone when the old ones finish draining.
  EXPECT_TRUE(LISTENERS_BOUND.load());
  EXPECT_EQ(LAN_BOUND_GENERATION.load(), second);
  EXPECT_EQ(last_bind_failure(), std::nullopt);
  EXPECT_EQ(events().size(), before);
}

TEST_F(ListenerTest, LanListenerServesHttpsAndFollowsTheClientsAlpnChoice) {
  LogCapture logs;
  const auto generation = publish();
  GATEWAY_ENABLED = true;
  const std::uint16_t port = free_port();
  const std::string address = fmt::format("127.0.0.1:{}", port);
  auto ended = start_https(address, generation);
  ASSERT_TRUE(eventually([&] { return LAN_BOUND_GENERATION.load() == generation; }));
  EXPECT_EQ(logs.count_containing("gateway listening (TLS) on " + address), 1u);
  EXPECT_EQ(events().size(), 1u);

  for (const auto& [mode, version] : {std::pair{"--http2", "2"}, std::pair{"--http1.1", "1.1"}}) {
    // `-k` accepts the self-signed certificate. `-w` adds a last line after the body, so HTTP/2
    // must end in "200 2" and HTTP/1.1 in "200 1.1"; this catches a silent fall-back to the other
    // version.
    auto curl = run_program({"curl", "-sk", "--max-time", "10", mode, "-w", "\n%{http_code} %{http_version}",
                             "https://" + address + "/health"});
    EXPECT_NE(curl.stdout_data.find(R"("status":"ok")"), std::string::npos) << curl.stdout_data << curl.stderr_data;
    EXPECT_NE(curl.stdout_data.find(std::string("\n200 ") + version), std::string::npos) << curl.stdout_data;
  }
  // With both protocols offered the listener picks h2, with one it takes that one, and an offer it
  // does not know leaves the connection without a negotiated protocol.
  for (const auto& [offered, chosen] : {std::pair{"h2,http/1.1", "ALPN protocol: h2"},
                                        std::pair{"http/1.1", "ALPN protocol: http/1.1"},
                                        std::pair{"spdy/3", "No ALPN negotiated"}}) {
    auto s_client = run_program({"openssl", "s_client", "-connect", address, "-alpn", offered});
    EXPECT_NE(s_client.stdout_data.find(chosen), std::string::npos) << offered << ": " << s_client.stdout_data;
  }

  GATEWAY_ENABLED = false;
  ASSERT_TRUE(eventually([&] { return ended->load(); }));
  EXPECT_EQ(LAN_BOUND_GENERATION.load(), 0u);
  EXPECT_EQ(events().size(), 2u);
}

// A TLS client that accepts the server by its pinned certificate fingerprint alone, as a paired device does:
// answers the status line of GET /health, or why the exchange failed.
std::string get_health_pinned(std::uint16_t port, const std::string& pin) {
  namespace ssl = boost::asio::ssl;
  boost::asio::io_context io;
  ssl::context context(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  // Peer verification must be on, or the callback's answer would not stop the handshake.
  context.set_verify_mode(ssl::verify_peer);
  // The callback's answer replaces OpenSSL's own verdict, which is ignored here because a
  // self-signed certificate fails the normal chain check. It may run more than once for the same
  // certificate; the result is then the same.
  context.set_verify_callback([&pin](bool, ssl::verify_context& verifying) {
    X509_STORE_CTX* store = verifying.native_handle();
    if (X509_STORE_CTX_get_error_depth(store) != 0) return true;  // the leaf alone decides
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the DER buffer itself. The buffer must live until
    // the digest has been computed and is then released with OPENSSL_free.
    const int length = i2d_X509(X509_STORE_CTX_get_current_cert(store), &der);
    const std::string digest = length > 0 ? fingerprint_from_der(std::string_view(reinterpret_cast<char*>(der),
                                                                                  static_cast<std::size_t>(length)))
                                          : std::string();
    OPENSSL_free(der);
    return digest == pin;
  });
  ssl::stream<tcp::socket> stream(io, context);
  boost::system::error_code ec;
  stream.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port), ec);
  if (!ec) stream.handshake(ssl::stream_base::client, ec);
  if (ec) return "failed: " + ec.message();
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  boost::asio::write(stream, boost::asio::buffer(request), ec);
  boost::asio::streambuf reply;
  boost::asio::read_until(stream, reply, "\r\n", ec);
  if (ec) return "failed: " + ec.message();
  std::string line;
  // Reads two words into the same string, so the second replaces the first: "HTTP/1.1 200 OK"
  // leaves "200".
  std::istream(&reply) >> line >> line;
  return line;
}

// The local-network listener offers AEAD suites only and picks by its own order; its certificate is the one made
// before, so a device that pinned that certificate's fingerprint when it paired connects as it did.
TEST_F(ListenerTest, LanListenerOffersAeadSuitesInItsOwnOrderUnderThePairedCertificate) {
  util::testing::TempDir app("cz-gateway-paired");
  auto paired = ensure_cert(app.path() / "gateway-cert.pem", app.path() / "gateway-key.pem");
  ASSERT_TRUE(paired) << paired.error();
  const std::string pin = paired->fingerprint;  // what the device stored when it paired
  // The second call finds the files of the first and must load them. A newly made certificate
  // would have another fingerprint, and a paired device would refuse it. The listener below runs
  // on this reloaded pair.
  auto reloaded = ensure_cert(app.path() / "gateway-cert.pem", app.path() / "gateway-key.pem");
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(reloaded->fingerprint, pin);

  const auto generation = publish();
  GATEWAY_ENABLED = true;
  const std::uint16_t port = free_port();
  const std::string address = fmt::format("127.0.0.1:{}", port);
  auto ended = start_https(address, generation, reloaded->key_pem, {}, reloaded->cert_pem);
  ASSERT_TRUE(eventually([&] { return LAN_BOUND_GENERATION.load() == generation; }));

  EXPECT_EQ(get_health_pinned(port, pin), "200");
  // The same client with a different pin has to fail, which shows that the success above came from
  // the comparison and not from a client that accepts anything.
  EXPECT_NE(get_health_pinned(port, std::string(64, '0')).find("failed"), std::string::npos);

  // `chosen` is a prefix of the suite name. In the second case the client puts AES128-GCM last and
  // still gets it, so the server's order decides. In the third the CBC suite comes first and is
  // passed over for AES256-GCM. For TLS 1.3 the prefix admits more than one AES suite.
  const struct {
    const char* name;
    std::vector<std::string> offer;
    const char* chosen;  // none: the handshake fails
  } cases[] = {
      {"CBC suites alone", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA384"}, nullptr},
      {"the client's order differs",
       {"-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256"},
       "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"a CBC suite first", {"-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384"},
       "ECDHE-ECDSA-AES256-GCM-SHA384"},
      {"TLS 1.3", {"-tls1_3"}, "TLS_AES_"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", address};
    argv.insert(argv.end(), c.offer.begin(), c.offer.end());
    auto s_client = run_program(argv);
    const auto at = s_client.stdout_data.find("Cipher is ");
    // "Cipher is " has 10 characters, and the 30 kept after it hold the longest expected name,
    // which has 29. The text may run on past a shorter name, hence the comparisons by prefix.
    const std::string cipher = at == std::string::npos ? "" : s_client.stdout_data.substr(at + 10, 30);
    if (c.chosen == nullptr) {
      // A failed handshake shows either as "(NONE)" or as no cipher line at all, and both count.
      EXPECT_TRUE(cipher.empty() || cipher.starts_with("(NONE)")) << c.name << ": " << cipher;
    } else {
      EXPECT_TRUE(cipher.starts_with(c.chosen)) << c.name << ": " << s_client.stdout_data;
    }
  }

  GATEWAY_ENABLED = false;
  ASSERT_TRUE(eventually([&] { return ended->load(); }));
}

TEST_F(ListenerTest, LanFailuresStopOnlyTheLanListener) {
  LogCapture logs;
  const auto generation = publish();
  GATEWAY_ENABLED = true;
  const std::uint16_t port = free_port();
  start_http(port, generation);
  ASSERT_TRUE(eventually([] { return LISTENERS_BOUND.load(); }));

  struct Case {
    std::string address;
    std::string key;
    std::string message;
    std::string log;
  };
  PortBlocker blocker;
  const std::string taken = fmt::format("127.0.0.1:{}", blocker.port());
  // Messages that end in ": " are followed by a library's own text, so they are compared as
  // prefixes. The second case combines a taken port with a bad key and expects the key's error, so
  // the TLS configuration is built before the bind. The third address lacks a port and fails to
  // parse.
  const Case cases[] = {
      {taken, tls_->key, "the LAN TLS listener stopped: Address already in use",
       "gateway TLS server error: Address already in use"},
      {taken, "not a key", "the LAN TLS config could not be built: ", "gateway failed to build LAN TLS config: "},
      {"0.0.0.0", tls_->key, "the LAN bind address 0.0.0.0 is invalid: ",
       "gateway failed to parse LAN bind address 0.0.0.0: "},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so that the failure found afterwards is this case's and not the one
    // before.
    clear_bind_failure();
    auto ended = start_https(c.address, generation, c.key);
    ASSERT_TRUE(eventually([&] { return ended->load(); })) << c.message;
    auto failure = last_bind_failure();
    ASSERT_TRUE(failure) << c.message;
    // On this listener even a taken port is reported as TlsCert and not retryable, while the
    // loopback listener reports PortInUse, retryable.
    EXPECT_EQ(failure->code, ApiFailureCode::TlsCert);
    EXPECT_FALSE(failure->retryable);
    EXPECT_TRUE(failure->message.starts_with(c.message)) << failure->message;
    EXPECT_EQ(logs.count_containing(c.log), 1u) << c.log;
    EXPECT_EQ(events().back(), kOn);  // the loopback listener goes on
    EXPECT_EQ(LAN_BOUND_GENERATION.load(), 0u);
  }
  Client client(port);
  auto reply = client.get("/health");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->result_int(), 200u);
  EXPECT_TRUE(effective_api_enabled());
}

TEST_F(ListenerTest, SilentConnectionsAreCutAtTheIdleLimit) {
  const auto generation = publish();
  GATEWAY_ENABLED = true;
  ListenerOptions options;
  // Far below the client's 10 s receive time-out. closed_by_server() answers false on a time-out,
  // so a pass means that the server ended the connection.
  options.serve.idle_limit = std::chrono::milliseconds(200);
  const std::uint16_t http_port = free_port();
  const std::uint16_t https_port = free_port();
  start_http(http_port, generation, options);
  start_https(fmt::format("127.0.0.1:{}", https_port), generation, tls_->key, options);
  ASSERT_TRUE(eventually([&] { return LISTENERS_BOUND.load() && LAN_BOUND_GENERATION.load() == generation; }));

  // Four ways of being silent: nothing sent, idle after a served request, stopped in the middle of
  // a request head, and a TLS port that never gets a handshake. closed_by_server() is also false
  // if a byte arrives, so each must be cut without an error reply.
  Client silent(http_port);
  Client after_a_request(http_port);
  Client mid_head(http_port);
  Client no_handshake(https_port);
  ASSERT_TRUE(after_a_request.get("/health"));
  ASSERT_TRUE(mid_head.send("GET /health HTTP/1.1\r\nHost: 127"));
  EXPECT_TRUE(silent.closed_by_server());
  EXPECT_TRUE(after_a_request.closed_by_server());
  EXPECT_TRUE(mid_head.closed_by_server());
  EXPECT_TRUE(no_handshake.closed_by_server());
}

}  // namespace
}  // namespace corvane::gateway

namespace corvane::gateway {
namespace {

// Marks the inner run. Without it the test inside the namespace would start itself again without
// end.
constexpr const char* kLanPeersInNamespace = "CORVANE_GATEWAY_TEST_IN_NETNS";

// Peers outside loopback exist only in a network namespace of the test's own (`unshare -rn`): the test runs
// itself again inside one, where `lo` also carries 192.168.77.1 and 203.0.113.7.
TEST_F(ListenerTest, LanPeersAreJudgedByTheirAddressOverSockets) {
  if (std::getenv(kLanPeersInNamespace) == nullptr) {
    // A returned text is the reason to skip. Without one the inner run has taken place, and its
    // failures were already recorded on this test by the helper, so the outer run has nothing left
    // to do.
    if (auto skip = rerun_in_network_namespace(kLanPeersInNamespace)) GTEST_SKIP() << *skip;
    return;
  }
  // A new namespace starts with `lo` down. The addresses are added to that private `lo`, so the
  // machine's own network stays as it was.
  for (std::vector<std::string> command : {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
                                           {"ip", "addr", "add", "192.168.77.1/32", "dev", "lo"},
                                           {"ip", "addr", "add", "203.0.113.7/32", "dev", "lo"}}) {
    auto done = run_program(command);
    ASSERT_TRUE(done.status.exited() && done.status.code() == 0) << done.stderr_data;
  }
  const auto generation = publish();
  GATEWAY_ENABLED = true;
  const std::uint16_t port = free_port();
  auto ended = start_https(fmt::format("0.0.0.0:{}", port), generation);
  ASSERT_TRUE(eventually([&] { return LAN_BOUND_GENERATION.load() == generation; }));
  const std::string url = fmt::format("https://192.168.77.1:{}/health", port);
  for (const auto& [source, status] : {std::pair{"192.168.77.1", "200"}, std::pair{"203.0.113.7", "403"}}) {
    for (const std::string mode : {"--http1.1", "--http2"}) {
      auto curl = run_program({"curl", "-sk", "--max-time", "10", mode, "--interface", source, "-o", "/dev/null",
                               "-w", "%{http_code} %{http_version}", url});
      EXPECT_EQ(curl.stdout_data, std::string(status) + (mode == "--http2" ? " 2" : " 1.1"))
          << source << " " << mode << ": " << curl.stderr_data;
    }
  }
  GATEWAY_ENABLED = false;
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

}  // namespace
}  // namespace corvane::gateway
