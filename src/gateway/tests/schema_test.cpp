/*
 * Checks that ensure_gateway_schema builds or completes the gateway tables in SQLite, can be run
 * again, and merges duplicate assistant consumers; the last test covers switching and revoking a
 * consumer. A run has three outcomes: an error, true when duplicates were merged, and false when
 * there were none. Most tests prepare rows with plain SQL, run the function and read the tables
 * back as text. The row helpers need the tables to exist, so tests that use them call ensure()
 * first.
 */
#include "gateway/lifecycle/schema.h"

#include <gtest/gtest.h>

#include <thread>

#include "gateway/auth/consumer_store.h"
#include "gateway/tests/gateway_db_support.h"
#include "util/testing/log_capture.h"

namespace corvane::gateway {
namespace {

using database::Value;
using testing::GatewayDbTest;
using util::testing::LogCapture;

class GatewaySchemaTest : public GatewayDbTest {
 protected:
  // Turns an error into false after recording a test failure, so false means "nothing merged" only
  // while the test has not failed.
  bool ensure() {
    auto r = ensure_gateway_schema(pool_);
    EXPECT_TRUE(r) << r.error().text();
    return r && *r;
  }
  // Leaves revoked_at unset, so the row starts out active. The kind defaults to assistant because
  // only that kind is merged.
  void consumer(const std::string& id, const std::string& name, const std::string& created, int enabled,
                const std::string& kind = "assistant") {
    exec("INSERT INTO gateway_consumers (id, kind, name, created_at, enabled) VALUES (?, ?, ?, ?, ?)",
         {Value(id), Value(kind), Value(name), Value(created), Value(std::int64_t{enabled})});
  }
  // The hash is built from the id to keep it distinct per token; is_revoked is left to its column
  // default, 0.
  void token(const std::string& id, const std::string& consumer_id) {
    exec("INSERT INTO gateway_tokens (id, token_hash, client_name, scopes, created_at, consumer_id) "
         "VALUES (?, ?, 'c', 'read', '2024-01-01T00:00:00+00:00', ?)",
         {Value(id), Value("hash-" + id), Value(consumer_id)});
  }
  // A null comes back as the text "NULL", which the tests compare against. at(0) throws when the
  // id has no row, so a mistyped id cannot pass unnoticed.
  std::string revoked_at(const std::string& id) {
    return texts("SELECT revoked_at FROM gateway_consumers WHERE id = ?", {Value(id)}).at(0);
  }
  std::string enabled(const std::string& id) {
    return texts("SELECT CAST(enabled AS TEXT) FROM gateway_consumers WHERE id = ?", {Value(id)}).at(0);
  }
};

TEST_F(GatewaySchemaTest, AnEmptyDatabaseGetsEveryTableIndexAndVersionRow) {
  // False although every table was just created: the result tells of merged consumers, not of
  // schema changes.
  EXPECT_FALSE(ensure());
  EXPECT_EQ(texts("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{"feature_schema_versions", "gateway_audit_log", "gateway_consumers",
                                      "gateway_door_events", "gateway_egress_consent", "gateway_tokens",
                                      "pairing_requests", "webhook_deliveries", "webhook_subscriptions"}));
  // The name pattern leaves out the indexes SQLite makes by itself for keys and unique columns,
  // whose names start with sqlite_autoindex_.
  EXPECT_EQ(texts("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name"),
            (std::vector<std::string>{"idx_pairing_requests_token_id", "idx_webhook_deliveries_created_at"}));
  // Sorted by position, so column order counts too. The last four stand in the same order in which
  // an older table gains them.
  EXPECT_EQ(texts("SELECT name FROM pragma_table_info('gateway_tokens') ORDER BY cid"),
            (std::vector<std::string>{"id", "token_hash", "client_name", "scopes", "created_at", "last_used_at",
                                      "is_revoked", "expires_at", "consumer_kind", "consumer_id", "reach",
                                      "revoked_at"}));
  EXPECT_EQ(texts("SELECT feature_name || '=' || version FROM feature_schema_versions ORDER BY feature_name"),
            (std::vector<std::string>{"gateway=7", "gateway_release1_compat=1"}));
  // The partial index lets many rows without a token through but refuses a token given twice.
  exec("INSERT INTO pairing_requests (id, client_name, requested_scopes, status, created_at) "
       "VALUES ('a', 'c', 'read', 'pending', 't'), ('b', 'c', 'read', 'pending', 't')");
  exec("UPDATE pairing_requests SET token_id = 'x' WHERE id = 'a'");
  // Calls the pool directly because an error is the expected result here.
  EXPECT_FALSE(pool_.execute("UPDATE pairing_requests SET token_id = 'x' WHERE id = 'b'"));
}

TEST_F(GatewaySchemaTest, ARerunChangesOnlyTheGatewayRowsTime) {
  ensure();
  // A marker no real timestamp equals; whichever row still holds it after the rerun was not
  // written.
  exec("UPDATE feature_schema_versions SET updated_at = 'before'");
  // The sql column holds each object's CREATE text, so an altered table or index shows up as well
  // as an added one.
  const auto schema = texts("SELECT sql FROM sqlite_master ORDER BY name");
  ensure();
  EXPECT_EQ(texts("SELECT sql FROM sqlite_master ORDER BY name"), schema);
  auto gateway = texts("SELECT updated_at FROM feature_schema_versions WHERE feature_name = 'gateway'").at(0);
  EXPECT_NE(gateway, "before");
  EXPECT_TRUE(gateway.ends_with("+00:00")) << gateway;
  EXPECT_EQ(texts("SELECT updated_at FROM feature_schema_versions WHERE feature_name = 'gateway_release1_compat'"),
            std::vector<std::string>{"before"});
}

TEST_F(GatewaySchemaTest, AnOldTokensTableGainsItsColumnsAndOldRowsReadNull) {
  exec("CREATE TABLE gateway_tokens (id TEXT PRIMARY KEY, token_hash TEXT NOT NULL UNIQUE, client_name TEXT NOT NULL, "
       "scopes TEXT NOT NULL, created_at TEXT NOT NULL, last_used_at TEXT, is_revoked INTEGER NOT NULL DEFAULT 0, "
       "expires_at TEXT)");
  exec("INSERT INTO gateway_tokens (id, token_hash, client_name, scopes, created_at) VALUES ('t', 'h', 'c', 'read', 'x')");
  ensure();
  // The old table has eight columns, at positions 0 to 7, so 8 and up are the added ones.
  EXPECT_EQ(texts("SELECT name || ' ' || type FROM pragma_table_info('gateway_tokens') WHERE cid >= 8 ORDER BY cid"),
            (std::vector<std::string>{"consumer_kind TEXT", "consumer_id TEXT", "reach TEXT", "revoked_at TEXT"}));
  EXPECT_EQ(texts("SELECT coalesce(consumer_kind, 'NULL') || coalesce(reach, 'NULL') FROM gateway_tokens"),
            std::vector<std::string>{"NULLNULL"});
}

TEST_F(GatewaySchemaTest, AFailingStepEndsTheRunBeforeTheVersionRows) {
  // A view standing where a table belongs: its column cannot be added.
  exec("CREATE VIEW gateway_audit_log AS SELECT 1 AS id");
  auto r = ensure_gateway_schema(pool_);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("Cannot add a column to a view"), std::string::npos) << r.error().text();
  // The query itself shows that the version table was already made; its rows come last, so a run
  // that broke off is not recorded as complete.
  EXPECT_EQ(count("SELECT count(*) FROM feature_schema_versions"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'gateway_tokens'"), 1);  // done steps stay
}

TEST_F(GatewaySchemaTest, DuplicateAssistantsMergeOntoThePreferredIdWhichTheOperatorAllowed) {
  ensure();
  // The preferred id is "mcp-" plus the name. This row is older and switched off, yet it survives
  // over the newer, enabled one.
  consumer("mcp-claude-code", "claude-code", "2024-01-01T00:00:00+00:00", 0);
  consumer("other", "claude-code", "2024-06-01T00:00:00+00:00", 1);
  token("t-other", "other");
  token("t-mcp", "mcp-claude-code");
  exec("INSERT INTO webhook_subscriptions (id, owner_token_id, url, events, delivery_mode, hmac_secret, created_at) "
       "VALUES ('w1', 't-other', 'u', 'e', 'm', 's', 'x'), ('w2', 't-mcp', 'u', 'e', 'm', 's', 'x')");
  exec("INSERT INTO gateway_egress_consent VALUES ('other', 'h', 'allowed', 'x'), ('mcp-claude-code', 'h', 'allowed', 'x')");
  LogCapture logs;
  EXPECT_TRUE(ensure());
  // Was 0 before the run: the survivor takes over the enabled state because one row of its group
  // was on.
  EXPECT_EQ(enabled("mcp-claude-code"), "1");
  EXPECT_EQ(revoked_at("mcp-claude-code"), "NULL");
  EXPECT_NE(revoked_at("other"), "NULL");
  EXPECT_EQ(texts("SELECT id || ':' || is_revoked FROM gateway_tokens ORDER BY id"),
            (std::vector<std::string>{"t-mcp:0", "t-other:1"}));
  // The token carries the same time as its consumer, so both revocations share one timestamp.
  EXPECT_EQ(texts("SELECT revoked_at FROM gateway_tokens WHERE id = 't-other'"),
            std::vector<std::string>{revoked_at("other")});
  // w1 belonged to the revoked token t-other and is deleted with the merge; w2 hangs on the
  // survivor's token and stays.
  EXPECT_EQ(texts("SELECT id FROM webhook_subscriptions"), std::vector<std::string>{"w2"});
  EXPECT_EQ(texts("SELECT consumer_id FROM gateway_egress_consent"), std::vector<std::string>{"mcp-claude-code"});
  // The count is of rows merged away, not of the group: two rows less one survivor gives 1.
  EXPECT_EQ(logs.count_containing("gateway: consolidated 1 duplicate consumer row(s) for 'claude-code' onto "
                                  "'mcp-claude-code' (operator-allowed: true)"),
            1u);
  // The next run finds nothing more to merge.
  EXPECT_FALSE(ensure());
}

TEST_F(GatewaySchemaTest, WithoutThePreferredIdTheLatestThenTheGreatestIdSurvives) {
  ensure();
  // No row is called mcp-cursor and all are off, so the time decides: c, from March, wins although
  // it was neither inserted first nor last.
  consumer("a", "cursor", "2024-01-01T00:00:00+00:00", 0);
  consumer("c", "cursor", "2024-03-01T00:00:00+00:00", 0);
  consumer("b", "cursor", "2024-02-01T00:00:00+00:00", 0);
  // All three times are equal, so the greatest id, z, wins.
  consumer("x", "codex", "2024-01-01T00:00:00+00:00", 0);
  consumer("z", "codex", "2024-01-01T00:00:00+00:00", 0);
  consumer("y", "codex", "2024-01-01T00:00:00+00:00", 0);
  // Revoked rows and other kinds are never part of a group.
  consumer("r", "windsurf", "2024-01-01T00:00:00+00:00", 1);
  consumer("s", "windsurf", "2024-01-02T00:00:00+00:00", 1);
  // Leaves s as the only active windsurf row, and a group of one is not merged.
  exec("UPDATE gateway_consumers SET revoked_at = 'gone' WHERE id = 'r'");
  consumer("k1", "vs-code", "2024-01-01T00:00:00+00:00", 1, "key");
  consumer("k2", "vs-code", "2024-01-01T00:00:00+00:00", 1, "key");
  EXPECT_TRUE(ensure());
  EXPECT_EQ(texts("SELECT id FROM gateway_consumers WHERE revoked_at IS NULL ORDER BY id"),
            (std::vector<std::string>{"c", "k1", "k2", "s", "z"}));
  // r is still on because the merge does not touch revoked rows; c and z stay off because nobody
  // in their groups was on.
  EXPECT_EQ(texts("SELECT id FROM gateway_consumers WHERE enabled = 1 ORDER BY id"),
            (std::vector<std::string>{"k1", "k2", "r", "s"}));
}

TEST(SurvivorIndex, TheKeyRanksPreferredIdThenEnabledThenTimeThenIdAndALaterRowWinsATie) {
  using R = AssistantConsumer;
  struct Case {
    std::vector<R> rows;
    std::size_t survivor;
  };
  // Rows are id, time and enabled. Preferred mcp-n beats a later, enabled row; enabled b beats a
  // despite time 1 against 9; with both off, time 2 beats 1 even though b is the greater id; with
  // equal times b beats a; for identical rows index 1 wins.
  const Case cases[] = {
      {{{"a", "1", false}}, 0},
      {{{"mcp-n", "1", false}, {"b", "9", true}}, 0},
      {{{"a", "9", false}, {"b", "1", true}}, 1},
      {{{"a", "2", false}, {"b", "1", false}}, 0},
      {{{"b", "1", false}, {"a", "1", false}}, 0},
      {{{"a", "1", false}, {"a", "1", false}}, 1},
  };
  // The first argument is the whole preferred id, not the consumer name it is built from.
  for (const auto& c : cases) EXPECT_EQ(survivor_index("mcp-n", c.rows), c.survivor);
}

// No schema is made beforehand, so the four threads compete to create it. They count errors in an
// atomic, and the check waits until all are joined.
TEST_F(GatewaySchemaTest, OverlappingRunsAreSerialisedAndBothSucceed) {
  std::vector<std::thread> runs;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) {
    runs.emplace_back([&] {
      if (!ensure_gateway_schema(pool_)) ++failed;
    });
  }
  for (auto& t : runs) t.join();
  EXPECT_EQ(failed.load(), 0);
}

TEST_F(GatewaySchemaTest, SwitchingAndRevokingAConsumer) {
  ensure();
  consumer("k", "key", "2024-01-01T00:00:00+00:00", 0, "key");
  int changes = 0;
  auto count_change = [&] { ++changes; };
  // True means that a row changed, and the callback runs only in that case.
  EXPECT_EQ(consumer_store::set_enabled(pool_, "k", true, count_change), true);
  EXPECT_EQ(consumer_store::set_enabled(pool_, "k", true, count_change), false);  // already on: no action
  // An unknown id is no error; it merely changes nothing.
  EXPECT_EQ(consumer_store::set_enabled(pool_, "missing", true, count_change), false);
  EXPECT_EQ(changes, 1);
  token("t", "k");
  EXPECT_EQ(consumer_store::revoke(pool_, "k", count_change), true);
  EXPECT_EQ(changes, 2);
  // Revoked for good: enabling is refused, switching off still works, a second revoke changes no consumer row
  // but still revokes the consumer's tokens.
  auto refused = consumer_store::set_enabled(pool_, "k", true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, database::DbErrorKind::InvalidArgument);
  EXPECT_EQ(refused.error().text(), "consumer 'k' is revoked (tombstoned); cannot enable it");
  // True shows that revoking had left the enabled flag at 1, so there was still something to
  // switch off.
  EXPECT_EQ(consumer_store::set_enabled(pool_, "k", false), true);
  // Undoes the token's revocation by hand, so the second revoke has a token to act on while the
  // consumer row is already revoked.
  exec("UPDATE gateway_tokens SET is_revoked = 0");
  EXPECT_EQ(consumer_store::revoke(pool_, "k", count_change), false);
  EXPECT_EQ(changes, 2);
  EXPECT_EQ(texts("SELECT CAST(is_revoked AS TEXT) FROM gateway_tokens"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace corvane::gateway
