/*
 * Tests bearer-token authentication, scope and reach checks and the audit log against a real
 * gateway database. Most tests provision a consumer with a token, bend its stored row with SQL
 * where needed, send a request through the router in process, and then compare the answer and the
 * rows left behind. The sending helper flushes queued bookkeeping writes before it returns, which
 * is why the tables can be read right after a call. One fixture runs the default routes, one puts
 * stub handlers behind the real layers so that each status is known, and the remaining tests call
 * the audit functions directly.
 */
#include <gtest/gtest.h>

#include "gateway/auth/audit.h"
#include "gateway/tests/auth_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::gateway {
namespace {

using testing::GatewayAuthTest;

// Runs the default route rows with their real handlers. The router is built after the base set-up,
// since it needs the state and dependencies made there.
class AuthTest : public GatewayAuthTest {
 protected:
  void SetUp() override {
    GatewayAuthTest::SetUp();
    build();
  }
  // Every audit row as "operation|token|client|resource|result".
  std::vector<std::string> audit_rows() {
    // COALESCE matters here: in SQL, joining text with a NULL gives NULL, so one absent column
    // would blank the whole row. Ordering by rowid gives the order in which the rows were written.
    return texts(
        "SELECT operation || '|' || COALESCE(token_id, '-') || '|' || COALESCE(client_name, '-') || '|' || "
        "COALESCE(resource_id, '-') || '|' || result FROM gateway_audit_log ORDER BY rowid");
  }
  // A route that ran its handler: the layers refuse with 401 or 403, which none of these handlers answers.
  static bool passed(const GatewayResponse& response) {
    // A 404 or another handler error counts as passed too, so tests can name meetings they never
    // stored.
    const auto status = response.message.result();
    return status != http::status::unauthorized && status != http::status::forbidden;
  }
};

TEST_F(AuthTest, MalformedBearerHeadersAreRefusedAndAudited) {
  const auto good = provision({"read"}).token.raw;
  // Each value but the first holds a valid token, so it is the form of the header that gets
  // refused: no token, a lower-case scheme, two spaces, non-ASCII bytes after the token, another
  // scheme, no scheme at all.
  const std::vector<std::string> refused{"Bearer ", "bearer " + good, "Bearer  " + good, "Bearer " + good + "\xC3\xA9",
                                         "Basic " + good, good};
  for (const auto& value : refused) {
    // Built by hand because call() puts "Bearer " in front of whatever it is given.
    GatewayRequest request = make_request(http::verb::get, "/v1/whoami");
    request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1);
    request.head.set(http::field::authorization, value);
    auto response = send(std::move(request));
    EXPECT_EQ(response.message.result(), http::status::unauthorized) << value;
    EXPECT_EQ(error_code(response), "unauthorized") << value;
    EXPECT_EQ(response.denial, DenialReason::Unauthorized) << value;
  }
  // An empty token makes call() leave the header out. This is the extra row in the count below.
  EXPECT_EQ(call(http::verb::get, "/v1/whoami", "").message.result(), http::status::unauthorized);
  const std::vector<std::string> rows = audit_rows();
  ASSERT_EQ(rows.size(), refused.size() + 1);
  // No token or client is named, even where the refused header contained a valid token.
  for (const auto& row : rows) EXPECT_EQ(row, "GET /v1/whoami|-|-|-|401");

  // The same token in a well-formed header is accepted, which shows the token itself was good all
  // along.
  EXPECT_TRUE(passed(call(http::verb::get, "/v1/whoami", good)));
  EXPECT_EQ(audit_rows().size(), refused.size() + 1) << "a read of whoami is not audited";
}

// Bookkeeping never holds a request: while another writer holds the database, a valid request and a refused one
// are both answered, and the token's last use and the refusal's audit row are written once it lets go.
TEST_F(AuthTest, RequestsAreAnsweredWithoutWaitingForTheirBookkeeping) {
  const auto good = provision({"read"}).token.raw;
  auto holder = database::Connection::open(pool_.path());
  ASSERT_TRUE(holder) << holder.error().text();
  // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write, so nothing
  // else can write to this database until the COMMIT below.
  ASSERT_TRUE(holder->execute_script("BEGIN IMMEDIATE"));
  auto whoami = [&](const std::string& token) {
    GatewayRequest request = make_request(http::verb::get, "/v1/whoami");
    request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1);
    request.head.set(http::field::authorization, "Bearer " + token);
    // Sent without the flush: send() would wait for writes that can't finish while this same
    // thread holds the lock.
    return send_unflushed(std::move(request));
  };
  EXPECT_TRUE(passed(whoami(good)));
  EXPECT_EQ(whoami("bogus").message.result(), http::status::unauthorized);
  ASSERT_TRUE(holder->execute_script("COMMIT"));

  // The two requests leave different traces. The refused one adds an audit row; the accepted one,
  // a whoami read, adds no row but sets last_used_at on its token.
  EXPECT_EQ(audit_rows(), std::vector<std::string>{"GET /v1/whoami|-|-|-|401"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_tokens WHERE last_used_at IS NOT NULL"), 1);
}

TEST_F(AuthTest, OnlyTheFirstAuthorizationHeaderCounts) {
  const auto good = provision({"read"}).token.raw;
  auto with_headers = [&](std::string first, std::string second) {
    GatewayRequest request = make_request(http::verb::get, "/v1/whoami");
    request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 1);
    // insert() adds a second field of the same name, where set() would replace the first.
    request.head.insert(http::field::authorization, first);
    request.head.insert(http::field::authorization, second);
    return send(std::move(request));
  };
  EXPECT_TRUE(passed(with_headers("Bearer " + good, "Bearer nonsense")));
  // The same pair in reverse order: a good second header does not rescue a bad first one.
  EXPECT_EQ(with_headers("Bearer nonsense", "Bearer " + good).message.result(), http::status::unauthorized);
}

TEST_F(AuthTest, ExpiryIsExclusiveAndAnUnreadableExpiryRefuses) {
  // The last argument gives the token a lifetime of 24 hours, so it has an expires_at to test
  // against.
  const auto credential = provision({"read"}, false, ConsumerKind::Key, true, "", std::chrono::hours(24));
  ASSERT_TRUE(credential.token.expires_at);
  const auto expiry = util::parse_rfc3339(*credential.token.expires_at).value();
  // The router's clock reads now_ on each request, so setting it here moves time for the next
  // call. One nanosecond before the expiry still passes; the exact moment is refused.
  now_ = expiry - std::chrono::nanoseconds(1);
  EXPECT_TRUE(passed(call(http::verb::get, "/v1/whoami", credential.token.raw)));
  // last_used_at comes from the same clock as the expiry check, not from the system time.
  EXPECT_EQ(texts("SELECT last_used_at FROM gateway_tokens WHERE id = ?", {credential.token.id}),
            std::vector<std::string>{util::rfc3339(*now_)});
  now_ = expiry;
  EXPECT_EQ(call(http::verb::get, "/v1/whoami", credential.token.raw).message.result(), http::status::unauthorized);

  // The capture has to exist before the request that logs.
  util::testing::LogCapture logs;
  exec("UPDATE gateway_tokens SET expires_at = 'next tuesday' WHERE id = ?", {credential.token.id});
  EXPECT_EQ(call(http::verb::get, "/v1/whoami", credential.token.raw).message.result(), http::status::unauthorized);
  EXPECT_EQ(logs.count_from("app_lib::gateway::token_store",
                            "gateway token_store::validate unparseable expires_at, rejecting token: "),
            1u);

  // A NULL expiry means the token doesn't expire, unlike text that can't be read, which refuses
  // it.
  exec("UPDATE gateway_tokens SET expires_at = NULL WHERE id = ?", {credential.token.id});
  now_ = util::parse_rfc3339("9000-01-01T00:00:00+00:00").value();
  EXPECT_TRUE(passed(call(http::verb::get, "/v1/whoami", credential.token.raw)));
}

// A missing or revoked consumer or token gives 401 with one shared code, so the caller can't tell
// these cases apart. A consumer that exists but is switched off gives 403, with a message that
// depends on its kind.
TEST_F(AuthTest, ConsumerStateDecidesBetween401And403) {
  struct Case {
    const char* name;
    ConsumerKind kind;
    const char* change;  // SQL run with the consumer id, or with the token id when it names gateway_tokens
    http::status status;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"no consumer", ConsumerKind::Key, "UPDATE gateway_tokens SET consumer_id = NULL WHERE id = ?",
       http::status::unauthorized, "unauthorized", nullptr},
      {"consumer row gone", ConsumerKind::Key, "DELETE FROM gateway_consumers WHERE id = ?",
       http::status::unauthorized, "unauthorized", nullptr},
      {"consumer revoked", ConsumerKind::Device, "UPDATE gateway_consumers SET revoked_at = 'x' WHERE id = ?",
       http::status::unauthorized, "unauthorized", nullptr},
      {"token revoked", ConsumerKind::Key, "UPDATE gateway_tokens SET is_revoked = 1 WHERE id = ?",
       http::status::unauthorized, "unauthorized", nullptr},
      {"first party off", ConsumerKind::FirstParty, "UPDATE gateway_consumers SET enabled = 0 WHERE id = ?",
       http::status::forbidden, "consumer_disabled", auth::FIRST_PARTY_DISABLED.data()},
      {"assistant off", ConsumerKind::Assistant, "UPDATE gateway_consumers SET enabled = 0 WHERE id = ?",
       http::status::forbidden, "consumer_disabled", auth::CONSUMER_DISABLED.data()},
  };
  for (const auto& c : cases) {
    // A fresh consumer and token for each case, so one case's change can't affect the next.
    const auto credential = provision({"read"}, false, c.kind);
    // Picks the id for the single placeholder. "DELETE FROM gateway_consumers ..." gets the
    // consumer id; "UPDATE gateway_tokens ..." gets the token id, even though that statement also
    // mentions consumer_id.
    const bool on_token = std::string_view(c.change).find("gateway_tokens") != std::string_view::npos;
    exec(c.change, {on_token ? credential.token.id : credential.consumer_id});
    auto response = call(http::verb::get, "/v1/whoami", credential.token.raw);
    EXPECT_EQ(response.message.result(), c.status) << c.name;
    EXPECT_EQ(error_code(response), c.code) << c.name;
    // Set for the two 403 cases. Their text is compared as well, and the response must carry no
    // denial reason.
    if (c.message != nullptr) {
      EXPECT_EQ(error_message(response), c.message) << c.name;
      EXPECT_FALSE(response.denial) << c.name;
    }
  }
  // Every refusal left one audit row with result 401, the consumer-disabled ones included.
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_audit_log WHERE result = 401 AND token_id IS NULL"),
            static_cast<std::int64_t>(std::size(cases)));
  // A disabled consumer's token is still valid: its last use is recorded.
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_tokens t JOIN gateway_consumers c ON c.id = t.consumer_id "
                  "WHERE c.enabled = 0 AND t.last_used_at IS NOT NULL"),
            2);
}

// The stored scopes are a comma-separated list in which empty and unknown entries are skipped, so
// "read,,bogus" works as "read". Names are case-sensitive: "Read" counts as unknown and grants
// nothing.
TEST_F(AuthTest, ScopesAreReadLenientlyAndCheckedPerRow) {
  struct Case {
    std::string stored;
    http::verb method;
    const char* target;
    bool accepted;
  };
  // "write" and "record" also open the read routes, but "delete" does not, and "write" does not
  // cover recording. An empty list is still a valid token: it gets 403, not 401.
  const std::vector<Case> cases{
      {"read,,bogus", http::verb::get, "/v1/meetings", true},
      {"read,,bogus", http::verb::patch, "/v1/meetings/m-1", false},
      {"", http::verb::get, "/v1/meetings", false},
      {"Read", http::verb::get, "/v1/meetings", false},
      {"delete", http::verb::get, "/v1/meetings", false},
      {"delete", http::verb::delete_, "/v1/meetings/m-1", true},
      {"write", http::verb::get, "/v1/meetings", true},
      {"write", http::verb::patch, "/v1/meetings/m-1", true},
      {"write", http::verb::post, "/v1/recording/start", false},
      {"record", http::verb::get, "/v1/jobs", true},
      {"record", http::verb::post, "/v1/recording/stop", true},
  };
  for (const auto& c : cases) {
    const auto credential = provision({"read"});
    // The text is put into the row directly, so that the reader of stored scopes meets it exactly
    // as written here.
    exec("UPDATE gateway_tokens SET scopes = ? WHERE id = ?", {c.stored, credential.token.id});
    auto response = call(c.method, c.target, credential.token.raw);
    if (c.accepted) {
      EXPECT_TRUE(passed(response)) << c.stored << " " << c.target << ": " << response.message.body();
    } else {
      EXPECT_EQ(response.message.result(), http::status::forbidden) << c.stored << " " << c.target;
      EXPECT_EQ(error_code(response), "insufficient_scope") << c.stored << " " << c.target;
      EXPECT_EQ(response.denial, DenialReason::InsufficientScope);
    }
  }
}

// A token provisioned without network access works from loopback peers alone. A refusal for reach
// has the code "forbidden" and no denial reason, which sets it apart from a missing scope.
TEST_F(AuthTest, ComputerReachIsLoopbackOnlyAndTheScopeIsCheckedFirst) {
  const auto computer = provision({"read"}, false).token.raw;
  const auto network = provision({"read"}, true).token.raw;
  const auto no_reach = provision({"read"}, false);
  // A token with no stored reach is treated like a computer-only one when the peer is on the
  // network.
  exec("UPDATE gateway_tokens SET reach = NULL WHERE id = ?", {no_reach.token.id});
  for (const char* peer : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(passed(call(http::verb::get, "/v1/jobs", computer, peer))) << peer;
  }
  // The empty string makes call() leave the peer unset. An unknown peer is refused like a remote
  // one.
  for (const char* peer : {"192.168.77.1", "::ffff:10.0.0.5", "", "fe80::1"}) {
    auto response = call(http::verb::get, "/v1/jobs", computer, peer);
    EXPECT_EQ(response.message.result(), http::status::forbidden) << peer;
    EXPECT_EQ(error_code(response), "forbidden") << peer;
    EXPECT_FALSE(response.denial);
  }
  EXPECT_EQ(error_code(call(http::verb::get, "/v1/jobs", no_reach.token.raw, "192.168.77.1")), "forbidden");
  EXPECT_TRUE(passed(call(http::verb::get, "/v1/jobs", network, "192.168.77.1")));
  // This request fails both checks: the token has neither the scope nor the reach. The code in the
  // answer shows which check runs first.
  EXPECT_EQ(error_code(call(http::verb::post, "/v1/recording/start", computer, "192.168.77.1")),
            "insufficient_scope");
}

// Rows whose handler answers 200, or 404 for the meeting "gone".
MethodRoute answering_route(Method method) {
  return {method, [](RequestContext& context) -> shell::Task<HandlerResult> {
            if (context.path_param("id") == "gone") co_return std::unexpected(GatewayError::not_found());
            co_return json_response(http::status::ok, "{}");
          }};
}

// Puts stub handlers behind the real layers. A request that gets through ends in 200, or in 404
// for "gone", so whole audit rows can be compared.
class AuditLayerTest : public GatewayAuthTest {
 protected:
  void SetUp() override {
    GatewayAuthTest::SetUp();
    // The scopes matter here: the delete and regenerate rows ask for more than the read scope the
    // test's token has, which produces the 403 rows.
    for (auto [path, method, scope] : std::vector<std::tuple<const char*, Method, Scope>>{
             {"/v1/meetings", Method::Get, Scope::Read},
             {"/v1/meetings/:id", Method::Get, Scope::Read},
             {"/v1/meetings/:id", Method::Delete, Scope::Delete},
             {"/v1/meetings/:id/transcript", Method::Get, Scope::Read},
             {"/v1/meetings/:id/summary/regenerate", Method::Post, Scope::Write},
             {"/v1/search", Method::Get, Scope::Read}}) {
      rows_.push_back(RouteRow{.path = path, .method = method, .scope = scope, .build = answering_route});
    }
    build(rows_);
  }
  // Leaves out the token id, which differs from run to run; the test checks it separately.
  std::vector<std::string> rows() {
    return texts(
        "SELECT operation || '|' || COALESCE(client_name, '-') || '|' || COALESCE(resource_id, '-') || '|' || "
        "result FROM gateway_audit_log ORDER BY rowid");
  }
  std::vector<RouteRow> rows_;
};

TEST_F(AuditLayerTest, WritesAndContentReadsAreAuditedOtherReadsAreNot) {
  const auto reader = provision({"read"}, false, ConsumerKind::Key, true, "reader");
  const auto& token = reader.token.raw;
  struct Case {
    http::verb method;
    const char* target;
    const char* row;  // nullptr: no row
  };
  // HEAD is logged like a write although the route is a read. The resource column is filled for
  // content reads such as a transcript, not for writes. The query string is dropped from the
  // operation. Bytes C2 A0 are a no-break space, and whitespace redacts the whole path segment in
  // both columns, while "%20" stays as it is because nothing decodes it. The literal is split
  // before "b" since "\xA0b" would be read as one longer hex escape. A path without a route leaves
  // no row.
  const Case cases[] = {
      {http::verb::get, "/v1/meetings/m-1/transcript", "GET /v1/meetings/m-1/transcript|client reader|m-1|200"},
      {http::verb::get, "/v1/meetings/gone/transcript", "GET /v1/meetings/gone/transcript|client reader|gone|404"},
      {http::verb::get, "/v1/meetings/m-1", nullptr},
      {http::verb::get, "/v1/meetings", nullptr},
      {http::verb::get, "/v1/search?q=x", "GET /v1/search|client reader|-|200"},
      {http::verb::head, "/v1/meetings/m-1", "HEAD /v1/meetings/m-1|client reader|-|200"},
      {http::verb::delete_, "/v1/meetings/m-1", "DELETE /v1/meetings/m-1|client reader|-|403"},
      {http::verb::post, "/v1/meetings/m-1/summary/regenerate",
       "POST /v1/meetings/m-1/summary/regenerate|client reader|-|403"},
      {http::verb::get, "/v1/meetings/a\xC2\xA0" "b/transcript",
       "GET /v1/meetings/<redacted>/transcript|client reader|<redacted>|200"},
      {http::verb::get, "/v1/meetings/a%20b/transcript", "GET /v1/meetings/a%20b/transcript|client reader|a%20b|200"},
      {http::verb::get, "/v1/unknown", nullptr},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    // Emptied before each case, so the comparison sees just the row of the current request.
    exec("DELETE FROM gateway_audit_log");
    call(c.method, c.target, token);
    expected = c.row ? std::vector<std::string>{c.row} : std::vector<std::string>{};
    EXPECT_EQ(rows(), expected) << c.target;
  }
  // The last case cleared the log and wrote nothing, so the count starts at 0. The refused delete
  // then adds a row that names the token: a 403 for a missing scope comes after the token was
  // recognised, unlike a 401.
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_audit_log WHERE token_id = ?", {reader.token.id}), 0);
  call(http::verb::delete_, "/v1/meetings/m-1", token);
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_audit_log WHERE token_id = ?", {reader.token.id}), 1);
}

// Builds no router; these tests call the audit functions on the pool themselves.
class AuditStoreTest : public GatewayAuthTest {};

TEST_F(AuditStoreTest, EntriesNameTheClientWhileTheTokenRowExists) {
  const auto credential = provision({"read"}, false, ConsumerKind::Key, true, "k");
  audit::write_audit_entry(pool_, "POST /v1/x", credential.token.id, std::nullopt, 200);
  // With the token row gone, the next entry can't find a client name but keeps the token id it was
  // given. The earlier entry still shows "client k" afterwards, so the name is stored with the
  // entry when it is written, not looked up when it is read.
  exec("DELETE FROM gateway_tokens");
  audit::write_audit_entry(pool_, "POST /v1/y", credential.token.id, std::string("m-1"), 500);
  auto page = audit::page(pool_, 10, std::nullopt);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->size(), 2u);
  // Pages list the newest entry first, so the second write is at index 0.
  EXPECT_EQ((*page)[0].operation, "POST /v1/y");
  EXPECT_EQ((*page)[0].token_id, credential.token.id);
  EXPECT_EQ((*page)[0].client_name, std::nullopt);
  EXPECT_EQ((*page)[0].resource_id, "m-1");
  EXPECT_EQ((*page)[0].result, 500);
  EXPECT_EQ((*page)[1].client_name, "client k");
  // 36 characters is the length of a UUID with its hyphens.
  EXPECT_EQ((*page)[0].id.size(), 36u);
}

TEST_F(AuditStoreTest, RetentionKeepsTheNewest50000Rows) {
  // Fills the log up to the limit in one statement. The rows share one timestamp, so time alone
  // can't say which of them is the oldest.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
       "INSERT INTO gateway_audit_log (id, timestamp, operation, result) "
       "SELECT 'old-' || i, '2020-01-01T00:00:00+00:00', 'POST /v1/x', 200 FROM n");
  // This makes 50001 rows, and the write itself trims the log. Exactly one row goes, the first
  // inserted: old-1 is gone and old-2 stays.
  audit::write_audit_entry(pool_, "POST /v1/new", std::nullopt, std::nullopt, 201);
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_audit_log"), 50000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_audit_log WHERE id = 'old-1'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM gateway_audit_log WHERE id = 'old-2'"), 1);
}

TEST_F(AuditStoreTest, PagesContinueAfterTheirLastRowWithoutLosingSharedTimestamps) {
  // Seven rows; three share the timestamp that falls on the first page boundary.
  const std::vector<std::pair<std::string, std::string>> stored{
      {"a", "2025-03-01T09:00:00+00:00"}, {"b", "2025-03-01T09:00:01+00:00"}, {"c", "2025-03-01T09:00:02+00:00"},
      {"d", "2025-03-01T09:00:02+00:00"}, {"e", "2025-03-01T09:00:02+00:00"}, {"f", "2025-03-01T09:00:03+00:00"},
      {"g", "2025-03-01T09:00:04.5+00:00"}};
  for (const auto& [id, at] : stored) {
    exec("INSERT INTO gateway_audit_log (id, timestamp, operation, result) VALUES (?, ?, 'POST /v1/x', 200)",
         {id, at});
  }
  std::vector<std::string> seen;
  std::optional<std::string> before;
  // Seven rows in pages of three take four reads: g f e, then d c b, then a, then an empty page
  // that ends the loop. The limit of ten stops the test if a cursor fails to move on.
  for (int pages = 0; pages < 10; ++pages) {
    auto page = audit::page(pool_, 3, before);
    ASSERT_TRUE(page) << page.error().text();
    if (page->empty()) break;
    for (const auto& entry : *page) seen.push_back(entry.id);
    // The cursor is the id of the last row, not its time. The first page ends at "e", which shares
    // its timestamp with "c" and "d"; continuing from "earlier than that time" would skip both.
    before = page->back().id;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"g", "f", "e", "d", "c", "b", "a"}));
  // A cursor that matches no row gives an empty page, neither an error nor the first page again.
  auto missing = audit::page(pool_, 3, std::string("no-such-id"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  // The seven stored rows are ordinary requests, so none of them shows up as a door event.
  auto doors = audit::recent_door_events(pool_, 200);
  ASSERT_TRUE(doors);
  EXPECT_TRUE(doors->empty());
}

TEST(AuditPaths, RedactionAndTargets) {
  // A segment with whitespace in it is replaced as a whole, while its neighbours and the slashes
  // stay. Bytes E3 80 80 are the ideographic space, so this isn't limited to ASCII blanks. Empty
  // segments, as in "//x//", are kept.
  EXPECT_EQ(audit::redact_path("/v1/meetings/a b/transcript"), "/v1/meetings/<redacted>/transcript");
  EXPECT_EQ(audit::redact_path("/v1/meetings/a\xE3\x80\x80/x"), "/v1/meetings/<redacted>/x");
  EXPECT_EQ(audit::redact_path("/v1/meetings/a%20b"), "/v1/meetings/a%20b");
  EXPECT_EQ(audit::redact_path("//x//"), "//x//");
  struct Case {
    const char* path;
    bool audited;
    std::optional<std::string> resource;
  };
  // Search has to match exactly; a trailing slash is enough to miss it. A meeting's content is
  // recognised by the last segments of the path, so text before "/v1" doesn't matter but an extra
  // segment after "summary" does. This function judges reads, so "regenerate" is not a target here
  // although the POST to it is audited as a write.
  const Case cases[] = {{"/v1/search", true, std::nullopt},
                        {"/v1/search/", false, std::nullopt},
                        {"/v1/meetings/m/summary", true, "m"},
                        {"/v1/meetings/m/export", true, "m"},
                        {"x/v1/meetings/m/export", true, "m"},
                        {"/v1/meetings/m/speaker-labels", false, std::nullopt},
                        {"/v1/meetings/m/summary/regenerate", false, std::nullopt},
                        {"/v1/jobs/m/transcript", false, std::nullopt}};
  for (const auto& c : cases) {
    auto target = audit::read_audit_target(c.path);
    EXPECT_EQ(target.audited, c.audited) << c.path;
    // A path that isn't audited gives no resource id either, even when it contains one, as with
    // "m" in the speaker-labels path.
    EXPECT_EQ(target.resource_id, c.resource) << c.path;
  }
}

}  // namespace
}  // namespace corvane::gateway
