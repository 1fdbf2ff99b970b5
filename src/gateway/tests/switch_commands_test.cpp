// The engine and door commands through the dispatcher on a headless shell, with a scripted start routine in place
// of the gateway's (it counts its starts and binds, or hangs until released) and a clock that runs fast for the
// engine's waits; the last tests start the real gateway on loopback ports.
#include "gateway/integrations/switch_commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "database/app_state.h"
#include "database/database_manager.h"
#include "gateway/commands.h"
#include "gateway/integrations/doors.h"
#include "gateway/lifecycle/runtime.h"
#include "gateway/lifecycle/runtime_commands.h"
#include "gateway/tests/gateway_test_support.h"
#include "gateway/tests/integrations_test_support.h"
#include "gateway/tests/listener_test_support.h"
#include "gateway/tests/sent_events.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/answer_schema.h"
#include "util/testing/file_size_limit.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway {
namespace {

using testing::eventually;
using testing::QuietSink;
using util::OrderedJson;

// Reports one import as permanently in progress, which is what makes the LAN switch refuse to
// restart a serving gateway.
struct FakeImports final : LiveImportTracker {
  std::uint32_t live_import_count() override { return 1; }
};

// Runs commands by name through the same dispatcher the app uses, on a headless shell. The
// engine's switches, the start claim and the config generation are process-wide, so a test that
// left one set would change the next; SetUp and TearDown put them back. The database and the start
// routine are added by the tests themselves, because some need the engine without them.
class EngineCommandsTest : public ::testing::Test {
 protected:
  enum class Routine { Bind, Hang };

  void SetUp() override {
    testing::reset_integrations_state();
    // A claim left behind would make later starts be skipped as already running.
    START_IN_FLIGHT.store(false);
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : gateway_commands()) ASSERT_TRUE(table->add(std::move(entry)));
    shell::ShellHooks hooks;
    // The app data goes to the temporary home, away from a real installation.
    hooks.app_data_dir = [dir = home_.app_data()] { return util::Result<std::filesystem::path>(dir); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
  }
  void TearDown() override {
    // A hanging start has to be let go first, otherwise the wait below for the engine's tasks
    // would run out.
    release_->store(true);
    GATEWAY_ENABLED.store(false);
    if (scripted_) LISTENERS_BOUND.store(false);  // the scripted routine's listener never ends by itself
    // The scripted start uses this fixture and the tasks use the shell, so they must have ended
    // before either goes away.
    EXPECT_TRUE(eventually([] { return engine_tasks_running() == 0 && !LISTENERS_BOUND.load(); },
                           std::chrono::seconds(30)));
    // Replaces whatever runtime the test left installed with a fresh one that has been started and
    // disabled again, so the next test does not inherit a live generation.
    GatewayRuntime quiet(std::make_unique<QuietSink>());
    (void)quiet.start();
    quiet.disable(false);
    set_gateway_runtime(std::move(quiet));
    set_live_import_lifecycle({});
    // Events sent during the test are checked against their schemas while the shell still holds
    // them. The shell is missing if SetUp failed before building it.
    if (shell_) {
      EXPECT_EVENTS_MATCH_SCHEMAS(shell_->events());
    }
    // The shell goes before the pool is closed, so that its commands cannot meet a closed
    // database. `state_` keeps the pool alive in between.
    shell_.reset();
    if (state_) state_->database_manager.pool().close();
    START_IN_FLIGHT.store(false);
    testing::reset_integrations_state();
  }

  // Kept out of SetUp so that a test can first see the answer given while no database is managed.
  // The two gateway schemas are created on top of the database before the commands can reach it.
  void open_database() {
    auto manager = database::DatabaseManager::open((home_.path() / "meetings.sqlite").string(),
                                                   (home_.path() / "legacy.sqlite").string());
    ASSERT_TRUE(manager) << manager.error().text();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
    ASSERT_TRUE(ensure_gateway_schema(state_->database_manager.pool()));
    ASSERT_TRUE(pairing_store::ensure_pairing_claim_schema(state_->database_manager.pool()));
    shell_->state().manage(state_);
  }
  // The scripted start: counts, then binds (both switches on) and returns, or hangs until released.
  void script(Routine routine, bool fast_clock = false) {
    scripted_ = true;
    auto control = std::make_shared<EngineControl>();
    control->start = [this, routine](shell::Shell&) -> shell::Task<void> {
      starts_->fetch_add(1);
      if (routine == Routine::Bind) {
        GATEWAY_ENABLED.store(true);
        LISTENERS_BOUND.store(true);
        co_return;
      }
      while (!release_->load()) co_await shell::sleep_for(std::chrono::milliseconds(10));
    };
    if (fast_clock) {
      // Each reading is one second later than the one before: 0, 1, 2 and so on. A 30 s limit is
      // therefore passed after about thirty readings, without waiting for real. The counter is
      // shared so that copies of the function continue the same time.
      control->monotonic = [ticks = std::make_shared<std::atomic<int>>(0)] {
        return std::chrono::steady_clock::time_point{} + std::chrono::seconds(ticks->fetch_add(1));
      };
    }
    ASSERT_TRUE(shell_->state().manage(control));
  }
  void write_config(const GatewayConfig& config) { ASSERT_TRUE(write_gateway_config(config)); }
  shell::InvokeOutcome invoke(const std::string& name, OrderedJson args = OrderedJson::object()) {
    return shell_->invoke(name, std::move(args));
  }
  // Returns the whole error as JSON text, so that code, message and retryable flag are compared
  // together. An unexpected success fails the test and gives an empty text.
  static std::string error_text(const shell::InvokeOutcome& outcome) {
    EXPECT_FALSE(outcome);
    return outcome ? "" : outcome.error().dump();
  }
  // Checks the answer against its schema on the way, so tests that read a snapshot cover its shape
  // as well.
  OrderedJson snapshot() {
    auto s = invoke("get_integrations_snapshot");
    EXPECT_TRUE(s) << s.error();
    if (s) {
      EXPECT_ANSWER_MATCHES_SCHEMA("get_integrations_snapshot", *s);
    }
    return s ? *s : OrderedJson();
  }

  // Isolating the home matters because the config is read and written without a path. Declared
  // first, the directory is destroyed last, after the shell and the database that use it.
  util::testing::TempDir home_{"cz-engine-commands", util::testing::TempDir::Home::Isolate};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
  std::shared_ptr<std::atomic<int>> starts_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> release_ = std::make_shared<std::atomic<bool>>(false);
  // Tells TearDown whether it may clear LISTENERS_BOUND itself. With the real gateway it stays
  // false, since there the listener has to end by itself.
  bool scripted_ = false;
};

TEST_F(EngineCommandsTest, ARestartIsRefusedWithoutStateWithTheApiOffAndDuringAStart) {
  script(Routine::Bind);
  // The refusals are taken one at a time: first no database, then the API off in the config, then
  // a start already holding the claim. Each step removes the reason for the previous refusal.
  EXPECT_EQ(error_text(invoke("restart_integrations_engine")),
            R"({"code":"db","message":"the app database is not available yet","retryable":true})");
  open_database();
  const auto generation = CONFIG_GENERATION.load();
  EXPECT_EQ(error_text(invoke("restart_integrations_engine")),
            R"({"code":"api_off","message":"Automation API is off. Turn it on to continue?","retryable":false})");
  write_config(GatewayConfig{.enabled = true});
  // The test holds the claim in place of a running start. The restart must be refused before it
  // stops anything, which the unchanged generation and the switch still being on show.
  ASSERT_TRUE(claim_start());
  GATEWAY_ENABLED.store(true);
  EXPECT_EQ(error_text(invoke("restart_integrations_engine")),
            R"({"code":"internal","message":"The engine is already starting. Give it a moment.","retryable":true})");
  EXPECT_EQ(CONFIG_GENERATION.load(), generation);  // nothing was stopped
  EXPECT_TRUE(GATEWAY_ENABLED.load());
  EXPECT_EQ(starts_->load(), 0);
  release_start_claim();

  auto restarted = invoke("restart_integrations_engine");
  ASSERT_TRUE(restarted) << restarted.error();
  // One restart raises the generation by exactly one. The start runs after the command has
  // answered, so its count and the release of the claim are polled.
  EXPECT_EQ(CONFIG_GENERATION.load(), generation + 1);
  EXPECT_TRUE(restarted->contains("persistFailed"));
  EXPECT_TRUE(eventually([&] { return starts_->load() == 1 && !START_IN_FLIGHT.load(); }));
}

TEST_F(EngineCommandsTest, AListenerThatKeepsItsPortFailsTheRestartAndIsRecorded) {
  script(Routine::Bind, true);
  open_database();
  write_config(GatewayConfig{.enabled = true});
  // Nothing clears this flag, so the restart waits for the port until the fast clock has used up
  // its limit.
  LISTENERS_BOUND.store(true);  // a listener still draining
  EXPECT_EQ(error_text(invoke("restart_integrations_engine")),
            R"({"code":"port_in_use","message":"Couldn't start: the previous listener is still releasing its port. )"
            R"(Try again in a moment.","retryable":false})");
  // The failed restart must give its claim back, or later starts would be blocked. The start
  // routine is not reached at all.
  EXPECT_FALSE(START_IN_FLIGHT.load());
  EXPECT_EQ(starts_->load(), 0);
  // The failure outlives the command's answer: the snapshot shows it with a prefix of its own and
  // its own retryable flag.
  EXPECT_EQ(snapshot()["api"]["failure"].dump(),
            R"({"code":"port_in_use","message":"the gateway could not restart: Couldn't start: the previous listener )"
            R"(is still releasing its port. Try again in a moment.","retryable":true})");
  LISTENERS_BOUND.store(false);
}

TEST_F(EngineCommandsTest, StoppingWithNothingRunningEndsAtOnceWithTheSwitchesOff) {
  GATEWAY_ENABLED.store(true);
  WEBHOOKS_LIVE.store(true);
  const auto generation = CONFIG_GENERATION.load();
  // With no listener bound there is nothing to wait for, yet the generation still moves on and
  // both switches go off.
  auto stopped = testing::run_task(shell_->runtime(), [&] { return stop_serving(*shell_); });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(CONFIG_GENERATION.load(), generation + 1);
  EXPECT_FALSE(GATEWAY_ENABLED.load());
  EXPECT_FALSE(WEBHOOKS_LIVE.load());
}

TEST_F(EngineCommandsTest, TheLaunchStartHonoursTheClaimAndTheWatcherGivesItUpAfter30s) {
  script(Routine::Hang, true);
  util::testing::LogCapture logs;
  ASSERT_TRUE(claim_start());
  // The claim is already held, so the launch only logs and starts nothing. The message is counted
  // straight after the call, which means it is written before the call returns.
  spawn_boot_start(*shell_, {});
  EXPECT_EQ(logs.count_from("app_lib::gateway::runtime_commands",
                            "gateway: a start was already in flight at launch; not starting a second"),
            1u);
  release_start_claim();

  // This start gets the claim and then hangs. The watcher, on the fast clock, passes 30 s and
  // frees the claim while the routine is still running; TearDown releases it later. The count of 1
  // also confirms that the first attempt started nothing.
  spawn_boot_start(*shell_, {});
  EXPECT_TRUE(eventually([&] { return starts_->load() == 1 && !START_IN_FLIGHT.load(); }));
  EXPECT_EQ(logs.count_from("app_lib::gateway::runtime_commands",
                            "gateway: a start neither bound nor returned within 30s; releasing the start claim"),
            1u);
  // Taking the claim proves that it is free again. It is handed back at once.
  EXPECT_TRUE(claim_start());  // a later start can claim again
  release_start_claim();
}

TEST_F(EngineCommandsTest, TheApiSwitchStartsOnceOffersAnUndoAndTheUndoRestores) {
  script(Routine::Bind);
  open_database();
  write_config(GatewayConfig{.webhooks_off = true});
  auto on = invoke("set_api_enabled", {{"enabled", true}});
  ASSERT_TRUE(on) << on.error();
  const auto undo = (*on)["api"]["undo"];
  ASSERT_TRUE(undo.is_object()) << on->dump();
  // The offer to undo is short: it may expire at most 8 s from now.
  EXPECT_EQ(util::parse_rfc3339(undo["expiresAt"].get<std::string>()).value() - util::now_utc() <=
                std::chrono::seconds(8),
            true);
  EXPECT_TRUE(eventually([&] { return starts_->load() == 1 && !START_IN_FLIGHT.load(); }));
  EXPECT_TRUE(read_gateway_config().enabled);

  // Undoing the switch-on switches the API off and tears the (scripted) listener down.
  LISTENERS_BOUND.store(false);
  auto undone = invoke("undo_integrations_change", {{"undoToken", undo["token"]}});
  ASSERT_TRUE(undone) << undone.error();
  EXPECT_EQ(undone->begin().key(), "api");
  EXPECT_TRUE(undone->contains("doors"));
  EXPECT_FALSE(read_gateway_config().enabled);
  EXPECT_FALSE(GATEWAY_ENABLED.load());
  // An undo token works once; the second use is refused.
  EXPECT_EQ(error_text(invoke("undo_integrations_change", {{"undoToken", undo["token"]}})),
            R"({"code":"invalid_input","message":"There is nothing to undo any more.","retryable":false})");

  // Neither the API switch nor the undo announces the doors.
  EXPECT_TRUE(shell_->events_named(std::string(doors::DOORS_CHANGED_EVENT)).empty());

  // Off again and back: the values before the switch come back although a closer changed between.
  write_config(GatewayConfig{.enabled = true, .webhooks_off = true});
  auto off = invoke("set_api_enabled", {{"enabled", false}});
  ASSERT_TRUE(off) << off.error();
  // Both doors are moved away from their earlier values after the switch-off, so the undo has
  // something to overwrite: webhooks_off goes from true to false and lan_off from false to true.
  ASSERT_TRUE(invoke("set_door_off", {{"door", "webhooks"}, {"off", false}}));
  ASSERT_TRUE(invoke("set_door_off", {{"door", "lan"}, {"off", true}}));
  auto back = invoke("undo_integrations_change", {{"undoToken", (*off)["api"]["undo"]["token"]}});
  ASSERT_TRUE(back) << back.error();
  const auto restored = read_gateway_config();
  EXPECT_TRUE(restored.enabled);
  EXPECT_TRUE(restored.webhooks_off);
  EXPECT_FALSE(restored.lan_off);
  // The second start comes from the undo, which turned the API on again.
  EXPECT_TRUE(eventually([&] { return starts_->load() == 2 && !START_IN_FLIGHT.load(); }));

  // Switched on while a start holds the claim: saved, no second start.
  LISTENERS_BOUND.store(false);
  // The test holds the claim again, so the switch is saved while the count of starts stays at 2.
  ASSERT_TRUE(claim_start());
  ASSERT_TRUE(invoke("set_api_enabled", {{"enabled", true}}));
  EXPECT_TRUE(read_gateway_config().enabled);
  EXPECT_EQ(starts_->load(), 2);
  release_start_claim();
}

// The launch's start may read the switch as off just before a person turns it on; the start it then skipped
// (the claim was held) comes once the launch's start has ended, so the API does not stay "starting" for good.
TEST_F(EngineCommandsTest, TheApiSwitchedOnDuringTheLaunchStartIsStartedOnceThatStartEnds) {
  script(Routine::Hang);
  open_database();
  write_config(GatewayConfig{.webhooks_off = true});
  // The claim is taken by hand because spawn_engine_start runs under a claim its caller already
  // holds. The test does not release it; the end of the start does.
  ASSERT_TRUE(claim_start());
  spawn_engine_start(*shell_);  // the launch's start, still running, the switch read as off
  // The first start must really be running before the switch is turned on, otherwise the two would
  // not overlap.
  ASSERT_TRUE(eventually([&] { return starts_->load() == 1; }));
  ASSERT_TRUE(invoke("set_api_enabled", {{"enabled", true}}));
  EXPECT_EQ(starts_->load(), 1);  // no second start beside the first
  release_->store(true);          // the launch's start ends without serving
  // The follow-up start returns at once because `release_` is still set. Waiting for the tasks to
  // reach zero makes sure that no third start is on its way.
  EXPECT_TRUE(eventually([&] { return starts_->load() == 2 && !START_IN_FLIGHT.load() && engine_tasks_running() == 0; }));
  // The wish for another start is used up by the second one; left set, it would ask for yet
  // another.
  EXPECT_FALSE(START_WANTED.load());
}

TEST_F(EngineCommandsTest, AFailedSaveOfTheSwitchToOffStopsTheApiForThisRunOnly) {
  script(Routine::Bind);
  open_database();
  write_config(GatewayConfig{.enabled = true});
  GATEWAY_ENABLED.store(true);
  std::string answer;
  {
    // The config does not fit into 16 bytes, so saving it fails. The limit ends with the block,
    // before the file is read again.
    util::testing::FileSizeLimit limit(16);
    answer = error_text(invoke("set_api_enabled", {{"enabled", false}}));
  }
  EXPECT_EQ(answer, R"({"code":"persist_failed","message":"Off now, but the change could not be saved. Corvane will )"
                    R"(start the API again next launch.","retryable":true})");
  // Switching off takes effect at once even when it cannot be saved, so the running API and the
  // file disagree until the next launch. Nothing was saved, so no undo is offered either.
  EXPECT_FALSE(GATEWAY_ENABLED.load());
  EXPECT_TRUE(read_gateway_config().enabled);
  EXPECT_TRUE(snapshot()["api"]["undo"].is_null());
  {
    util::testing::FileSizeLimit limit(16);
    // Switching on works the other way round: if the save fails, nothing is opened.
    answer = error_text(invoke("set_webhooks_enabled", {{"enabled", true}}));
  }
  EXPECT_EQ(answer, R"({"code":"persist_failed","message":"The change could not be saved, so nothing changed.",)"
                    R"("retryable":true})");
  EXPECT_FALSE(read_gateway_config().webhooks_enabled);
}

TEST_F(EngineCommandsTest, TheLanSwitchKeepsAListenerWithALiveUpload) {
  script(Routine::Bind);
  open_database();
  auto tracker = std::make_shared<FakeImports>();
  set_live_import_lifecycle(tracker);
  GATEWAY_ENABLED.store(true);
  // Turning the LAN on needs a restart of the serving gateway, which would cut off the import that
  // the tracker reports.
  LISTENERS_BOUND.store(true);  // serving, LAN listener unbound
  EXPECT_EQ(error_text(invoke("set_lan_enabled", {{"enabled", true}})),
            R"({"code":"import_in_flight","message":"An import is still processing )" "\u2014" R"( finish or cancel it before )"
            R"(changing this setting.","retryable":false})");
  EXPECT_FALSE(read_gateway_config().lan_enabled);
  // Asking for the value already set needs no restart, so the import does not stand in the way.
  // The config is still written, and the file checked below comes from this command.
  auto same = invoke("set_lan_enabled", {{"enabled", false}});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(starts_->load(), 0);
  EXPECT_TRUE(std::filesystem::exists(home_.app_data() / "gateway_config.json"));

  // Not serving: saved, no restart.
  LISTENERS_BOUND.store(false);
  ASSERT_TRUE(invoke("set_lan_enabled", {{"enabled", true}}));
  EXPECT_TRUE(read_gateway_config().lan_enabled);
  EXPECT_EQ(starts_->load(), 0);
}

TEST_F(EngineCommandsTest, DoorCommandsAnnounceTheDoorsAndReplyTheSnapshotDoors) {
  script(Routine::Bind);
  open_database();
  // Has to exist before the first command, so that the event of the door reopening is caught.
  testing::SentEvents analytics;
  write_config(GatewayConfig{.enabled = true, .webhooks_off = true});
  auto reopened = invoke("set_door_off", {{"door", "webhooks"}, {"off", false}});
  ASSERT_TRUE(reopened) << reopened.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : reopened->items()) keys.push_back(key);
  // The order of the keys is part of what is checked, not only their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"loopback", "webhooks", "lan", "deeplinks"}));
  EXPECT_EQ((*reopened)["webhooks"]["manualOff"], false);
  EXPECT_EQ(shell_->events_named(std::string(doors::DOORS_CHANGED_EVENT)).size(), 1u);
  EXPECT_EQ(shell_->events_named(std::string(doors::AUTOMATION_DOOR_CHANGED_EVENT)).size(), 1u);
  // The analytics event is polled because it may arrive after the command's answer. Its properties
  // are texts, so the reopened door is reported as "true".
  EXPECT_TRUE(eventually([&] {
    for (const auto& sent : analytics.sent()) {
      if (sent.name == "automation_door_changed" &&
          sent.properties == finalize::EventProperties{{"door", "webhooks"}, {"open", "true"}}) {
        return true;
      }
    }
    return false;
  }));

  ASSERT_TRUE(invoke("set_webhooks_enabled", {{"enabled", true}}));
  // The live switch follows the saved one immediately, without a restart of the engine.
  EXPECT_TRUE(WEBHOOKS_LIVE.load());
  ASSERT_TRUE(invoke("set_deeplink_enabled", {{"enabled", true}}));
  EXPECT_TRUE(read_gateway_config().deeplink_enabled);
  // Targets are trimmed and lower-cased before they are stored: " LocalHost:8080 " becomes
  // "localhost:8080".
  auto targets = invoke("set_webhook_local_targets", {{"targets", {" LocalHost:8080 "}}});
  ASSERT_TRUE(targets) << targets.error();
  EXPECT_EQ((*targets)["webhooks"]["localTargets"].dump(), R"(["localhost:8080"])");
  EXPECT_EQ(error_text(invoke("set_webhook_local_targets", {{"targets", {"0.0.0.0:80"}}})),
            R"({"code":"target_never_allowed","message":"Link-local and metadata addresses can never be allowed.",)"
            R"("retryable":false})");
  // The refused list replaces nothing; the earlier target is still stored.
  EXPECT_EQ(read_gateway_config().webhook_local_allowlist, (std::vector<std::string>{"localhost:8080"}));
  // Four announcements for four accepted commands: the door reopened, webhooks on, deep links on
  // and the local targets. The refused target list announced nothing.
  EXPECT_EQ(shell_->events_named(std::string(doors::DOORS_CHANGED_EVENT)).size(), 4u);

  // An unknown door fails while the arguments are read, and the error names the accepted values.
  auto bad_door = invoke("set_door_off", {{"door", "mcp"}, {"off", true}});
  ASSERT_FALSE(bad_door);
  EXPECT_NE(bad_door.error().dump().find("unknown variant `mcp`, expected `lan` or `webhooks`"), std::string::npos);
}

// The real gateway, started by the commands on free loopback ports (the LAN listener on 127.0.0.1).
class RealEngineCommandsTest : public EngineCommandsTest {
 protected:
  // Installs its own engine control and does not call script(), so `scripted_` stays false and
  // TearDown waits for the real listener to end.
  void SetUp() override {
    EngineCommandsTest::SetUp();
    open_database();
    auto control = std::make_shared<EngineControl>();
    const auto dir = home_.path();
    // Options are built anew for each start, since start_gateway takes them over by move and a
    // restart needs a full set again. Token, imports and certificate stay in the temporary home,
    // and they are the same files after a restart.
    control->start = [dir](shell::Shell& app) {
      auto options = std::make_shared<StartOptions>();
      options->token_path = [dir] { return util::Result<std::filesystem::path>(dir / "gateway-token"); };
      options->imports_dir = [dir] { return util::Result<std::filesystem::path>(dir / "imports"); };
      options->ensure_cert = [dir] { return ensure_cert(dir / "cert.pem", dir / "key.pem"); };
      options->lan_host = "127.0.0.1";
      return start_gateway(app, std::move(*options));
    };
    ASSERT_TRUE(shell_->state().manage(control));
    // Ports are picked per test and written to the config before a command can start the gateway,
    // because the start reads them from there.
    config_.port = testing::free_port();
    config_.tls_port = testing::free_port();
    write_config(config_);
  }
  // The switch goes off first, then both listeners get time to close. The base class waits for the
  // main listener only, so the LAN one, whose generation is 0 while unbound, is awaited here.
  void TearDown() override {
    GATEWAY_ENABLED.store(false);
    EXPECT_TRUE(eventually([] { return !LISTENERS_BOUND.load() && LAN_BOUND_GENERATION.load() == 0; },
                           std::chrono::seconds(30)));
    EngineCommandsTest::TearDown();
  }
  // Makes a real request to the plain HTTP port, so it proves that the listener answers and not
  // just that a flag is set.
  bool health() { return static_cast<bool>(testing::Client(config_.port).get("/health")); }

  GatewayConfig config_;
};

TEST_F(RealEngineCommandsTest, TheApiSwitchBringsTheListenersUpAndDown) {
  auto on = invoke("set_api_enabled", {{"enabled", true}});
  ASSERT_TRUE(on) << on.error();
  // The command answers before the listener is up, so binding is polled. Switching off further
  // down is different: the flag is checked directly after the answer.
  ASSERT_TRUE(eventually([] { return LISTENERS_BOUND.load(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(health());
  EXPECT_TRUE((*on)["api"]["undo"].is_object());

  auto off = invoke("set_api_enabled", {{"enabled", false}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_FALSE(LISTENERS_BOUND.load());  // the teardown waited for the listener
  EXPECT_EQ((*off)["api"]["running"], false);
  // The port itself is tried as well, since the flag alone would not show that the socket is
  // closed.
  EXPECT_TRUE(testing::connect_refused(config_.port));
}

TEST_F(RealEngineCommandsTest, TheLanSwitchRestartsAServingGatewayWithItsHttpsListener) {
  ASSERT_TRUE(invoke("set_api_enabled", {{"enabled", true}}));
  // Waits for the claim as well as for the listener, so that the LAN switch meets a start that is
  // fully over.
  ASSERT_TRUE(eventually([] { return LISTENERS_BOUND.load() && !START_IN_FLIGHT.load(); }, std::chrono::seconds(30)));
  const auto generation = live_runtime_generation();
  auto lan = invoke("set_lan_enabled", {{"enabled", true}});
  ASSERT_TRUE(lan) << lan.error();
  ASSERT_TRUE(eventually([] { return LAN_BOUND_GENERATION.load() != 0; }, std::chrono::seconds(30)));
  // A changed generation shows that the gateway was restarted and that the LAN listener was not
  // just added to the running one.
  EXPECT_NE(live_runtime_generation(), generation);
  // -k accepts the gateway's own certificate, which no authority has signed. The body is thrown
  // away, so the output is the bare status code.
  auto curl = testing::run_program({"curl", "-sk", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                                    fmt::format("https://127.0.0.1:{}/health", config_.tls_port)});
  EXPECT_EQ(curl.stdout_data, "200") << curl.stderr_data;
  // The plain HTTP listener must be back on its old port after the restart, next to the HTTPS one.
  EXPECT_TRUE(health());
}

}  // namespace
}  // namespace corvane::gateway
