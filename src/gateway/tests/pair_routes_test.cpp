// The two pairing routes through the router over a real database, with injected peers and clocks: the checks of
// a request and their order, the window, the limits after the sweep, the reply and its events, and every fate a
// poll reports.
#include "gateway/routes/pair.h"

#include <gtest/gtest.h>

#include "gateway/pairing/cert_fingerprint.h"
#include "gateway/pairing/pairing_commands.h"
#include "gateway/pairing/pairing_store.h"
#include "gateway/tests/auth_test_support.h"
#include "gateway/tests/sent_events.h"
#include "util/testing/answer_schema.h"

namespace corvane::gateway {
namespace {

using namespace std::chrono_literals;
using database::Value;

// A body that passes the name and scope checks, so a test that sends it gets its answer from the
// peer, the window or the limits.
constexpr const char* kBody = R"({"client_name":"phone","scopes":["read","write"]})";
// One message serves six rows of the refusal table: slash, backslash, two dots, tab, newline and
// DEL. A change of its wording is made here once.
constexpr const char* kUnsafe = "client_name must not contain a path separator, '..' or a control character";

// Drives the routes with two separate clocks. A request's age follows utc_, while the time left to
// collect an approved token follows steady_, so a test can pass one limit without touching the
// other.
class PairRoutesTest : public testing::GatewayAuthTest {
 protected:
  void SetUp() override {
    GatewayAuthTest::SetUp();
    ASSERT_TRUE(pairing_store::ensure_pairing_claim_schema(pool_));
    pairing_store::clear_claims_for_tests();
    clear_cert_fingerprint_for_tests();
    // The lambdas read the members at each call, so adding to utc_ or steady_ moves time for the
    // store at once. They capture this, which is why TearDown must replace them before the fixture
    // is destroyed.
    pairing_store::set_clocks_for_tests({.utc = [this] { return utc_; }, .monotonic = [this] { return steady_; }});
    build();
  }
  // Clocks, claims and fingerprint are held outside the fixture and would otherwise carry over
  // into the next test in the process.
  void TearDown() override {
    pairing_store::set_clocks_for_tests({});
    pairing_store::clear_claims_for_tests();
    clear_cert_fingerprint_for_tests();
    GatewayAuthTest::TearDown();
  }

  // The deadline counts from the injected clock: ten minutes after utc_, so a test that moves on
  // 301 s is still inside the window. The upsert on id 1 keeps a single row even if one is already
  // there.
  void open_window() {
    exec("INSERT INTO pairing_window (id, deadline) VALUES (1, ?) ON CONFLICT(id) DO UPDATE SET deadline = "
         "excluded.deadline",
         {Value(util::rfc3339(utc_ + 10min))});
  }
  // Writes the row directly, past the route's checks and limits, so that a test can choose a
  // request's age, status and peer freely.
  void add(const std::string& id, std::string_view status, util::TimePoint created, const std::string& peer) {
    exec("INSERT INTO pairing_requests (id, client_name, requested_scopes, status, created_at, peer_ip) "
         "VALUES (?, 'phone', 'read', ?, ?, ?)",
         {Value(id), Value(std::string(status)), Value(util::rfc3339(created)), Value(peer)});
  }

  GatewayResponse pair(const std::string& body, const std::string& peer = "192.168.1.20") {
    GatewayRequest request =
        make_request(http::verb::post, "/v1/pair/request", body, {{"Content-Type", "application/json"}});
    // The peer address is what the loopback check and the per-peer limit go by. IPv6 text such as
    // "::1" is accepted as well.
    request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(peer), 50000);
    return send(std::move(request));
  }
  // Going through the JSON writer escapes what needs it: a tab in the name arrives as \t inside a
  // valid document, so the refusal comes from the name check and not from the parser.
  static std::string body_with_name(const std::string& name) {
    return util::OrderedJson{{"client_name", name}, {"scopes", {"read"}}}.dump();
  }
  // Each call stores a further request, even for the same peer and body, which the per-peer limit
  // test relies on. It uses EXPECT because the ASSERT macros need a function that returns void.
  std::string requested(const std::string& peer = "192.168.1.20") {
    auto reply = pair(kBody, peer);
    EXPECT_EQ(reply.message.result_int(), 200u) << reply.message.body();
    return util::parse_strict(reply.message.body()).value()["pairing_id"].get<std::string>();
  }
  // Joins code and body, as in "200 {"status":"denied"}", so one comparison covers both. A caller
  // that wants just the JSON cuts off the first four characters, three digits and a space.
  std::string poll(const std::string& id) {
    auto reply = call(http::verb::get, "/v1/pair/" + id, "", "192.168.1.20");
    return std::to_string(reply.message.result_int()) + " " + reply.message.body();
  }
  // Takes the two steps of an approval, look and grant, without the command around them. A failed
  // ASSERT leaves this helper but not the test that called it.
  void approve(const std::string& id, std::vector<std::string> scopes = {"read"}) {
    auto row = read_pending_request(pool_, id);
    ASSERT_TRUE(row) << row.error();
    auto granted = grant_pairing(pool_, *row, scopes);
    ASSERT_TRUE(granted) << granted.error();
  }
  // Gives an empty string when the row is gone, which matches no status.
  std::string status_of(const std::string& id) {
    auto s = texts("SELECT status FROM pairing_requests WHERE id = ?", {Value(id)});
    return s.empty() ? "" : s.front();
  }

  util::TimePoint utc_ = util::parse_rfc3339("2026-03-01T10:00:00+00:00").value();
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(5)};
};

TEST_F(PairRoutesTest, RequestChecksComeInOrderAndBeforeTheWindow) {
  // An hour old, so a sweep would delete it. That it is still there at the end shows that no
  // refused request got as far as the sweep.
  add("old", "pending", utc_ - 1h, "10.0.0.1");
  struct Case {
    std::string peer;
    std::string body;
    unsigned status;
    std::string message;
  };
  const std::string loopback = std::string(LOOPBACK_PAIRING_REFUSAL);
  // The window stays closed throughout, so each 400 or 422 shows a check that runs before it. Rows
  // with two faults fix the order: a local peer with a blank name hears about loopback, a blank
  // name wins over the unknown scope "Read", and that scope wins over the unsafe name "../x".
  const std::vector<Case> cases{
      {"127.0.0.1", kBody, 400, loopback},
      {"127.8.9.10", kBody, 400, loopback},
      {"::1", kBody, 400, loopback},
      {"127.0.0.1", R"({"client_name":"  ","scopes":[]})", 400, loopback},
      {"192.168.1.2", R"({"client_name":" \t ","scopes":["Read"]})", 400, "client_name must not be empty"},
      {"192.168.1.2", R"({"client_name":"phone","scopes":[]})", 400, "scopes must not be empty"},
      {"192.168.1.2", R"({"client_name":"../x","scopes":["read","Read"]})", 400, "unknown scope: Read"},
      {"192.168.1.2", body_with_name(std::string(101, 'a')), 400, "client_name is too long (max 100)"},
      {"192.168.1.2", body_with_name([] {
         std::string s;
         // The euro sign takes three bytes in UTF-8, so 40 of them make 120 bytes. The refusal
         // shows that the limit of 100 counts bytes, not characters.
         for (int i = 0; i < 40; ++i) s += "\xE2\x82\xAC";
         return s;
       }()),
       400, "client_name is too long (max 100)"},
      {"192.168.1.2", body_with_name("a/b"), 400, kUnsafe},
      {"192.168.1.2", body_with_name("a\\b"), 400, kUnsafe},
      {"192.168.1.2", body_with_name("a..b"), 400, kUnsafe},
      {"192.168.1.2", body_with_name("a\tb"), 400, kUnsafe},
      {"192.168.1.2", body_with_name("a\nb"), 400, kUnsafe},
      {"192.168.1.2", body_with_name("a\x7F"), 400, kUnsafe},
      {"192.168.1.2", R"({"client_name":"phone","scopes":["read"])", 400, ""},
      {"192.168.1.2", R"({"client_name":"phone"})", 422, ""},
      // With a readable body the closed window refuses, and nothing is swept.
      {"192.168.1.2", kBody, 403, "Forbidden"},
  };
  for (const auto& c : cases) {
    auto reply = pair(c.body, c.peer);
    EXPECT_EQ(reply.message.result_int(), c.status) << c.peer << " " << c.body << ": " << reply.message.body();
    // An empty message means that just the status is compared, as for the broken JSON (400) and
    // the missing scopes (422).
    if (!c.message.empty()) {
      EXPECT_EQ(error_message(reply), c.message) << c.body;
    }
  }
  EXPECT_EQ(texts("SELECT id FROM pairing_requests"), std::vector<std::string>{"old"});
  EXPECT_TRUE(deps_->fake_host->emitted_events().empty());
}

TEST_F(PairRoutesTest, AnAcceptedRequestIsStoredAnnouncedAndAnswered) {
  open_window();
  // Names at the edge of the rules: 100 bytes where 101 are refused, one dot where two are
  // refused, and a leading space, which is stored as sent and not trimmed.
  for (const std::string& name : {std::string(100, 'n'), std::string("a.b"), std::string(" my-phone")}) {
    auto reply = pair(body_with_name(name));
    EXPECT_EQ(reply.message.result_int(), 200u) << name << ": " << reply.message.body();
  }
  EXPECT_EQ(texts("SELECT client_name FROM pairing_requests WHERE client_name LIKE ' %'"),
            std::vector<std::string>{" my-phone"});
  // Drops the events of the three requests above, so that the count of two below belongs to the
  // next request alone.
  deps_->fake_host->emitted.clear();

  set_cert_fingerprint(std::string(64, 'a'));
  // An unknown field is ignored, and "delete" may be asked for although an approval refuses to
  // grant it. Scopes keep the order in which they were sent, in the row and in the event.
  auto reply = pair(R"({"client_name":"tablet","scopes":["delete","read"],"extra":1})", "::ffff:127.0.0.1");
  ASSERT_EQ(reply.message.result_int(), 200u) << reply.message.body();
  auto body = util::parse_strict(reply.message.body()).value();
  const std::string id = body["pairing_id"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  // Comparing the whole text also pins the order of the fields and the absence of others.
  EXPECT_EQ(reply.message.body(), R"({"pairing_id":")" + id + R"(","status":"pending","fingerprint":")" +
                                      std::string(64, 'a') + R"("})");
  EXPECT_EQ(texts("SELECT requested_scopes || ' ' || status || ' ' || peer_ip FROM pairing_requests WHERE id = ?",
                  {Value(id)}),
            std::vector<std::string>{"delete,read pending ::ffff:127.0.0.1"});

  // One request gives two events in a fixed order: first the announcement with the client's
  // details, then the window event with just the id and status.
  const auto events = deps_->fake_host->emitted_events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& [event, payload] : events) EXPECT_EVENT_MATCHES_SCHEMA(event, payload);
  EXPECT_EQ(events[0].first, "pairing-request");
  EXPECT_EQ(events[0].second.dump(), R"({"pairing_id":")" + id +
                                         R"(","client_name":"tablet","requested_scopes":["delete","read"],)"
                                         R"("peer_ip":"::ffff:127.0.0.1"})");
  EXPECT_EQ(events[1].first, "integrations-pairing-window");
  EXPECT_EQ(events[1].second.dump(), R"({"pairing_id":")" + id + R"(","status":"pending"})");

  clear_cert_fingerprint_for_tests();
  // Without a fingerprint the key stays in the reply with the value null.
  EXPECT_NE(pair(kBody, "192.168.1.21").message.body().find(R"("fingerprint":null})"), std::string::npos);
}

TEST_F(PairRoutesTest, LimitsCountPendingRowsLeftAfterTheSweep) {
  open_window();
  // At 301 s these are one second past the age at which a pending request expires. Sixty of them
  // would fill the limit by themselves, so the next request passes only if the sweep runs before
  // the count.
  for (int i = 0; i < 60; ++i) add("stale-" + std::to_string(i), "pending", utc_ - 301s, "10.0.1.1");
  // Each row has a peer of its own, so the per-peer limit plays no part. 48 live rows leave room
  // for two more requests.
  for (int i = 0; i < 48; ++i) add("live-" + std::to_string(i), "pending", utc_ - 10s, "10.0.0." + std::to_string(i));
  requested("192.168.1.30");  // the 49th, once the stale rows are gone
  // The sweep deletes stale rows, whereas a poll of a stale request keeps the row and marks it
  // expired.
  EXPECT_EQ(count("SELECT COUNT(*) FROM pairing_requests WHERE id LIKE 'stale-%'"), 0);
  requested("192.168.1.31");  // the 50th

  // This peer has nothing pending, so the refusal can come only from the overall limit of 50.
  auto refused = pair(kBody, "192.168.1.32");
  EXPECT_EQ(refused.message.result_int(), 429u);
  EXPECT_EQ(refused.message.body(), R"({"error":{"code":"too_many_requests","message":"too many pending pairing )"
                                    R"(requests; try again shortly","retryable":true}})");

  // Two rows remain, from .30 and .31. Five more make seven, far below 50, so the sixth from .40
  // meets the per-peer limit, and .41 is still accepted.
  exec("DELETE FROM pairing_requests WHERE id LIKE 'live-%'");
  for (int i = 0; i < 5; ++i) requested("192.168.1.40");
  EXPECT_EQ(pair(kBody, "192.168.1.40").message.result_int(), 429u);  // a peer's sixth
  EXPECT_EQ(pair(kBody, "192.168.1.41").message.result_int(), 200u);
}

TEST_F(PairRoutesTest, PollsReportTheFateOfARequest) {
  open_window();
  EXPECT_EQ(poll("no-such-id"), R"(404 {"error":{"code":"not_found","message":"Not found","retryable":false}})");

  const std::string denied = requested();
  exec("UPDATE pairing_requests SET status = 'denied' WHERE id = ?", {Value(denied)});
  EXPECT_EQ(poll(denied), R"(200 {"status":"denied"})");

  const std::string undecided = requested();
  // The edge is exact: at 300 s the request is still pending, and one second later it has expired.
  utc_ += 300s;
  EXPECT_EQ(poll(undecided), R"(200 {"status":"pending"})");
  utc_ += 1s;
  EXPECT_EQ(poll(undecided), R"(200 {"status":"expired"})");
  // The poll that finds the request too old also writes the new status, so the next poll gives the
  // same answer.
  EXPECT_EQ(status_of(undecided), "expired");
  EXPECT_EQ(poll(undecided), R"(200 {"status":"expired"})");
}

TEST_F(PairRoutesTest, AnApprovedTokenIsHandedOverOnce) {
  open_window();
  testing::SentEvents analytics;
  const std::string id = requested();
  deps_->fake_host->emitted.clear();
  approve(id);
  // One second short of the 120 s at which the next test sees the token expire.
  steady_ += 119s;
  auto first = util::parse_strict(poll(id).substr(4)).value();
  EXPECT_EQ(first["status"], "active");
  const std::string token = first["token"].get<std::string>();
  EXPECT_EQ(token.size(), 43u);
  // The comparison yields 1 when the claim's hash in the pairing row equals the hash of the minted
  // token, so both rows speak of the same secret.
  EXPECT_EQ(count("SELECT t.token_hash = p.pending_claim_hash FROM pairing_requests p JOIN gateway_tokens t "
                  "ON t.id = p.token_id WHERE p.id = ?",
                  {Value(id)}),
            1);
  // A second poll still says active but carries no token, and the single event below shows that it
  // announces nothing.
  EXPECT_EQ(poll(id), R"(200 {"status":"active"})");
  EXPECT_EQ(status_of(id), "active");
  const auto events = deps_->fake_host->emitted_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.dump(), R"({"pairing_id":")" + id + R"(","status":"active"})");
  // Neither the grant nor the hand-over reports an outcome.
  for (const auto& sent : analytics.sent()) EXPECT_NE(sent.name, "automation_pairing_outcome");
}

TEST_F(PairRoutesTest, AnUncollectedTokenExpiresAndIsRevoked) {
  open_window();
  testing::SentEvents analytics;
  const std::string late = requested();
  const std::string restarted = requested();
  approve(restarted);
  // The row still says pending_claim, but the raw token is gone and cannot be handed over. The
  // other request is approved after this line, so its claim is not lost.
  pairing_store::clear_claims_for_tests();  // as after a restart of the application
  EXPECT_EQ(poll(restarted), R"(200 {"status":"expired"})");

  approve(late);
  // Exactly 120 s is already too late, while 119 s was in time.
  steady_ += 120s;
  // Drops what came before, the event of the restarted pairing included, so that the one event
  // below belongs to the late one.
  deps_->fake_host->emitted.clear();
  EXPECT_EQ(poll(late), R"(200 {"status":"expired"})");
  EXPECT_EQ(poll(late), R"(200 {"status":"expired"})");
  for (const auto& id : {late, restarted}) {
    EXPECT_EQ(status_of(id), "expired");
    // Expiry reaches the token too: it is revoked in both cases, so a token that nobody collected
    // does not stay valid.
    EXPECT_EQ(count("SELECT t.is_revoked FROM gateway_tokens t JOIN pairing_requests p ON p.token_id = t.id "
                    "WHERE p.id = ?",
                    {Value(id)}),
              1)
        << id;
  }
  const auto events = deps_->fake_host->emitted_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second.dump(), R"({"pairing_id":")" + late + R"(","status":"expired"})");
  int expired = 0;
  for (const auto& sent : analytics.sent()) {
    if (sent.name == "automation_pairing_outcome") {
      EXPECT_EQ(sent.properties.at("outcome"), "expired");
      ++expired;
    }
  }
  // Three polls answered expired, but each pairing reports its outcome once, which makes two.
  EXPECT_EQ(expired, 2);
}

}  // namespace
}  // namespace corvane::gateway
