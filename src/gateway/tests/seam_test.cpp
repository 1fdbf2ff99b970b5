#include <gtest/gtest.h>

#include <cstdlib>

#include "gateway/lifecycle/deps.h"
#include "gateway/lifecycle/event_bus.h"
#include "gateway/tests/fake_seam.h"
#include "gateway/tests/gateway_test_support.h"
#include "jobs/tests/job_test_support.h"

namespace corvane::gateway {
namespace {

using jobs::JobKind;
using jobs::JobState;
using jobs::testing::FakeJob;

using testing::FakeRecordingControl;

class SeamTest : public jobs::testing::JobManagerTest {
 protected:
  void SetUp() override {
    JobManagerTest::SetUp();
    deps_ = std::make_shared<RealGatewayDeps>(*shell_, nullptr, std::make_shared<FakeRecordingControl>(),
                                              registry_gateway_jobs(*shell_));
  }
  void TearDown() override {
    deps_.reset();
    JobManagerTest::TearDown();
  }
  bool live_import(std::string meeting) {
    auto answer = jobs::testing::block_on(*shell_, [this, meeting] { return deps_->has_live_import_for_meeting(meeting); });
    EXPECT_TRUE(answer) << answer.error().message;
    return answer.value_or(false);
  }
  std::string enqueue_job(JobKind kind, std::string meeting) {
    auto job = std::make_shared<FakeJob>();
    job->kind_ = kind;
    job->meeting = meeting;
    return enqueue(job);
  }
  void set_state(const std::string& id, JobState state) {
    if (jobs::is_live(state)) {
      ASSERT_TRUE(jobs::testing::block_on(*shell_, [this, id, state] { return manager_->set_live_state(id, state); }));
    } else {
      jobs::testing::block_on(*shell_, [this, id, state] {
        return manager_->transition_terminal(id, state, std::nullopt, std::nullopt);
      });
    }
  }
  std::shared_ptr<RealGatewayDeps> deps_;
};

TEST_F(SeamTest, LiveImportOfTheMeetingIsQueuedPausedOrCancellingOnly) {
  // A first job holds the runner, so the imports below stay queued until the test moves them.
  const auto blocker = enqueue_job(JobKind::Diarization, "other-meeting");
  ASSERT_TRUE(state_becomes(blocker, JobState::Running));
  EXPECT_FALSE(live_import("m-0001"));

  const auto queued = enqueue_job(JobKind::Import, "m-0001");
  EXPECT_TRUE(live_import("m-0001"));
  EXPECT_FALSE(live_import("m-0002"));  // another meeting, same length
  for (JobState state : {JobState::Paused, JobState::Cancelling}) {
    set_state(queued, state);
    EXPECT_TRUE(live_import("m-0001"));
  }
  for (JobState terminal : {JobState::Succeeded, JobState::Failed, JobState::Cancelled}) {
    const auto id = enqueue_job(JobKind::Import, "m-0003");
    EXPECT_TRUE(live_import("m-0003"));
    set_state(id, terminal);
    EXPECT_FALSE(live_import("m-0003"));
  }
  set_state(queued, JobState::Succeeded);
  EXPECT_FALSE(live_import("m-0001"));
  enqueue_job(JobKind::Retranscription, "m-0001");
  enqueue_job(JobKind::Diarization, "m-0001");
  EXPECT_FALSE(live_import("m-0001"));
}

TEST_F(SeamTest, WithoutAJobManagerTheLookUpFailsInternally) {
  shell::ShellHooks hooks;
  hooks.app_data_dir = [] { return util::Result<std::filesystem::path>(std::filesystem::temp_directory_path()); };
  auto bare = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(bare);
  RealGatewayDeps deps(**bare, nullptr, std::make_shared<FakeRecordingControl>(), registry_gateway_jobs(**bare));
  const std::string meeting = "m";
  auto answer = jobs::testing::block_on(**bare, [&] { return deps.has_live_import_for_meeting(meeting); });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), GatewayError::internal("job manager not initialized"));
}

TEST_F(SeamTest, HostHandsOutNewObjectsAndItsPaths) {
  auto first = deps_->host();
  auto second = deps_->host();
  EXPECT_NE(first.get(), second.get());

  const char* old_cache = std::getenv("XDG_CACHE_HOME");
  const std::string saved = old_cache ? old_cache : "";
  setenv("XDG_CACHE_HOME", "/tmp/cz-cache", 1);
  auto imports = first->imports_temp_dir();
  if (old_cache) setenv("XDG_CACHE_HOME", saved.c_str(), 1); else unsetenv("XDG_CACHE_HOME");
  ASSERT_TRUE(imports);
  EXPECT_EQ(*imports, std::filesystem::path("/tmp/cz-cache/com.corvane.zyle/agent-imports"));

  auto tls = second->tls_material_paths();
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->first.filename(), "gateway-cert.pem");
  EXPECT_EQ(tls->second.filename(), "gateway-key.pem");
  auto token = first->loopback_token_path();
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, std::filesystem::temp_directory_path() / "gateway-token");

  deps_->emit_summary_updated("m-1");
  auto events = shell_->events_named("summary-updated");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(util::to_compact(events[0].payload), R"({"meetingId":"m-1"})");

  // Named, not a temporary: GCC 12 destroys a temporary argument of a coroutine twice.
  RegenerateSummaryRun run;
  auto later = jobs::testing::block_on(*shell_, [&first, &run] { return first->regenerate_summary(run); });
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, GatewayErrorKind::Internal);
}

TEST_F(SeamTest, FakesAnswerWhatTheTestSets) {
  testing::FakeGatewayDeps fake(*shell_);
  fake.live_import_meetings.push_back("m-1");
  const std::string meeting = "m-1";
  EXPECT_TRUE(jobs::testing::block_on(*shell_, [&] { return fake.has_live_import_for_meeting(meeting); }).value());
  EXPECT_EQ(fake.host().get(), fake.host().get());
  fake.recording_control->stop_answer = StopStopping{"cs-1"};
  const std::optional<std::string> session = "cs-1";
  auto ack = jobs::testing::block_on(*shell_, [&] { return fake.recording().stop(session); });
  ASSERT_TRUE(ack);
  EXPECT_EQ(std::get<StopStopping>(*ack).session, "cs-1");
  EXPECT_EQ(fake.recording_control->calls, (std::vector<std::string>{"stop cs-1"}));
}

TEST(EventBusTest, AReceiverFarBehindIsToldItsLagThenGetsTheLastEvents) {
  EventBus bus;
  auto receiver = bus.subscribe();
  for (int i = 0; i < 300; ++i) bus.publish({"job.completed", "job-" + std::to_string(i)});
  auto first = receiver.try_receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, BusMessage(BusLagged{44}));
  for (int i = 44; i < 300; ++i) {
    auto next = receiver.try_receive();
    ASSERT_TRUE(next) << i;
    EXPECT_EQ(std::get<GatewayEvent>(*next).resource_id, "job-" + std::to_string(i));
  }
  EXPECT_FALSE(receiver.try_receive());
}

TEST(EventBusTest, ReceiversSeeLaterEventsWaitForThemAndSeeTheEnd) {
  shell::Runtime runtime{2, 1};
  std::optional<BusReceiver> early;
  BusReceiver late = [&] {
    EventBus bus;
    early.emplace(bus.subscribe());
    bus.publish({"job.failed", "a"});
    auto receiver = bus.subscribe();
    EventBus copy = bus;  // a copy is one more sender: the bus stays open while it lives
    std::thread publisher([copy] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      copy.publish({"job.removed", "b"});
    });
    auto waited = testing::run_task(runtime, [&receiver] { return receiver.receive(); });
    publisher.join();
    EXPECT_EQ(waited, BusMessage(GatewayEvent{"job.removed", "b"}));
    return receiver;
  }();
  EXPECT_EQ(early->try_receive(), BusMessage(GatewayEvent{"job.failed", "a"}));
  EXPECT_EQ(early->try_receive(), BusMessage(GatewayEvent{"job.removed", "b"}));
  EXPECT_EQ(early->try_receive(), BusMessage(BusClosed{}));
  EXPECT_EQ(testing::run_task(runtime, [&late] { return late.receive(); }), BusMessage(BusClosed{}));
}

}  // namespace
}  // namespace corvane::gateway
