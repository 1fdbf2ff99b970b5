/*
 * Sends create_app_key through the dispatcher of a headless shell, then checks the answer, the
 * rows written, the events sent and whether the minted secret authenticates. The fixture starts
 * the shell with no database state, so a test that looks at rows must call open_database first;
 * one test leaves it out to see how the command answers without it. Commands find the database
 * through the state registered with the shell, while the tests reach the same pool through the
 * fixture's own pointer.
 */
#include <gtest/gtest.h>

#include <thread>

#include "database/app_state.h"
#include "gateway/commands.h"
#include "gateway/lifecycle/schema.h"
#include "gateway/tests/auth_test_support.h"
#include "gateway/tests/sent_events.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/answer_schema.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway {
namespace {

class CreateAppKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : gateway_commands()) ASSERT_TRUE(table->add(std::move(entry)));
    shell::ShellHooks hooks;
    const auto app_data = tmp_.path() / "app";
    hooks.app_data_dir = [app_data] { return util::Result<std::filesystem::path>(app_data); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
  }
  // Events are checked while the shell that recorded them still exists. The shell then goes before
  // the pool closes, so no command is left working on a closed database. The null checks cover a
  // setup that stopped early and tests that never opened the database.
  void TearDown() override {
    if (shell_) {
      EXPECT_EVENTS_MATCH_SCHEMAS(shell_->events());
    }
    shell_.reset();
    if (state_) state_->database_manager.pool().close();
  }
  // Needs the shell that SetUp built, because the state is registered with it. The tables are made
  // first, so a command that finds the state also finds its tables.
  void open_database() {
    auto manager = database::DatabaseManager::open((tmp_.path() / "corvane_meetings.sqlite").string(),
                                                   (tmp_.path() / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
    ASSERT_TRUE(ensure_gateway_schema(state_->database_manager.pool()));
    shell_->state().manage(state_);
  }
  shell::InvokeOutcome create(util::OrderedJson args) { return shell_->invoke("create_app_key", std::move(args)); }
  static util::OrderedJson args(std::string name, std::vector<std::string> scopes) {
    return {{"name", std::move(name)}, {"scopes", std::move(scopes)}};
  }
  // Call open_database before this, since it reads through state_. The fallback of -1 can never
  // equal a real count, so a missing row fails the comparisons with 0 and 2 alike.
  std::int64_t consumers() {
    auto c = state_->database_manager.pool().acquire();
    return (*c)
        ->query_optional<std::int64_t>("SELECT COUNT(*) FROM gateway_consumers", std::vector<database::Value>{},
                                       [](const database::Statement& s) { return s.get_int64(0); })
        ->value_or(-1);
  }

  // Declared first and therefore destroyed last: the folder outlives the shell and the database
  // state that use it.
  util::testing::TempDir tmp_{"cz-app-key"};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
};

// The arguments are valid, so the refusal comes from the unregistered state alone. It is marked
// retryable, unlike the input refusals in the next test.
TEST_F(CreateAppKeyTest, WithoutTheDatabaseItAnswersTheDbError) {
  auto answer = create(args("ci", {"read"}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().dump(), R"({"code":"db","message":"the app database is not available yet","retryable":true})");
}

TEST_F(CreateAppKeyTest, RefusalsWriteNothing) {
  open_database();
  struct Case {
    util::OrderedJson args;
    std::string error;
  };
  // Takes the arguments by value, so changing one key for a case leaves the other cases alone.
  auto with = [](util::OrderedJson a, const char* key, util::OrderedJson v) {
    a[key] = std::move(v);
    return a;
  };
  // Each case breaks one rule: a name of nothing but whitespace, a scope in the wrong letter case,
  // delete together with network reach, and a lifetime of 3651 days, one past the limit of 3650.
  const std::vector<Case> cases{
      {args("  \t", {"read"}),
       R"({"code":"name_required","message":"Give the key a name so you recognise it later.","retryable":false})"},
      {args("ci", {"read", "Write"}),
       R"({"code":"invalid_input","message":"`Write` is not a permission this app can grant","retryable":false})"},
      {with(args("ci", {"read", "delete"}), "reach", "network"),
       R"({"code":"invalid_input","message":"`delete` only works on this computer, so a credential that reaches the network cannot hold it","retryable":false})"},
      {with(args("ci", {"read"}), "expiresInDays", 3651),
       R"({"code":"invalid_input","message":"3651 is not a usable lifetime: choose 1 to 3650 days, or no expiry at all","retryable":false})"},
  };
  for (const auto& c : cases) {
    auto answer = create(c.args);
    ASSERT_FALSE(answer) << c.args.dump();
    EXPECT_EQ(answer.error().dump(), c.error);
  }
  // An unreadable reach fails before the command runs, with the reader's text.
  auto bad_reach = create(with(args("ci", {"read"}), "reach", "lan"));
  ASSERT_FALSE(bad_reach);
  // This error is a bare string, not the object with code, message and retryable that the
  // command's own refusals carry.
  EXPECT_NE(bad_reach.error().get<std::string>().find("unknown variant `lan`, expected `computer` or `network`"),
            std::string::npos);
  // All the refused requests ran against this one database, so a single zero covers them.
  EXPECT_EQ(consumers(), 0);
}

TEST_F(CreateAppKeyTest, MintsASwitchedOffKeyAndAnnouncesIt) {
  open_database();
  // Must exist before the command runs, or the analytics event could be sent before anything
  // collects it.
  testing::SentEvents analytics;
  // The padded name and the repeated scope are followed through the test: the answer keeps the
  // spaces and lists read once, while the analytics count and the authenticated scopes still hold
  // three entries.
  auto request = args("  ci runner ", {"read", "write", "read"});
  request["expiresInDays"] = 30;
  auto answer = create(request);
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_ANSWER_MATCHES_SCHEMA("create_app_key", *answer);
  const auto& consumer = (*answer)["consumer"];
  const std::string secret = (*answer)["secret"].get<std::string>();
  EXPECT_EQ(secret.size(), 43u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : consumer.items()) keys.push_back(key);
  // The keys are compared as a sequence, so a reordered answer fails as well as a missing or added
  // key.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "name", "peerIp", "scopes", "reach", "enabled", "pausedBy",
                                            "active", "createdAt", "expiresAt", "lastUsedAt", "revokedAt",
                                            "eventSubscriptions", "destinations", "evidence", "clientConfig"}));
  EXPECT_EQ(consumer["kind"], "key");
  EXPECT_EQ(consumer["name"], "  ci runner ");
  EXPECT_EQ(consumer["scopes"].dump(), R"(["read","write"])");
  EXPECT_EQ(consumer["reach"], "computer");
  EXPECT_EQ(consumer["enabled"], false);
  EXPECT_EQ(consumer["active"], false);
  EXPECT_TRUE(consumer["pausedBy"].is_null());
  EXPECT_TRUE(consumer["lastUsedAt"].is_null());
  EXPECT_EQ(consumer["evidence"].dump(), R"({"state":"not_configured"})");
  EXPECT_TRUE(consumer["clientConfig"].is_null());
  // The difference must be exactly 30 times 24 hours, which holds only if both times come from the
  // same instant.
  const auto created = util::parse_rfc3339(consumer["createdAt"].get<std::string>()).value();
  EXPECT_EQ(util::parse_rfc3339(consumer["expiresAt"].get<std::string>()).value() - created,
            std::chrono::hours(24 * 30));
  EXPECT_EQ(shell_->events_named(std::string(CONSUMERS_CHANGED_EVENT)).size(), 1u);

  // Analytics may arrive after the command has answered. The loop waits at most 200 times 10 ms,
  // two seconds, and stops at the first event.
  for (int i = 0; i < 200 && analytics.sent().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto sent = analytics.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "automation_consumer_granted");
  EXPECT_EQ(sent[0].properties, (finalize::EventProperties{{"kind", "cli"}, {"scope_count", "3"}}));

  // The key's token is refused until the user switches the key on.
  const auto& pool = state_->database_manager.pool();
  // The secret is right and still refused, and the same call succeeds once set_enabled has run, so
  // the enabled flag alone decides.
  auto refused = auth::authenticate_blocking(pool, "GET", "/v1/whoami", secret);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GatewayError::consumer_disabled(std::string(auth::CONSUMER_DISABLED)));
  ASSERT_TRUE(consumer_store::set_enabled(pool, consumer["id"].get<std::string>(), true));
  auto accepted = auth::authenticate_blocking(pool, "GET", "/v1/whoami", secret);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->scopes, (std::vector<Scope>{Scope::Read, Scope::Write, Scope::Read}));
  EXPECT_FALSE(accepted->network);
  EXPECT_EQ(accepted->kind, ConsumerKind::Key);
}

TEST_F(CreateAppKeyTest, NetworkKeysWithoutDeleteAndKeysWithoutExpiry) {
  open_database();
  // Leaving out expiresInDays gives a null expiresAt, a key without an end. The second request
  // shows that delete is accepted when the reach is this computer.
  auto network = create({{"name", "phone"}, {"scopes", {"read", "record"}}, {"reach", "network"}});
  ASSERT_TRUE(network) << network.error().dump();
  EXPECT_EQ((*network)["consumer"]["reach"], "network");
  EXPECT_ANSWER_MATCHES_SCHEMA("create_app_key", *network);
  EXPECT_TRUE((*network)["consumer"]["expiresAt"].is_null());
  auto local_delete = create({{"name", "local"}, {"scopes", {"read", "delete"}}, {"reach", "computer"}});
  ASSERT_TRUE(local_delete) << local_delete.error().dump();
  EXPECT_EQ(consumers(), 2);
}

}  // namespace
}  // namespace corvane::gateway
