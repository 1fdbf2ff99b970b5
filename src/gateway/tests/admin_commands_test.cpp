/*
 * Runs the consumer, grant, pairing-window and audit commands through a headless shell on a
 * database in a temporary directory, and checks the rules for grant changes directly, without a
 * shell. A test opens the database first, provisions consumers through the store, invokes commands
 * with `call`, and then compares answers, table contents, shell events and analytics. Refusals are
 * compared as whole JSON texts, so a changed code, message or retry mark fails a test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "database/app_state.h"
#include "gateway/integrations/admin.h"
#include "gateway/auth/audit.h"
#include "gateway/commands.h"
#include "gateway/auth/consumer_store.h"
#include "gateway/integrations/doors.h"
#include "gateway/integrations/integrations_clock.h"
#include "gateway/pairing/pairing_store.h"
#include "gateway/routes/pair.h"
#include "gateway/lifecycle/schema.h"
#include "gateway/integrations/switches.h"
#include "gateway/tests/command_shell_support.h"
#include "gateway/tests/sent_events.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway {
namespace {

using database::Value;

// Fixture of the command tests. The clock, `LISTENERS_BOUND` and `GATEWAY_ENABLED` live outside
// the object, so the destructor puts them back; otherwise a test that switches the API on would
// change the outcome of the next one.
class AdminCommandsTest : public ::testing::Test {
 protected:
  // A fixed time makes deadlines exact: a window of 60 minutes must end at 10:00:00.
  AdminCommandsTest() {
    set_integrations_clock_for_tests([] { return util::parse_rfc3339("2025-03-01T09:00:00+00:00").value(); });
  }
  ~AdminCommandsTest() override {
    LISTENERS_BOUND = false;
    GATEWAY_ENABLED = false;
    set_integrations_clock_for_tests({});
  }
  // Static and given the pointer because it runs while `shell_` is being initialised. The pointer
  // is only captured here; the members behind it are used when a command asks for a refresh.
  static std::vector<shell::CommandEntry> commands(AdminCommandsTest* test) {
    IntegrationsSeams seams = default_integrations_seams();
    // Notes the requested delay instead of scheduling anything, so a test can check the delay
    // without waiting for it.
    seams.schedule_refresh = [test](shell::Shell&, std::chrono::nanoseconds delay) {
      std::lock_guard lock(test->mutex_);
      test->refreshes_.push_back(delay);
    };
    return gateway_commands(std::move(seams));
  }
  // Must run before `pool()`, `exec`, `texts` or `provision`: until then `pool_` is null, and
  // `pool()` dereferences it.
  void open_database() { pool_ = &shell_.open_database(); }
  const database::Pool& pool() { return *pool_; }
  // A failed ASSERT leaves only this helper, not the test that called it; the same holds for
  // `provision`. The error text is evaluated only on failure, when there is an error to read.
  void exec(const std::string& sql, std::vector<Value> params = {}) {
    auto r = pool().execute(sql, params);
    ASSERT_TRUE(r) << r.error().text() << " in " << sql;
  }
  // Reads the first column of every row as text: a null becomes "NULL", and a value that does not
  // read as text is taken as an integer and printed in decimal. That is why counts and flags are
  // compared with strings such as "1".
  std::vector<std::string> texts(const std::string& sql) {
    auto c = pool().acquire();
    auto rows = (*c)->query<std::string>(sql, std::vector<Value>{}, [](const database::Statement& s) -> database::DbResult<std::string> {
      auto null = s.is_null(0);
      if (null && *null) return std::string("NULL");
      if (auto text = s.get_text(0)) return text;
      auto number = s.get_int64(0);
      if (!number) return std::unexpected(number.error());
      return std::to_string(*number);
    });
    // An ASSERT cannot be used in a function that returns a value, so a failed query is reported
    // here and answered with an empty list.
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? *rows : std::vector<std::string>{};
  }
  // A consumer with one live token.
  void provision(const std::string& id, ConsumerKind kind, std::vector<std::string> scopes, bool network = false) {
    auto made = consumer_store::provision_credential(std::nullopt, pool(), id, "name " + id, scopes, kind, network);
    ASSERT_TRUE(made) << made.error().text();
  }
  // Every successful answer of a command that has a schema is checked against it in passing;
  // refusals are not.
  shell::InvokeOutcome call(const std::string& command, util::OrderedJson args = util::OrderedJson::object()) {
    auto outcome = shell_->invoke(command, std::move(args));
    if (outcome && util::testing::has_answer_schema(command)) {
      EXPECT_ANSWER_MATCHES_SCHEMA(command, *outcome);
    }
    return outcome;
  }
  // A success is turned into a text that equals no refusal, so the comparison fails and shows the
  // unexpected answer.
  static std::string error_of(const shell::InvokeOutcome& outcome) {
    return outcome ? "(answered " + outcome->dump() + ")" : outcome.error().dump();
  }
  static std::string refusal(std::string_view code, std::string_view message, bool retryable = false) {
    return util::OrderedJson{{"code", code}, {"message", message}, {"retryable", retryable}}.dump();
  }
  std::size_t events(std::string_view name) { return shell_->events_named(name).size(); }
  // The events of one name, once `count` of them arrived (analytics are sent in the background).
  std::vector<std::string> analytics_of(testing::SentEvents& sent, const std::string& name, std::size_t count = 1) {
    // Polls every 10 ms, at most 2000 times, so for about 20 seconds. After that it goes on with
    // what has arrived, and the caller's comparison fails instead of the test hanging.
    for (int i = 0; i < 2000 && names(sent, name) < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> out;
    for (const auto& e : sent.sent()) {
      if (e.name != name) continue;
      std::string text;
      // Flattens the properties to one text, such as "kind=cli;scope_count=2;", so a missing or
      // additional property shows up in the comparison.
      for (const auto& [key, value] : e.properties) text += key + "=" + value + ";";
      out.push_back(text);
    }
    return out;
  }

  static std::size_t names(testing::SentEvents& sent, const std::string& name) {
    std::size_t n = 0;
    for (const auto& e : sent.sent()) n += e.name == name ? 1 : 0;
    return n;
  }

  // Declared before `shell_`, as are the mutex and the list: the shell is built from this path and
  // its commands write to that list. Members are destroyed in reverse order, so all three outlive
  // the shell.
  util::testing::TempDir tmp_{"cz-admin", util::testing::TempDir::Home::Isolate};
  std::mutex mutex_;
  std::vector<std::chrono::nanoseconds> refreshes_;
  testing::CommandShell shell_{tmp_.path(), commands(this)};
  const database::Pool* pool_ = nullptr;
};

// The database is left unopened on purpose. The refusal is marked retryable, unlike the others in
// these tests, since the same call can succeed once the database is there.
TEST_F(AdminCommandsTest, EveryCommandNeedsTheDatabase) {
  const std::vector<std::pair<std::string, util::OrderedJson>> calls{
      {"set_consumer_enabled", {{"consumerId", "k"}, {"enabled", true}}},
      {"revoke_consumer", {{"consumerId", "k"}}},
      {"delete_consumer", {{"consumerId", "k"}}},
      {"update_key_grants", {{"consumerId", "k"}}},
      {"open_pairing_window", {{"minutes", 5}}},
      {"close_pairing_window", util::OrderedJson::object()},
      {"list_audit_recent", util::OrderedJson::object()},
  };
  for (const auto& [command, args] : calls) {
    EXPECT_EQ(error_of(call(command, args)), refusal("db", "the app database is not available yet", true)) << command;
  }
}

TEST_F(AdminCommandsTest, SwitchingChangesOnceAndNeverWakesATombstone) {
  open_database();
  testing::SentEvents sent;
  provision("k", ConsumerKind::Key, {"read", "write"});
  auto on = call("set_consumer_enabled", {{"consumerId", "k"}, {"enabled", true}});
  ASSERT_TRUE(on) << on.error().dump();
  EXPECT_EQ((*on)["enabled"], true);
  auto again = call("set_consumer_enabled", {{"consumerId", "k"}, {"enabled", true}});
  ASSERT_TRUE(again) << again.error().dump();
  // One event for two calls: a provisioned consumer starts switched off, so the first call changes
  // it and the second finds nothing to change.
  EXPECT_EQ(events(CONSUMERS_CHANGED_EVENT), 1u);
  EXPECT_EQ(analytics_of(sent, "automation_consumer_granted"), std::vector<std::string>{"kind=cli;scope_count=2;"});

  // A revoked consumer still marked on may be switched off, never on again.
  ASSERT_TRUE(consumer_store::revoke(pool(), "k"));
  // Drops the events so far, so the count below covers the switching off alone.
  shell_->clear_events();
  auto off = call("set_consumer_enabled", {{"consumerId", "k"}, {"enabled", false}});
  ASSERT_TRUE(off) << off.error().dump();
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_EQ(events(CONSUMERS_CHANGED_EVENT), 1u);
  // Switching off is reported under the same event name as a revocation; only the reason tells
  // them apart, "disabled" here and "operator" for the revoke command.
  EXPECT_EQ(analytics_of(sent, "automation_consumer_revoked"), std::vector<std::string>{"kind=cli;reason=disabled;"});
  EXPECT_EQ(error_of(call("set_consumer_enabled", {{"consumerId", "k"}, {"enabled", true}})),
            refusal("consumer_not_found", "consumer 'k' is revoked (tombstoned); cannot enable it"));
  EXPECT_EQ(error_of(call("set_consumer_enabled", {{"consumerId", "nobody"}, {"enabled", true}})),
            refusal("consumer_not_found", "there is no consumer 'nobody' any more"));
}

TEST_F(AdminCommandsTest, RevokingKeepsTheFirstTimeAndDropsSubscriptionsAndConsentsButNotDeliveries) {
  open_database();
  testing::SentEvents sent;
  provision("k", ConsumerKind::Key, {"read"});
  // Subscriptions belong to a token and not to the consumer, so the row below needs the token's
  // generated id.
  const std::string token = texts("SELECT id FROM gateway_tokens WHERE consumer_id = 'k'").at(0);
  exec("INSERT INTO webhook_subscriptions (id, owner_token_id, url, events, delivery_mode, hmac_secret, created_at) "
       "VALUES ('w1', ?, 'https://h.example/x', 'job.completed', 'all', 's', '2025-01-01T00:00:00+00:00')",
       {Value(token)});
  exec("INSERT INTO webhook_deliveries (id, webhook_id, event, status, created_at) VALUES "
       "('d1', 'w1', 'job.completed', 'delivered', '2025-01-01T00:00:00+00:00')");
  exec("INSERT INTO gateway_egress_consent (consumer_id, host, state, decided_at) VALUES "
       "('k', 'https://h.example:443', 'approved', '2025-01-01T00:00:00+00:00')");

  auto first = call("revoke_consumer", {{"consumerId", "k"}});
  ASSERT_TRUE(first) << first.error().dump();
  const auto revoked_at = (*first)["revokedAt"];
  ASSERT_TRUE(revoked_at.is_string());
  auto second = call("revoke_consumer", {{"consumerId", "k"}});
  ASSERT_TRUE(second) << second.error().dump();
  EXPECT_EQ((*second)["revokedAt"], revoked_at);
  // Two revocations, one event: the repeat answers with the stored time and announces nothing.
  EXPECT_EQ(events(CONSUMERS_CHANGED_EVENT), 1u);
  EXPECT_EQ(analytics_of(sent, "automation_consumer_revoked"), std::vector<std::string>{"kind=cli;reason=operator;"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM webhook_subscriptions"), std::vector<std::string>{"0"});
  EXPECT_EQ(texts("SELECT COUNT(*) FROM gateway_egress_consent"), std::vector<std::string>{"0"});
  // The delivery stays although its subscription is gone, so the record of what was sent survives
  // the revocation.
  EXPECT_EQ(texts("SELECT COUNT(*) FROM webhook_deliveries"), std::vector<std::string>{"1"});
  // The token row is marked and kept; only `delete_consumer` takes it away, as the next test
  // shows.
  EXPECT_EQ(texts("SELECT is_revoked FROM gateway_tokens"), std::vector<std::string>{"1"});
}

TEST_F(AdminCommandsTest, OnlyRevokedKeysAndDevicesAreDeleted) {
  open_database();
  provision("k", ConsumerKind::Key, {"read"});
  provision("a", ConsumerKind::Assistant, {"read"});
  const std::string gone = refusal("consumer_not_found", "there is no consumer 'k' any more");
  // The key exists but is still live. The refusal reads the same as for a missing one, so revoking
  // has to come first.
  EXPECT_EQ(error_of(call("delete_consumer", {{"consumerId", "k"}})), gone);
  ASSERT_TRUE(consumer_store::revoke(pool(), "k"));
  ASSERT_TRUE(consumer_store::revoke(pool(), "a"));
  shell_->clear_events();
  auto deleted = call("delete_consumer", {{"consumerId", "k"}});
  ASSERT_TRUE(deleted) << deleted.error().dump();
  EXPECT_TRUE(deleted->is_null());
  EXPECT_EQ(events(CONSUMERS_CHANGED_EVENT), 1u);
  EXPECT_EQ(error_of(call("delete_consumer", {{"consumerId", "k"}})), gone);
  EXPECT_EQ(error_of(call("delete_consumer", {{"consumerId", "a"}})),
            refusal("consumer_not_found", "there is no consumer 'a' any more"));
  // The assistant was revoked too, yet it remains with its token: being revoked is not enough for
  // that kind. The key's token went together with its consumer.
  EXPECT_EQ(texts("SELECT id FROM gateway_consumers"), std::vector<std::string>{"a"});
  EXPECT_EQ(texts("SELECT consumer_id FROM gateway_tokens"), std::vector<std::string>{"a"});
}

// Uses no fixture, as `plan_grants` works on plain values: the kind, the reach and scopes held
// now, and the wanted change.
TEST(GrantRules, ChecksRunInOrderAndOnlyWideningNeedsConsent) {
  using admin::GrantChange;
  const std::vector<std::string> read_write{"read", "write"};
  const std::vector<std::string> read_only{"read"};
  const std::vector<std::string> with_delete{"read", "delete"};
  struct Case {
    const char* what;
    std::optional<ConsumerKind> kind;
    Reach reach;
    std::vector<std::string> current;
    GrantChange change;
    std::string refusal;  // empty: accepted
  };
  // The first case breaks two rules, an unknown name and an addition without consent, and must be
  // refused for the name; this pins the order of the checks. The lifetime cases sit on the edges:
  // 0 and 3651 are refused and 3650 is accepted. Dropping scopes, even all of them, and moving
  // back to this computer pass without consent.
  const std::vector<Case> cases{
      {"unknown name", ConsumerKind::Key, Reach::Computer, read_only, {.scopes = {{"read", "admin"}}},
       "`admin` is not a permission this app can grant"},
      {"narrowing", ConsumerKind::Key, Reach::Computer, read_write, {.scopes = {{"read"}}}, ""},
      {"emptying", ConsumerKind::Key, Reach::Computer, read_write, {.scopes = std::vector<std::string>{}}, ""},
      {"adding", ConsumerKind::Key, Reach::Computer, read_only, {.scopes = {{"read", "record"}}},
       "adding a permission needs your explicit confirmation"},
      {"adding with consent", ConsumerKind::Key, Reach::Computer, read_only,
       {.scopes = {{"read", "record"}}, .widen_consent = true}, ""},
      {"to network", ConsumerKind::Key, Reach::Computer, read_only, {.reach = Reach::Network},
       "adding a permission needs your explicit confirmation"},
      {"to network holding delete", ConsumerKind::Key, Reach::Computer, with_delete,
       {.reach = Reach::Network, .widen_consent = true},
       "`delete` only works on this computer, so a credential that reaches the network cannot hold it"},
      {"built-in to network", ConsumerKind::FirstParty, Reach::Computer, read_only,
       {.reach = Reach::Network, .widen_consent = true},
       "the built-in CLI credential only works on this computer and cannot reach the network"},
      {"to computer", ConsumerKind::Device, Reach::Network, read_only, {.reach = Reach::Computer}, ""},
      {"3651 days", ConsumerKind::Key, Reach::Computer, read_only, {.expires_in_days = 3651},
       "3651 is not a usable lifetime: choose 1 to 3650 days, or no expiry at all"},
      {"0 days", ConsumerKind::Key, Reach::Computer, read_only, {.expires_in_days = 0},
       "0 is not a usable lifetime: choose 1 to 3650 days, or no expiry at all"},
      {"3650 days", ConsumerKind::Key, Reach::Computer, read_only, {.expires_in_days = 3650}, ""},
  };
  for (const auto& c : cases) {
    auto plan = admin::plan_grants(c.kind, c.reach, c.current, c.change);
    if (c.refusal.empty()) {
      EXPECT_TRUE(plan) << c.what << ": " << plan.error().message;
    } else {
      // ASSERT ends the test here if a plan was accepted, because the next line reads an error
      // that would not exist.
      ASSERT_FALSE(plan) << c.what;
      EXPECT_EQ(plan.error().message, c.refusal) << c.what;
    }
  }
  // An empty change plans no update at all, but the scope count is still filled in from the two
  // scopes held.
  auto kept = admin::plan_grants(ConsumerKind::Key, Reach::Computer, read_write, {});
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->scopes || kept->reach || kept->lifetime);
  EXPECT_EQ(kept->scope_count, 2u);
}

TEST_F(AdminCommandsTest, GrantsChangeInPlaceAndAFailingStepAppliesNothing) {
  open_database();
  testing::SentEvents sent;
  provision("k", ConsumerKind::Key, {"read", "write"});
  auto narrowed = call("update_key_grants", {{"consumerId", "k"}, {"scopes", {"read"}}, {"expiresInDays", 30}});
  ASSERT_TRUE(narrowed) << narrowed.error().dump();
  // Joins three facts into one text: the scopes, 1 for an expiry being set, and the reach, which
  // the call left out and which therefore stays "computer".
  EXPECT_EQ(texts("SELECT scopes || '|' || (expires_at IS NOT NULL) || '|' || reach FROM gateway_tokens"),
            std::vector<std::string>{"read|1|computer"});
  EXPECT_EQ(events(CONSUMERS_CHANGED_EVENT), 1u);
  EXPECT_EQ(analytics_of(sent, "automation_consumer_granted"), std::vector<std::string>{"kind=cli;scope_count=1;"});

  // The reach update fails after the scopes update: neither stays.
  exec("CREATE TRIGGER refuse_reach BEFORE UPDATE OF reach ON gateway_tokens BEGIN SELECT RAISE(ABORT, 'no reach'); END");
  // The request is valid and carries consent, so it passes the grant rules and reaches the
  // database, where the trigger stops it. Without consent it would be refused earlier and the
  // rollback would not be exercised.
  auto failed = call("update_key_grants", {{"consumerId", "k"},
                                           {"scopes", {"read", "record"}},
                                           {"reach", "network"},
                                           {"widenConsent", true}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error()["code"], "db");
  // Still "read" without "record": the scopes update was undone along with the refused reach
  // update.
  EXPECT_EQ(texts("SELECT scopes || '|' || reach FROM gateway_tokens"), std::vector<std::string>{"read|computer"});

  ASSERT_TRUE(consumer_store::revoke(pool(), "k"));
  // Even a call that changes nothing is refused for a revoked consumer, with the same text as for
  // an unknown one.
  EXPECT_EQ(error_of(call("update_key_grants", {{"consumerId", "k"}})),
            refusal("consumer_not_found", "there is no consumer 'k' any more"));
  EXPECT_EQ(error_of(call("update_key_grants", {{"consumerId", "nobody"}})),
            refusal("consumer_not_found", "there is no consumer 'nobody' any more"));
}

TEST_F(AdminCommandsTest, APairingWindowNeedsTheLiveApiAndLastsUpToAnHour) {
  open_database();
  // Just outside both ends of the range. The API is still off here, so the minutes are checked
  // before the API's state.
  for (int minutes : {0, 61}) {
    EXPECT_EQ(error_of(call("open_pairing_window", {{"minutes", minutes}})),
              refusal("invalid_input", "a pairing window lasts between 1 and 60 minutes"));
  }
  const std::string api_off =
      refusal("api_off", "Automation API is off. Turn it on before opening a pairing window.");
  EXPECT_EQ(error_of(call("open_pairing_window", {{"minutes", 5}})), api_off);
  GATEWAY_ENABLED = true;  // switched on, listener not bound
  EXPECT_EQ(error_of(call("open_pairing_window", {{"minutes", 5}})), api_off);
  EXPECT_EQ(events(PAIRING_WINDOW_EVENT), 0u);

  LISTENERS_BOUND = true;
  auto hour = call("open_pairing_window", {{"minutes", 60}});
  ASSERT_TRUE(hour) << hour.error().dump();
  // 09:00 on the fixed clock plus 60 minutes.
  EXPECT_EQ(hour->dump(), R"({"code":null,"expiresAt":"2025-03-01T10:00:00+00:00","host":null})");
  auto minute = call("open_pairing_window", {{"minutes", 1}});
  ASSERT_TRUE(minute) << minute.error().dump();
  // The second window replaces the first instead of extending it: one row is left, and its
  // deadline of 09:01 is earlier than the 10:00 it overwrites.
  EXPECT_EQ(texts("SELECT deadline FROM pairing_window"), std::vector<std::string>{"2025-03-01T09:01:00+00:00"});
  // One event for each window opened; the refused attempts sent none.
  EXPECT_EQ(events(PAIRING_WINDOW_EVENT), 2u);
  {
    std::lock_guard lock(mutex_);
    // Each opening asks for a refresh after exactly the window's length, when it runs out.
    EXPECT_EQ(refreshes_, (std::vector<std::chrono::nanoseconds>{std::chrono::hours(1), std::chrono::minutes(1)}));
  }

  // Closing works with the API off, also with no window open, and answers the fresh doors.
  LISTENERS_BOUND = false;
  GATEWAY_ENABLED = false;
  // The first round closes the open window, the second finds none; both must give the same answer.
  for (int round = 0; round < 2; ++round) {
    auto closed = call("close_pairing_window");
    ASSERT_TRUE(closed) << closed.error().dump();
    std::vector<std::string> members;
    for (const auto& [key, value] : closed->items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"loopback", "webhooks", "lan", "deeplinks"}));
    EXPECT_EQ((*closed)["lan"]["pairingWindow"], nullptr);
  }
  // Closing empties the deadline and keeps the row.
  EXPECT_EQ(texts("SELECT deadline FROM pairing_window"), std::vector<std::string>{"NULL"});
  // Two openings and two closings, counted together because the events were not cleared. The
  // second closing sends its event too.
  EXPECT_EQ(events(PAIRING_WINDOW_EVENT), 4u);
  EXPECT_EQ(events(doors::DOORS_CHANGED_EVENT), 2u);
}

TEST_F(AdminCommandsTest, TheAuditListPagesBackwardsWithoutRepeatsOrGaps) {
  open_database();
  // An empty log answers with an empty list and not a refusal.
  EXPECT_EQ(call("list_audit_recent")->dump(), "[]");
  // Three rows share one second: paging by the oldest row's id must neither repeat nor skip them.
  const std::vector<std::pair<std::string, std::string>> rows{
      {"a1", "2025-03-01T09:00:01+00:00"}, {"a2", "2025-03-01T09:00:02+00:00"}, {"a3", "2025-03-01T09:00:02+00:00"},
      {"a4", "2025-03-01T09:00:02+00:00"}, {"a5", "2025-03-01T09:00:03+00:00"}};
  for (const auto& [id, at] : rows) {
    exec("INSERT INTO gateway_audit_log (id, timestamp, token_id, client_name, operation, resource_id, result) "
         "VALUES (?, ?, NULL, 'ci', 'POST /v1/recording/start', NULL, 202)",
         {Value(id), Value(at)});
  }
  auto first = call("list_audit_recent", {{"limit", 2}});
  ASSERT_TRUE(first) << first.error().dump();
  EXPECT_EQ((*first)[0].dump(),
            R"({"id":"a5","timestamp":"2025-03-01T09:00:03+00:00","tokenId":null,"clientName":"ci","operation":"POST /v1/recording/start","resourceId":null,"result":202})");
  std::vector<std::string> seen;
  auto page = *first;
  // With two rows a page, this reads a5 and a4, then a3 and a2, then a1, and stops at the empty
  // page. The cursor a4 shares its second with a3 and a2, so the time alone could not tell where
  // to go on; the id decides within a second.
  while (!page.empty()) {
    for (const auto& row : page) seen.push_back(row["id"].get<std::string>());
    auto next = call("list_audit_recent", {{"limit", 2}, {"beforeId", page.back()["id"]}});
    ASSERT_TRUE(next) << next.error().dump();
    page = *next;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a5", "a4", "a3", "a2", "a1"}));
  // SQLite takes a negative LIMIT as no limit, so a negative number must not reach the query as it
  // is.
  EXPECT_EQ(call("list_audit_recent", {{"limit", -3}})->dump(), "[]");
  // A cursor that matches no row ends the paging; it does not start again from the newest row.
  EXPECT_EQ(call("list_audit_recent", {{"beforeId", "unknown"}})->dump(), "[]");
  // 500 is both the page size when none is given and the most a caller can get.
  EXPECT_EQ(admin::audit_page_size(std::nullopt), 500);
  EXPECT_EQ(admin::audit_page_size(1000), 500);
}

}  // namespace
}  // namespace corvane::gateway
