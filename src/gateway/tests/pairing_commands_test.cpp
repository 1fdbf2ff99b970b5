// The pairing decisions as the page calls them (the gateway's command list on a headless shell, a real
// database), the races between decisions run step by step, and the window refresh timer.
#include "gateway/pairing/pairing_commands.h"

#include <gtest/gtest.h>

#include "database/app_state.h"
#include "gateway/commands.h"
#include "gateway/lifecycle/schema.h"
#include "gateway/tests/gateway_db_support.h"
#include "gateway/tests/listener_test_support.h"
#include "gateway/tests/sent_events.h"
#include "shell/headless/headless_shell.h"
#include "util/hash.h"
#include "util/testing/answer_schema.h"

namespace corvane::gateway {
namespace {

using namespace std::chrono_literals;
using database::Value;

// The same refusal is expected from a second decision and from a denial that loses a race, since
// both find the approval already recorded.
constexpr const char* kNotPendingClaim = "pairing request is not pending (status: pending_claim)";

// Runs the commands through the shell's dispatcher, with names and JSON arguments. The database is
// left out until a test calls open_database(), so the case without app state can be tested too.
class PairingCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pairing_store::clear_claims_for_tests();
    // The lambda reads utc_ at each call and holds this, so TearDown has to replace it before the
    // fixture goes away.
    pairing_store::set_clocks_for_tests({.utc = [this] { return utc_; }});
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : gateway_commands()) ASSERT_TRUE(table->add(std::move(entry)));
    shell::ShellHooks hooks;
    const auto app_data = tmp_.path() / "app";
    // The path is copied into the hook, because the hook outlives this method's local variable.
    hooks.app_data_dir = [app_data] { return util::Result<std::filesystem::path>(app_data); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
  }
  // gtest calls this even after a failed SetUp, so shell_ and state_ may be empty. The events have
  // to be read before the shell that recorded them is destroyed.
  void TearDown() override {
    if (shell_) {
      EXPECT_EVENTS_MATCH_SCHEMAS(shell_->events());
    }
    shell_.reset();
    if (state_) pool().close();
    pairing_store::set_clocks_for_tests({});
    pairing_store::clear_claims_for_tests();
  }
  // The shell gets the state only after both schema steps have succeeded, so no command meets a
  // database without its tables. The fixture and the shell share this one AppState, and tests look
  // at the rows that the commands wrote.
  void open_database() {
    auto manager = database::DatabaseManager::open((tmp_.path() / "corvane_meetings.sqlite").string(),
                                                   (tmp_.path() / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
    ASSERT_TRUE(ensure_gateway_schema(pool()));
    ASSERT_TRUE(pairing_store::ensure_pairing_claim_schema(pool()));
    shell_->state().manage(state_);
  }
  const database::Pool& pool() { return state_->database_manager.pool(); }
  void exec(const std::string& sql, std::vector<Value> params = {}) {
    auto r = pool().execute(sql, params);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Reads the first column as text, which is why the queries join their columns with || or cast
  // counts and flags. A failed query fails the test and gives an empty list.
  std::vector<std::string> texts(const std::string& sql, std::vector<Value> params = {}) {
    auto c = pool().acquire();
    auto rows = (*c)->query<std::string>(sql, params, [](const database::Statement& s) { return s.get_text(0); });
    EXPECT_TRUE(rows) << rows.error().text();
    return rows.value_or(std::vector<std::string>{});
  }
  // Asks for read and write unless told otherwise, so "record" is a scope that this request did
  // not ask for.
  void add(const std::string& id, util::TimePoint created, const std::string& scopes = "read,write") {
    exec("INSERT INTO pairing_requests (id, client_name, requested_scopes, status, created_at, peer_ip) "
         "VALUES (?, 'kitchen tablet', ?, 'pending', ?, '192.168.1.7')",
         {Value(id), Value(scopes), Value(util::rfc3339(created))});
  }
  std::string status_of(const std::string& id) {
    auto s = texts("SELECT status FROM pairing_requests WHERE id = ?", {Value(id)});
    return s.empty() ? "" : s.front();
  }

  // The command's answer as text: "null", the JSON answer, or "error: " and the rejection.
  std::string invoke(const char* name, util::OrderedJson args = util::OrderedJson::object()) {
    auto answer = shell_->invoke(name, std::move(args));
    // Only successful answers of commands that have a schema are checked. A rejection goes on to
    // the error text below.
    if (answer && util::testing::has_answer_schema(name)) {
      EXPECT_ANSWER_MATCHES_SCHEMA(name, *answer);
    }
    if (!answer) {
      // A rejection that is a JSON string is used without its quotes, and other values are written
      // out as JSON, so tests compare plain text.
      return "error: " + (answer.error().is_string() ? answer.error().get<std::string>() : answer.error().dump());
    }
    return answer->dump();
  }
  std::string approve(const std::string& id, std::vector<std::string> scopes) {
    return invoke("approve_pairing", {{"pairingId", id}, {"scopes", std::move(scopes)}});
  }
  std::string deny(const std::string& id) { return invoke("deny_pairing", {{"pairingId", id}}); }

  // Declared before the shell and the database state, so it is destroyed after them and the
  // directory outlasts its users.
  util::testing::TempDir tmp_{"cz-pairing-commands"};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
  util::TimePoint utc_ = util::parse_rfc3339("2026-03-01T10:00:00+00:00").value();
};

// The missing state is reported before the id is looked at, for "p" exists nowhere.
TEST_F(PairingCommandsTest, WithoutTheAppStateEveryCommandSaysSo) {
  EXPECT_EQ(approve("p", {"read"}), "error: app state not available");
  EXPECT_EQ(deny("p"), "error: app state not available");
  EXPECT_EQ(invoke("list_pending_pairings"), "error: app state not available");
}

TEST_F(PairingCommandsTest, ApprovalRefusalsChangeNothing) {
  open_database();
  add("p", utc_);
  // Both the id and one scope are wrong here, and the answer names the scope: scopes are checked
  // before the request is looked up.
  EXPECT_EQ(approve("no-such-id", {"read", "delete"}),
            "error: scope 'delete' cannot be granted to a paired client (admin and delete are loopback-only)");
  // Scope names are case-sensitive.
  EXPECT_EQ(approve("p", {"Read"}), "error: unknown scope: Read");
  EXPECT_EQ(approve("no-such-id", {"read"}), "error: pairing request not found");
  // A known and grantable scope is still refused if the request did not list it. An approval can
  // narrow what was asked for, not widen it.
  EXPECT_EQ(approve("p", {"read", "record"}), "error: scope not requested: record");
  EXPECT_EQ(deny("no-such-id"), "error: pairing request not found");
  EXPECT_EQ(status_of("p"), "pending");
  // No consumer row exists, so the refusals came before anything was minted and left nothing to
  // undo.
  EXPECT_TRUE(texts("SELECT id FROM gateway_consumers").empty());
}

TEST_F(PairingCommandsTest, ApprovalMintsASwitchedOffDeviceWithJustTheGrantedScopes) {
  open_database();
  testing::SentEvents analytics;
  add("p", utc_ - 1h);  // past its 300 s but never polled: still approvable
  // The request asked for read and write, and the user grants write alone. The token below must
  // carry just that.
  EXPECT_EQ(approve("p", {"write"}), "null");

  const auto row = pairing_store::get(pool(), "p").value().value();
  EXPECT_EQ(row.status, "pending_claim");
  ASSERT_TRUE(row.token_id);
  // The expiry counts from the injected clock at approval, not from the request's creation an hour
  // earlier: 90 days after 2026-03-01T10:00 is 2026-05-30T10:00.
  EXPECT_EQ(texts("SELECT scopes || ' ' || reach || ' ' || client_name || ' ' || expires_at FROM gateway_tokens "
                  "WHERE id = ?",
                  {Value(*row.token_id)}),
            std::vector<std::string>{"write network kitchen tablet " + util::rfc3339(utc_ + 90 * 24h)});
  // The trailing 0 is the enabled flag. Approval creates the device switched off, and its token is
  // refused until somebody turns it on.
  EXPECT_EQ(texts("SELECT c.kind || ' ' || c.name || ' ' || c.enabled FROM gateway_consumers c JOIN gateway_tokens t "
                  "ON t.consumer_id = c.id WHERE t.id = ?",
                  {Value(*row.token_id)}),
            std::vector<std::string>{"device kitchen tablet 0"});
  auto raw = pairing_store::take_claim_secret("p");
  ASSERT_TRUE(raw);
  // The row holds the SHA-256 of the raw token, while the token itself waits in the claim store
  // until it is collected.
  EXPECT_EQ(texts("SELECT pending_claim_hash FROM pairing_requests"), std::vector<std::string>{util::sha256_hex(*raw)});

  // Decided once: approving again or denying names the new status; the approval stays.
  EXPECT_EQ(approve("p", {"read"}), std::string("error: ") + kNotPendingClaim);
  EXPECT_EQ(deny("p"), std::string("error: ") + kNotPendingClaim);
  EXPECT_EQ(status_of("p"), "pending_claim");
  EXPECT_EQ(texts("SELECT CAST(COUNT(*) AS TEXT) FROM gateway_tokens"), std::vector<std::string>{"1"});

  // The refused second approval and the refused denial report nothing, which leaves the one
  // outcome of the approval.
  const auto sent = analytics.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "automation_pairing_outcome");
  EXPECT_EQ(sent[0].properties.at("outcome"), "approved");
}

TEST_F(PairingCommandsTest, DenialRefusesOnlyAPendingRequest) {
  open_database();
  testing::SentEvents analytics;
  add("p", utc_);
  EXPECT_EQ(deny("p"), "null");
  EXPECT_EQ(status_of("p"), "denied");
  // A denial is final: neither another denial nor an approval changes it, and both refusals name
  // the stored status. Only the first denial reports an outcome.
  EXPECT_EQ(deny("p"), "error: pairing request is not pending (status: denied)");
  EXPECT_EQ(approve("p", {"read"}), "error: pairing request is not pending (status: denied)");
  const auto sent = analytics.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].properties.at("outcome"), "denied");
}

TEST_F(PairingCommandsTest, ADenialRacingAnApprovalLosesAndLeavesTheCredentialAlone) {
  open_database();
  add("p", utc_);
  ASSERT_TRUE(read_pending_request(pool(), "p"));  // the denial's look: still pending
  EXPECT_EQ(approve("p", {"read"}), "null");
  // Goes straight to the denial's write, as if its look had happened before the approval. The
  // write must check the status again by itself, or it would overwrite pending_claim with denied.
  auto denied = record_pairing_denial(pool(), "p");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), kNotPendingClaim);
  EXPECT_EQ(status_of("p"), "pending_claim");
  // The losing denial must not revoke the approved token or drop its claim, since the device still
  // has to collect it.
  EXPECT_EQ(texts("SELECT CAST(is_revoked AS TEXT) FROM gateway_tokens"), std::vector<std::string>{"0"});
  EXPECT_TRUE(pairing_store::take_claim_secret("p"));
}

TEST_F(PairingCommandsTest, OfTwoRacingApprovalsTheLoserRevokesWhatItMinted) {
  open_database();
  add("p", utc_);
  // Both looks come before either grant, so both approvals hold a row that says pending and
  // neither can tell that it will lose.
  auto first = read_pending_request(pool(), "p");
  auto second = read_pending_request(pool(), "p");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(grant_pairing(pool(), *first, {"read"}));
  // The loser has minted its token before it finds the request taken. The wider scopes make its
  // token easy to tell from the winner's.
  auto lost = grant_pairing(pool(), *second, {"read", "write"});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), "pairing request was already approved by a concurrent request");

  const std::string winner = pairing_store::get(pool(), "p").value().value().token_id.value();
  // The comparison id = ? gives 1 for the winner's token and 0 for the other, so DESC puts the
  // winner first whatever the ids are.
  EXPECT_EQ(texts("SELECT scopes || ' ' || is_revoked FROM gateway_tokens ORDER BY id = ? DESC", {Value(winner)}),
            (std::vector<std::string>{"read 0", "read,write 1"}));
  // The loser's consumer is revoked along with its token. The subquery finds each consumer's
  // token, so that this list too starts with the winner.
  EXPECT_EQ(texts("SELECT CAST(revoked_at IS NOT NULL AS TEXT) FROM gateway_consumers c ORDER BY "
                  "(SELECT t.id FROM gateway_tokens t WHERE t.consumer_id = c.id) = ? DESC",
                  {Value(winner)}),
            (std::vector<std::string>{"0", "1"}));
  // The loser's clean-up leaves the winner's claim in place, and the device can still collect.
  EXPECT_TRUE(pairing_store::take_claim_secret("p"));
}

TEST_F(PairingCommandsTest, TheListFollowsTheWindowNewestFirst) {
  open_database();
  // Still marked pending in the table, but one second over 300 s, so the list leaves it out.
  add("old", utc_ - 301s);
  add("earlier", utc_ - 20s);
  add("later", utc_ - 10s);
  // Two requests are fresh enough, but with no window open the list is empty.
  EXPECT_EQ(invoke("list_pending_pairings"), "[]");
  exec("INSERT INTO pairing_window (id, deadline) VALUES (1, ?)", {Value(util::rfc3339(utc_ + 5min))});
  auto listed = util::parse_strict(invoke("list_pending_pairings")).value();
  ASSERT_EQ(listed.size(), 2u);
  // The rows were inserted oldest first, so this order comes from the sort and not from the table.
  EXPECT_EQ(listed[0]["id"], "later");
  EXPECT_EQ(listed[1]["id"], "earlier");
  // Twenty seconds before 10:00:00 gives 09:59:40. The stored text "read,write" comes back as an
  // array.
  EXPECT_EQ(listed[1].dump(),
            R"({"id":"earlier","client_name":"kitchen tablet","requested_scopes":["read","write"],)"
            R"("status":"pending","created_at":"2026-03-01T09:59:40+00:00","peer_ip":"192.168.1.7"})");
}

TEST_F(PairingCommandsTest, ARefreshWithoutDelayFiresAtOnce) {
  // A deadline already reached gives a delay of zero or less. Both calls must still fire, and
  // neither replaces the other, hence two events.
  schedule_pairing_window_refresh(*shell_, 0s);
  schedule_pairing_window_refresh(*shell_, -5s);
  // The events may arrive after the calls have returned, so the test waits for them.
  ASSERT_TRUE(testing::eventually([&] { return shell_->events_named("integrations-pairing-window").size() == 2; }));
  for (const auto& event : shell_->events_named("integrations-pairing-window")) {
    // The timer's event has no payload and names no window, unlike the event of the same name that
    // a request or poll sends with an id and status.
    EXPECT_TRUE(event.payload.is_null());
    EXPECT_TRUE(event.window.empty());
  }
}

}  // namespace
}  // namespace corvane::gateway
