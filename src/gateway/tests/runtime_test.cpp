/*
 * Checks how a gateway runtime is started, published, replaced and disabled, and how the
 * process-wide switches beside it are set. These tests work on shared globals: the runtime slot,
 * the generation counter, the enabled, webhook and listener flags, the config generation, the last
 * bind failure and the import tracker. The fixture puts those back before and after each test,
 * which is why literal generations such as 1 and 2 can be expected. Runtimes made by the fixture
 * report into one log that the test also holds, so it stays readable after a record is moved or
 * dropped.
 */
#include "gateway/lifecycle/runtime.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "gateway/integrations/switches.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway {
namespace {

using util::testing::LogCapture;

// A sink that records what a runtime reports.
struct RecordingSink final : RuntimeSink {
  // Shared with the test because the runtime owns its sink through a unique_ptr and may destroy it
  // before the expectations run. Both lists keep call order.
  struct Log {
    std::vector<ListenerId> unlistened;
    std::vector<ApiStateSnapshot> emitted;
  };
  explicit RecordingSink(std::shared_ptr<Log> log) : log(std::move(log)) {}
  void emit_api_state(const ApiStateSnapshot& s) override { log->emitted.push_back(s); }
  void unlisten(ListenerId id) override { log->unlistened.push_back(id); }
  std::shared_ptr<Log> log;
};

class GatewayRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    with_gateway_runtime([](RuntimeSlot& slot) { slot.reset(); });
    // The next start hands out this number, so the first start in a test yields 1.
    NEXT_GENERATION = 1;
    GATEWAY_ENABLED = false;
    WEBHOOKS_LIVE = false;
    LISTENERS_BOUND = false;
    CONFIG_GENERATION = 0;
    clear_bind_failure();
    set_live_import_lifecycle({});
  }
  // Each call makes a new sink over the same log, so reports from several runtimes land in one
  // list.
  GatewayRuntime runtime() { return GatewayRuntime(std::make_unique<RecordingSink>(log_)); }
  std::shared_ptr<RecordingSink::Log> log_ = std::make_shared<RecordingSink::Log>();
};

TEST_F(GatewayRuntimeTest, BeforeAnyStartNothingIsLive) {
  EXPECT_EQ(live_runtime_generation(), std::nullopt);
  EXPECT_TRUE(webhook_local_allowlist()->empty());
  EXPECT_EQ(last_bind_failure(), std::nullopt);
  EXPECT_EQ(live_import_count(), 0u);
}

TEST_F(GatewayRuntimeTest, GenerationsCountFromOneAndASupersededRecordIsRefused) {
  auto first = runtime();
  auto second = runtime();
  // 0 means not yet started; the number is taken by start(), not on construction.
  EXPECT_EQ(first.generation(), 0u);
  EXPECT_EQ(first.start(), 1u);
  EXPECT_FALSE(first.start().has_value());  // already running: nothing changes
  EXPECT_EQ(first.generation(), 1u);
  EXPECT_EQ(second.start(), 2u);
  EXPECT_TRUE(set_gateway_runtime(std::move(second)));
  LogCapture logs;
  first.add_listeners({7, 8});  // its event bridge: it must not go on feeding a second webhook sender
  // Generation 1 is below the live 2, so publishing returns false. Listeners 7 and 8 are released
  // by the end of this call, without disable() being called.
  EXPECT_FALSE(set_gateway_runtime(std::move(first)));
  EXPECT_EQ(logs.count_containing("gateway: refusing to publish a superseded runtime (generation 1 over the live 2)"),
            1u);
  EXPECT_EQ(log_->unlistened, (std::vector<ListenerId>{7, 8}));
  EXPECT_EQ(live_runtime_generation(), 2u);
  // A later generation replaces the held record (which is dropped without an emission).
  auto third = runtime();
  ASSERT_EQ(third.start(), 3u);
  EXPECT_TRUE(set_gateway_runtime(std::move(third)));
  EXPECT_EQ(live_runtime_generation(), 3u);
  // Covers all three records: neither the refusal of the first nor the replacement of the second
  // reports a state.
  EXPECT_TRUE(log_->emitted.empty());
}

TEST_F(GatewayRuntimeTest, DisableUnlistensInOrderOnceAndEmitsEveryTime) {
  auto record = runtime();
  ASSERT_TRUE(record.start());
  // The ids are out of numeric order, so the expected 7, 3, 9 proves the order of adding and not a
  // sort.
  record.add_listeners({7, 3, 9});
  record.disable(false);
  EXPECT_EQ(log_->unlistened, (std::vector<ListenerId>{7, 3, 9}));
  ASSERT_EQ(log_->emitted.size(), 1u);
  EXPECT_EQ(to_json(log_->emitted[0]).dump(), R"({"effective_enabled":false,"persist_failed":false})");
  EXPECT_FALSE(record.running());
  // Disabling stops the record but keeps its number; only a new start changes it.
  EXPECT_EQ(record.generation(), 1u);
  // The first disable used up the listener list, so the count stays at 3, while the state goes out
  // again with the new persist_failed value.
  record.disable(true);
  EXPECT_EQ(log_->unlistened.size(), 3u);
  ASSERT_EQ(log_->emitted.size(), 2u);
  EXPECT_TRUE(log_->emitted[1].persist_failed);
  // Stopped, it may start again under a new generation.
  EXPECT_EQ(record.start(), 2u);
}

TEST_F(GatewayRuntimeTest, TheApplicationSinkUnlistensTheShellsListenersAndBroadcasts) {
  util::testing::TempDir tmp("cz-gateway-sink");
  shell::ShellHooks hooks;
  // The hook refers to tmp, which is declared before the shell and therefore outlives it.
  hooks.app_data_dir = [&]() -> util::Result<std::filesystem::path> { return tmp.path(); };
  auto shell = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(shell) << shell.error();
  int heard = 0;
  std::vector<ListenerId> ids;
  for (int i = 0; i < 3; ++i) ids.push_back((*shell)->listeners().listen("job-created", [&](auto&) { ++heard; }));
  GatewayRuntime record(std::make_unique<AppRuntimeSink>(**shell));
  ASSERT_TRUE(record.start());
  record.add_listeners(ids);
  // Disabling runs inside the slot callback, so the sink must be able to unlisten and emit from
  // there.
  with_gateway_runtime([&](RuntimeSlot&) { record.disable(false); });
  EXPECT_EQ((*shell)->listeners().count("job-created"), 0u);
  auto events = (*shell)->events();
  // Must stop the test here, since back() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "integrations-api-state");
  EXPECT_EQ(events.back().payload.dump(), R"({"effective_enabled":false,"persist_failed":false})");
}

TEST_F(GatewayRuntimeTest, PublishingTheSwitchesYieldsToASettingsChangeMadeWhileReading) {
  GatewayConfig on;
  on.enabled = true;
  EXPECT_TRUE(publish_gateway_enabled([&] { return on; }));
  // A Settings command switches the API off while the file is being read: its value wins and is answered.
  EXPECT_FALSE(publish_gateway_enabled([&] {
    // A change of this counter during the read marks the config just read as stale, so its enabled
    // = true is dropped and the current false is returned.
    CONFIG_GENERATION += 1;
    GATEWAY_ENABLED = false;
    return on;
  }));
  EXPECT_FALSE(GATEWAY_ENABLED.load());
  // Webhooks go live only with both switches on, under the same guard.
  publish_webhooks_live([&] { return on; });
  EXPECT_FALSE(WEBHOOKS_LIVE.load());
  on.webhooks_enabled = true;
  publish_webhooks_live([&] { return on; });
  EXPECT_TRUE(WEBHOOKS_LIVE.load());
  // The default config would switch webhooks off; they stay live because the counter moved during
  // the read.
  publish_webhooks_live([&] {
    CONFIG_GENERATION += 1;
    return GatewayConfig{};
  });
  EXPECT_TRUE(WEBHOOKS_LIVE.load());
  // The allowlist has no guard; a reader keeps the snapshot it took.
  on.webhook_local_allowlist = {"127.0.0.1:9000"};
  publish_webhook_local_allowlist([&] { return on; });
  auto held = webhook_local_allowlist();
  // Puts a new list in place instead of editing the old one, so held still has one entry while a
  // fresh read has two.
  set_webhook_local_allowlist({"a:1", "b:2"});
  EXPECT_EQ(*held, std::vector<std::string>{"127.0.0.1:9000"});
  EXPECT_EQ(webhook_local_allowlist()->size(), 2u);
}

TEST_F(GatewayRuntimeTest, BindErrorsAndTheNudgeWithTheEffectiveState) {
  auto in_use = map_bind_err(std::error_code(EADDRINUSE, std::generic_category()));
  EXPECT_EQ(in_use.code, ApiFailureCode::PortInUse);
  EXPECT_TRUE(in_use.retryable);
  EXPECT_EQ(in_use.message, "Address already in use");
  // This code has the system category and the one above the generic category; both are mapped.
  // Permission denied falls to Other and is not worth a retry.
  auto denied = map_bind_err(std::error_code(EACCES, std::system_category()));
  EXPECT_EQ(denied.code, ApiFailureCode::Other);
  EXPECT_FALSE(denied.retryable);
  EXPECT_EQ(to_json(denied).dump(), R"({"code":"other","message":"Permission denied","retryable":false})");

  struct Emitter final : shell::EventEmitter {
    util::Status emit(std::string_view event, const util::OrderedJson& payload) override {
      seen.push_back(std::string(event) + " " + payload.dump());
      return util::ok();
    }
    util::Status emit_to(std::string_view, std::string_view, const util::OrderedJson&) override { return util::ok(); }
    std::vector<std::string> seen;
  } emitter;
  GATEWAY_ENABLED = true;  // on, but no listener bound: not effectively on
  record_bind_failure_and_nudge(emitter, in_use);
  // With the switch on and a listener bound the nudge says true, even though the same call records
  // a failure: the state follows the two flags, not the failure.
  LISTENERS_BOUND = true;
  record_bind_failure_and_nudge(emitter, denied);
  EXPECT_EQ(emitter.seen, (std::vector<std::string>{
                              R"(integrations-api-state {"effective_enabled":false,"persist_failed":false})",
                              R"(integrations-api-state {"effective_enabled":true,"persist_failed":false})"}));
  // One failure is kept at a time, so denied has replaced in_use.
  EXPECT_EQ(last_bind_failure(), denied);
  clear_bind_failure();
  EXPECT_EQ(last_bind_failure(), std::nullopt);
}

TEST_F(GatewayRuntimeTest, TheImportCountFollowsTheTrackerWithoutKeepingItAlive) {
  struct Tracker final : LiveImportTracker {
    std::uint32_t live_import_count() override { return 2; }
  };
  auto tracker = std::make_shared<Tracker>();
  set_live_import_lifecycle(tracker);
  EXPECT_EQ(live_import_count(), 2u);
  // Drops the last owner. The count falls from 2 to 0, where a registry holding its own share
  // would still answer 2.
  tracker.reset();
  EXPECT_EQ(live_import_count(), 0u);
}

}  // namespace
}  // namespace corvane::gateway
