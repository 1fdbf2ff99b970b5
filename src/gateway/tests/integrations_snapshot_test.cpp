/*
 * Checks the record that describes the gateway's integrations: who holds access, which doors are
 * open, what awaits approval and what happened lately. Most tests write rows into a test database,
 * call build_snapshot with chosen inputs and the fixture's now_, and compare fields or JSON.
 * consumer_view answers for a single consumer and takes no inputs, so its test sets process-wide
 * flags instead. The command tests go through a headless shell, which must be given an opened
 * database before the snapshot command can answer. Many answers are also checked against the
 * command's schema.
 */
#include "gateway/integrations/integrations_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "database/app_state.h"
#include "gateway/commands.h"
#include "gateway/lifecycle/runtime.h"
#include "gateway/tests/integrations_test_support.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway::snapshot {
namespace {

using testing::at;

// Compared as text, so the order of the members counts as well as their values. Empty lists and
// nulls are written out, not left out.
constexpr std::string_view IDLE_SNAPSHOT =
    R"({"api":{"enabled":false,"running":false,"persistFailed":false,"failure":null,"undo":null},)"
    R"("doors":{"loopback":{"port":8420,"open":false,"holders":[]},)"
    R"("webhooks":{"enabled":false,"manualOff":false,"open":false,"holders":[],"localTargets":[]},)"
    R"("lan":{"enabled":false,"bound":false,"manualOff":false,"open":false,"holders":[],"tlsPort":8421,)"
    R"("certFingerprintSha256":null,"pairingWindow":null},"deeplinks":{"enabled":false}},)"
    R"("consumers":[],"approvals":[],"history":[],"generation":0})";

class SnapshotTest : public testing::IntegrationsDbTest {
 protected:
  // Records a failed build and returns an empty snapshot, so the test goes on to its own checks
  // without reading a missing value.
  IntegrationsSnapshot build(const SnapshotInputs& inputs = {}) {
    auto built = build_snapshot(pool_, inputs, now_);
    EXPECT_TRUE(built) << (built ? "" : built.error().message);
    return built ? *built : IntegrationsSnapshot{};
  }
  // The reference points into the snapshot passed in, so that snapshot has to outlive it. A
  // temporary is fine inside one expression, as in pause(find(build(inputs), "k")), but not for a
  // reference kept in a variable. An unknown id fails the test and yields a static empty consumer.
  static const Consumer& find(const IntegrationsSnapshot& s, std::string_view id) {
    for (const auto& c : s.consumers) {
      if (c.id == id) return c;
    }
    ADD_FAILURE() << "no consumer " << id;
    static const Consumer none;
    return none;
  }
  // Turns the optional reason into text, with "null" for none, so a mismatch prints both sides
  // readably.
  static std::string pause(const Consumer& c) {
    return c.paused_by ? std::string(pause_reason_text(*c.paused_by)) : "null";
  }
};

TEST_F(SnapshotTest, AnIdleSystemGivesTheIdleRecordAndAClosedPoolIsUnreachable) {
  EXPECT_EQ(util::to_compact(to_json(build())), IDLE_SNAPSHOT);
  EXPECT_ANSWER_MATCHES_SCHEMA("get_integrations_snapshot", to_json(build()));

  pool_.close();
  auto closed = build_snapshot(pool_, {}, now_);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, IntegrationsCode::Db);
  EXPECT_TRUE(closed.error().message.starts_with("the integrations database is unreachable: ")) << closed.error().message;
  // No consumer "k" exists, and with an open pool that would be an empty answer and no error. The
  // error shows that an unreachable database is not mistaken for an unknown consumer.
  auto view = consumer_view(pool_, "k", now_);
  ASSERT_FALSE(view);
  EXPECT_TRUE(view.error().message.starts_with("the integrations database is unreachable: "));
}

TEST_F(SnapshotTest, ConsumersShowTheirCurrentCredentialPauseAndEvidence) {
  // An expiry equal to the current moment already counts as expired.
  const std::string expired_now = util::rfc3339(now_);
  consumer("older-live", "key", "two tokens", true, std::nullopt, "2025-01-01T08:05:00+00:00");
  // The scope text is messy on purpose: blanks are trimmed, the second "read" is dropped, and so
  // are "admin" and the empty piece after the last comma. What remains is read and write.
  token("t-old", "older-live", {.scopes = " read,write ,read,admin,", .created_at = "2025-01-01T09:00:00+00:00",
                                .last_used_at = "2025-01-01T09:59:00+00:00"});
  token("t-new", "older-live", {.scopes = "delete", .created_at = "2025-01-01T09:30:00+00:00", .revoked = true});
  consumer("expiring", "key", "expiring", true, std::nullopt, "2025-01-01T08:04:00+00:00");
  token("t-exp", "expiring", {.expires_at = expired_now});
  consumer("tombstone", "device", "revoked and off", false, "2025-01-01T09:00:00+00:00", "2025-01-01T08:03:00+00:00");
  token("t-tomb", "tombstone", {.reach = "network", .revoked = true});
  consumer("off", "key", "only off", false, std::nullopt, "2025-01-01T08:02:00+00:00");
  token("t-off", "off", {});
  consumer("bare", "first_party", "no credential", true, std::nullopt, "2025-01-01T08:01:00+00:00");

  auto s = build();
  std::vector<std::string> order;
  for (const auto& c : s.consumers) order.push_back(c.id);
  // Consumers come newest first by their own creation time, from 08:05 down to 08:01. The time of
  // a credential plays no part in this order.
  EXPECT_EQ(order, (std::vector<std::string>{"older-live", "expiring", "tombstone", "off", "bare"}));
  EXPECT_ANSWER_MATCHES_SCHEMA("get_integrations_snapshot", to_json(s));

  // The older unrevoked credential represents its consumer, not the newer revoked one.
  const auto& older = find(s, "older-live");
  // The time shown is the credential's, 09:00, and not the consumer's 08:05. The consumer without
  // a credential further down falls back to its own time, 08:01.
  EXPECT_EQ(older.created_at, "2025-01-01T09:00:00+00:00");
  EXPECT_EQ(older.scopes, (std::vector<Scope>{Scope::Read, Scope::Write}));
  EXPECT_EQ(pause(older), "api_off");  // the gateway is not running

  const auto& expiring = find(s, "expiring");
  // The gateway is not running here either, so "expired" takes precedence over "api_off".
  EXPECT_EQ(pause(expiring), "expired");
  EXPECT_FALSE(expiring.active);
  EXPECT_EQ(util::to_compact(to_json(expiring.evidence)), R"({"state":"paused","reason":"expired"})");
  // This consumer is both revoked and switched off, and the revocation is what gets reported.
  EXPECT_EQ(pause(find(s, "tombstone")), "revoked");

  const auto& off = find(s, "off");
  // Being switched off is not a pause: there is no reason to show, yet the consumer is inactive
  // and its evidence reads as not configured.
  EXPECT_EQ(pause(off), "null");
  EXPECT_FALSE(off.active);
  EXPECT_EQ(util::to_compact(to_json(off.evidence)), R"({"state":"not_configured"})");

  const auto bare = to_json(find(s, "bare"));
  EXPECT_EQ(bare["scopes"].dump(), "[]");
  EXPECT_EQ(bare["createdAt"], "2025-01-01T08:01:00+00:00");
  for (const char* member : {"expiresAt", "lastUsedAt", "peerIp", "revokedAt", "clientConfig"}) {
    EXPECT_TRUE(bare[member].is_null()) << member;
  }
  EXPECT_EQ(bare["kind"], "first_party");
}

// Walks one set of inputs through the states of the engine, changing a field at a time, so the
// order of the steps matters. The key is used over loopback and the phone has network reach, which
// is why only the phone is affected by the LAN switch at the end.
TEST_F(SnapshotTest, TheEngineStateAndTheManualLanSwitchPauseLiveConsumers) {
  consumer("k", "key", "key");
  token("t-k", "k", {.last_used_at = "2025-01-01T09:59:00+00:00"});
  consumer("phone", "device", "phone");
  token("t-p", "phone", {.reach = "network"});

  SnapshotInputs inputs;
  inputs.running = true;
  inputs.failure = ApiFailure{ApiFailureCode::PortInUse, "taken", true};
  auto failed = build(inputs);
  EXPECT_EQ(pause(find(failed, "k")), "engine_down");
  EXPECT_ANSWER_MATCHES_SCHEMA("get_integrations_snapshot", to_json(failed));
  // The failure is still set. A gateway that is not running reports "api_off" whatever the failure
  // says, so "engine_down" needs both running and a failure.
  inputs.running = false;
  EXPECT_EQ(pause(find(build(inputs), "k")), "api_off");

  inputs.failure.reset();
  inputs.running = true;
  auto serving = build(inputs);
  const auto& key = find(serving, "k");
  EXPECT_TRUE(key.active);
  // With nothing pausing the key, the last use of its token serves as evidence that it works.
  EXPECT_EQ(util::to_compact(to_json(key.evidence)), R"({"state":"verified","at":"2025-01-01T09:59:00+00:00","via":"http"})");
  EXPECT_TRUE(find(serving, "phone").active);
  EXPECT_TRUE(serving.doors.lan.open);
  // Only the key holds the loopback door; the phone's network token counts for the LAN door.
  ASSERT_EQ(serving.doors.loopback.holders.size(), 1u);
  EXPECT_EQ(serving.doors.loopback.holders[0].id, "k");
  EXPECT_ANSWER_MATCHES_SCHEMA("get_integrations_snapshot", to_json(serving));

  inputs.settings.lan_off = true;
  auto lan_off = build(inputs);
  EXPECT_EQ(pause(find(lan_off, "phone")), "lan_off");
  EXPECT_FALSE(lan_off.doors.lan.open);
  EXPECT_EQ(lan_off.doors.lan.holders.size(), 1u);  // holders do not depend on the door

  // The single-consumer view uses the default settings: the hand-closed door pauses nobody there.
  LISTENERS_BOUND.store(true);
  // consumer_view takes no inputs, so the process-wide flags have to say that the gateway is
  // enabled and its listeners are bound.
  GATEWAY_ENABLED.store(true);
  auto view = consumer_view(pool_, "phone", now_);
  ASSERT_TRUE(view && *view);
  EXPECT_FALSE((*view)->paused_by.has_value());
  EXPECT_TRUE((*view)->active);
  // An unknown id is a successful answer without a consumer, not an error.
  EXPECT_EQ(consumer_view(pool_, "nobody", now_).value(), std::nullopt);
}

TEST_F(SnapshotTest, AssistantsMatchDetectedClientsByIdOrDisplayName) {
  // The name matches as a whole and without regard to case, with or without the "mcp:" prefix.
  // "mcp:Cursor Pro" contains the display name but is longer, so it gets no client.
  const std::map<std::string, bool> names{
      {"mcp:cursor", true}, {"mcp:CURSOR", true}, {"Cursor", true}, {"mcp:Cursor Pro", false}};
  int i = 0;
  // The consumers are switched off, which does not stop the match: the client's configuration is
  // shown either way.
  for (const auto& [name, matches] : names) consumer("a" + std::to_string(i++), "assistant", name, false);
  SnapshotInputs inputs;
  // A second detected client, listed first, makes sure that the right one is attached and not
  // simply the first. The token path in the expected JSON belongs to cursor.
  inputs.detected = {{"claude-code", "Claude Code", true, true, std::nullopt, false},
                     {"cursor", "Cursor", true, true, "/tokens/cursor", true}};
  auto s = build(inputs);
  EXPECT_ANSWER_MATCHES_SCHEMA("get_integrations_snapshot", to_json(s));
  for (const auto& c : s.consumers) {
    EXPECT_EQ(c.client_config.has_value(), names.at(c.name)) << c.name;
    if (c.client_config) {
      EXPECT_EQ(util::to_compact(to_json(*c.client_config)),
                R"({"entryPresent":true,"tokenFile":"/tokens/cursor","configPath":null,"supported":true})");
    }
  }
}

TEST_F(SnapshotTest, DestinationsApprovalsPairingWindowAndHistory) {
  consumer("hook", "key", "hooks", true, std::nullopt, "2025-01-01T08:10:00+00:00");
  token("t-h", "hook", {});
  // The stored word "allowed" is shown as "approved", while "pending" keeps its name and also
  // produces an entry among the approvals.
  consent("hook", "https://example.com:443", "allowed");
  consent("hook", "http://10.0.0.2:8080", "pending", "2025-01-01T09:10:00+00:00");
  subscription("s1", "t-h", "https://EXAMPLE.com/a?x=1", "job.completed,recording.started");
  subscription("s2", "t-h", "https://example.com:443/b", "job.completed");
  consumer("quiet", "key", "approved only");
  token("t-q", "quiet", {});
  consent("quiet", "https://q.example:443", "allowed");

  pairing_deadline(now_ + std::chrono::seconds(60));
  // A request lasts 300 seconds: this one expires at 10:05:00.500, while the next, 301 seconds
  // old, is already left out. Its scopes keep their stored order, lose the blank and drop "bogus".
  pairing_request("fresh", "2025-01-01T10:00:00.5+00:00", "write, read,bogus");
  pairing_request("stale", util::rfc3339(now_ - std::chrono::seconds(301)));
  // Two of the five events can be read as a door and a direction. "mcp" is not a known door,
  // "open" is not one of the two directions and "lanopened" has no hyphen, so those three are left
  // out of the history.
  for (const auto& [id, event, actor] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"e1", "lan-opened", "user"}, {"e2", "webhooks-closed", "consumer"}, {"e3", "mcp-opened", "you"},
           {"e4", "lan-open", "you"}, {"e5", "lanopened", "you"}}) {
    exec("INSERT INTO gateway_door_events (id, timestamp, consumer_id, actor, event, cause) VALUES (?, ?, NULL, ?, ?, NULL)",
         {id, "2025-01-01T09:0" + id.substr(1) + ":00+00:00", actor, event});
  }

  auto s = build();
  EXPECT_ANSWER_MATCHES_SCHEMA("get_integrations_snapshot", to_json(s));
  const auto& hook = find(s, "hook");
  // The events of both subscriptions are merged, so job.completed appears once.
  EXPECT_EQ(hook.event_subscriptions, (std::vector<std::string>{"job.completed", "recording.started"}));
  ASSERT_EQ(hook.destinations.size(), 2u);
  EXPECT_EQ(util::to_compact(to_json(hook.destinations[0])),
            R"({"host":"http://10.0.0.2:8080","state":"pending","decidedAt":"2025-01-01T09:10:00+00:00","subscriptions":0})");
  EXPECT_EQ(util::to_compact(to_json(hook.destinations[1])),
            R"({"host":"https://example.com:443","state":"approved","decidedAt":"2025-01-01T08:50:00+00:00","subscriptions":2})");
  std::vector<std::string> webhook_holders;
  for (const auto& h : s.doors.webhooks.holders) webhook_holders.push_back(h.id);
  // An approved destination is enough to hold the webhook door; "quiet" has no subscription at
  // all.
  EXPECT_EQ(webhook_holders, (std::vector<std::string>{"hook", "quiet"}));

  ASSERT_TRUE(s.doors.lan.pairing_window);
  EXPECT_EQ(s.doors.lan.pairing_window->expires_at, util::rfc3339(now_ + std::chrono::seconds(60)));
  ASSERT_EQ(s.approvals.size(), 2u);
  EXPECT_EQ(util::to_compact(to_json(s.approvals[0])),
            R"({"id":"fresh","kind":"device","consumerId":null,"who":"phone fresh","what":"phone fresh",)"
            R"("requestedScopes":["write","read"],"peerIp":"192.168.1.7","createdAt":"2025-01-01T10:00:00.5+00:00",)"
            R"("expiresAt":"2025-01-01T10:05:00.500+00:00"})");
  // A webhook approval has no row id of its own to show: its id joins the consumer and the
  // destination. Unlike a device request it has no expiry.
  EXPECT_EQ(util::to_compact(to_json(s.approvals[1])),
            R"({"id":"hook:http://10.0.0.2:8080","kind":"webhook","consumerId":"hook","who":"hooks",)"
            R"("what":"http://10.0.0.2:8080","requestedScopes":[],"peerIp":null,"createdAt":"2025-01-01T09:10:00+00:00",)"
            R"("expiresAt":null})");

  // The history is newest first, so the event from 09:02 comes before the one from 09:01. The
  // stored actor "user" is shown as "you".
  ASSERT_EQ(s.history.size(), 2u);
  EXPECT_EQ(util::to_compact(to_json(s.history[0])),
            R"({"at":"2025-01-01T09:02:00+00:00","door":"webhooks","opened":false,"actor":"consumer","consumerId":null,"text":"webhooks-closed"})");
  EXPECT_EQ(s.history[1].door, "lan");
  EXPECT_TRUE(s.history[1].opened);
  EXPECT_EQ(s.history[1].actor, "you");

  // A deadline equal to now closes the window.
  pairing_deadline(now_);
  auto closed = build();
  EXPECT_FALSE(closed.doors.lan.pairing_window.has_value());
  // The device request is still young enough, but it is listed only while the pairing window is
  // open. The webhook approval does not depend on the window and remains.
  EXPECT_EQ(closed.approvals.size(), 1u);
}

// The loss of this one table must not cost the whole snapshot, unlike a closed pool, which fails
// the build. The consumer is still listed, with no events, and the log names the token concerned.
// The two log checks leave out the database's own words between the brackets.
TEST_F(SnapshotTest, AFailedSubscriptionReadReportsNoneAndIsLogged) {
  consumer("k", "key", "key");
  token("t-k", "k", {});
  exec("DROP TABLE webhook_subscriptions");
  util::testing::LogCapture logs;
  auto s = build();
  ASSERT_EQ(s.consumers.size(), 1u);
  EXPECT_TRUE(s.consumers[0].event_subscriptions.empty());
  EXPECT_EQ(logs.count_from("app_lib::gateway::snapshot", "gateway snapshot: subscription read for t-k failed ("), 1u);
  EXPECT_EQ(logs.count_containing("); reporting none"), 1u);
}

// The two commands through the dispatcher, before and after the database state exists.
class SnapshotCommandTest : public testing::IntegrationsDbTest {
 protected:
  // Builds the shell without a database state, so a test can see what the commands answer before
  // open_database() is called. The handler dispatches over the table of gateway commands, as a
  // call by name would.
  void SetUp() override {
    IntegrationsDbTest::SetUp();
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : gateway_commands()) ASSERT_TRUE(table->add(std::move(entry)));
    shell::ShellHooks hooks;
    hooks.app_data_dir = [dir = home_.app_data()] { return util::Result<std::filesystem::path>(dir); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
  }
  void TearDown() override {
    // The shell shares ownership of the database state, so it goes first and the pool is closed
    // after that. state_ is null in a test that never opened the database.
    shell_.reset();
    if (state_) state_->database_manager.pool().close();
    IntegrationsDbTest::TearDown();
  }
  // Both schemas are put in place before the state is handed to the shell, so a command that finds
  // the database also finds its tables. This database is separate from the fixture's pool_: rows
  // meant for the commands have to go in through state_.
  void open_database() {
    auto manager = database::DatabaseManager::open((home_.path() / "corvane_meetings.sqlite").string(),
                                                   (home_.path() / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
    ASSERT_TRUE(ensure_gateway_schema(state_->database_manager.pool()));
    ASSERT_TRUE(pairing_store::ensure_pairing_claim_schema(state_->database_manager.pool()));
    shell_->state().manage(state_);
  }

  // The isolated home keeps the commands from reading the settings of the person running the
  // tests.
  util::testing::TempDir home_{"cz-snapshot-home", util::testing::TempDir::Home::Isolate};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
};

TEST_F(SnapshotCommandTest, AnswersTheErrorThenTheSnapshotAndTheDefaultSettings) {
  auto early = shell_->invoke("get_integrations_snapshot");
  ASSERT_FALSE(early);
  // The error is marked as retryable because the same call succeeds once the database is open, as
  // shown further down.
  EXPECT_EQ(early.error().dump(), R"({"code":"db","message":"the app database is not available yet","retryable":true})");

  // The settings command needs no database: it answers with the defaults while the snapshot
  // command still fails.
  auto config = shell_->invoke("get_gateway_config");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->dump(),
            R"({"lan_enabled":false,"port":8420,"tls_port":8421,"remote_recording_prearmed":false,"enabled":false,)"
            R"("webhooks_enabled":false,"deeplink_enabled":false,"lan_off":false,"webhooks_off":false,)"
            R"("webhook_local_allowlist":[]})");

  open_database();
  auto answer = shell_->invoke("get_integrations_snapshot");
  ASSERT_TRUE(answer) << answer.error();
  // Other tests of this process may have published a runtime, whose generation the snapshot reports.
  auto expected = util::OrderedJson::parse(IDLE_SNAPSHOT);
  expected["generation"] = live_runtime_generation().value_or(0);
  EXPECT_EQ(answer->dump(), expected.dump());
  EXPECT_ANSWER_MATCHES_SCHEMA("get_integrations_snapshot", *answer);
}

TEST_F(SnapshotCommandTest, DetectionRunsOnlyWhileAnUnrevokedAssistantExists) {
  open_database();
  // The counter is shared with the detection function, which the shell keeps and may run on
  // another thread; hence a shared pointer to an atomic.
  auto calls = std::make_shared<std::atomic<int>>(0);
  shell_->state().manage(std::make_shared<ClientDetection>(ClientDetection{
      [calls](shell::Shell&) -> shell::Task<std::vector<DetectedClient>> {
        ++*calls;
        co_return std::vector<DetectedClient>{{"cursor", "Cursor", true, true, std::nullopt, true}};
      }}));
  const auto& pool = state_->database_manager.pool();
  // Enabled but revoked, so it is the revocation that keeps detection from running.
  ASSERT_TRUE(pool.execute("INSERT INTO gateway_consumers (id, kind, name, created_at, revoked_at, enabled) VALUES "
                           "('gone', 'assistant', 'mcp:cursor', '2025-01-01T08:00:00+00:00', "
                           "'2025-01-01T09:00:00+00:00', 1)"));
  ASSERT_TRUE(shell_->invoke("get_integrations_snapshot"));
  EXPECT_EQ(calls->load(), 0);

  ASSERT_TRUE(pool.execute("INSERT INTO gateway_consumers (id, kind, name, created_at, enabled) VALUES "
                           "('live', 'assistant', 'mcp:cursor', '2025-01-01T08:30:00+00:00', 1)"));
  auto answer = shell_->invoke("get_integrations_snapshot");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(calls->load(), 1);
  // The live assistant is first in the list because it was created at 08:30, after the revoked one
  // at 08:00.
  EXPECT_EQ((*answer)["consumers"][0]["clientConfig"]["entryPresent"], true);
  EXPECT_ANSWER_MATCHES_SCHEMA("get_integrations_snapshot", *answer);
}

}  // namespace
}  // namespace corvane::gateway::snapshot
