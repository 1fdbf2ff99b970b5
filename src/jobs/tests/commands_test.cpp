/*
 * Drives the job list commands through a dispatcher against the fixture's shell and manager, and
 * checks both the answers and the events. The fake jobs run until a test ends them through their
 * finish channel. Jobs run one at a time in the order they were enqueued, so the first holds the
 * runner while the others queue, and the tests wait for a state before each step that depends on
 * it.
 */
#include <gtest/gtest.h>

#include "jobs/commands.h"
#include "jobs/events.h"
#include "jobs/tests/job_test_support.h"
#include "shell/dispatcher.h"

namespace corvane::jobs {
namespace {

using namespace testing;
using util::OrderedJson;

JobOutcome import_result() { return ImportResult{"m-1", 4}; }

class JobCommandsTest : public JobManagerTest {
 protected:
  void SetUp() override {
    JobManagerTest::SetUp();
    table_ = std::make_shared<shell::CommandTable>();
    for (auto& entry : job_list_commands()) ASSERT_TRUE(table_->add(std::move(entry)));
    dispatcher_.emplace(table_);
  }
  // Sends one command and blocks until its answer arrives. The responder may refer to the local
  // promise because the frame stays alive until the future is ready.
  OrderedJson call(const std::string& name, OrderedJson args = OrderedJson::object()) {
    std::promise<shell::InvokeOutcome> answered;
    auto future = answered.get_future();
    shell::Invoke invoke{name, std::move(args), shell::HeadlessShell::own_page(),
                         shell::Responder([&answered](shell::InvokeOutcome o) { answered.set_value(std::move(o)); })};
    EXPECT_TRUE(dispatcher_->dispatch(*shell_, std::move(invoke)));
    auto outcome = future.get();
    EXPECT_TRUE(outcome) << name << ": " << outcome.error().dump();
    // An error answer becomes null JSON, which would satisfy an is_null check by itself; the
    // expectation above is what fails the test then.
    return outcome ? *outcome : OrderedJson();
  }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> out;
    for (const auto& job : call("jobs_list")) out.push_back(job["id"].get<std::string>());
    return out;
  }

  std::shared_ptr<shell::CommandTable> table_;
  std::optional<shell::Dispatcher> dispatcher_;
};

TEST_F(JobCommandsTest, ListDismissAndClearCompleted) {
  EXPECT_EQ(call("jobs_list"), OrderedJson::array());
  auto running = std::make_shared<FakeJob>();
  const auto live = enqueue(running);
  ASSERT_TRUE(state_becomes(live, JobState::Running));
  auto failing = std::make_shared<FakeJob>();
  const auto failed = enqueue(failing);
  const auto paused = enqueue(std::make_shared<FakeJob>());
  const auto listed = call("jobs_list");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_ANSWER_MATCHES_SCHEMA("jobs_list", listed);
  // Pins the number of members in a listed job, so adding or removing one means changing this
  // count.
  EXPECT_EQ(listed[0].size(), 20u);

  EXPECT_TRUE(call("jobs_dismiss", {{"id", live}}).is_null());  // a running job stays
  EXPECT_EQ(listed_ids().size(), 3u);
  // The running job fails and may then be dismissed.
  running->finish->send(std::unexpected(JobError::failed("no audio")));
  // The outcome is handled on another task, so the test waits for the terminal state; dismissing
  // earlier could still meet a running job.
  ASSERT_TRUE(state_becomes(live, JobState::Failed));
  EXPECT_TRUE(call("jobs_dismiss", {{"id", live}}).is_null());
  EXPECT_TRUE(call("jobs_dismiss", {{"id", "unknown"}}).is_null());
  auto ids = listed_ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), live), 0);

  // The first job's end frees the runner lock, which lets this one start; its success in turn lets
  // the third run.
  ASSERT_TRUE(state_becomes(failed, JobState::Running));
  failing->finish->send(import_result());
  ASSERT_TRUE(state_becomes(failed, JobState::Succeeded));
  ASSERT_TRUE(state_becomes(paused, JobState::Running));
  // Set directly through the manager to get a job that is live but not running. Clearing must take
  // the succeeded job and leave this one.
  ASSERT_TRUE(block_on(*shell_, [this, paused] { return manager_->set_live_state(paused, JobState::Paused); }));
  EXPECT_TRUE(call("jobs_clear_completed").is_null());
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{paused}));
  // Dismissing and clearing remove entries without a job-removed event, unlike the forced removal
  // tested below.
  EXPECT_TRUE(shell_->events_named(JOB_REMOVED).empty());
}

TEST_F(JobCommandsTest, ForceRemoveOfAQueuedJobEmitsRemovedAndUnknownIdsDoNothing) {
  // Holds the runner lock, so the next job is certain to be still queued when it is removed.
  const auto blocker = enqueue(std::make_shared<FakeJob>());
  ASSERT_TRUE(state_becomes(blocker, JobState::Running));
  const auto queued = enqueue(std::make_shared<FakeJob>());
  // Drops the events from enqueueing and starting, so the checks below see only what the removals
  // emit.
  shell_->clear_events();
  EXPECT_TRUE(call("jobs_force_remove", {{"id", "unknown"}}).is_null());
  EXPECT_TRUE(shell_->events().empty());
  EXPECT_TRUE(call("jobs_force_remove", {{"id", queued}}).is_null());
  auto removed = shell_->events_named(JOB_REMOVED);
  ASSERT_EQ(removed.size(), 1u);
  // Compared as text, so the payload must hold the id and nothing else.
  EXPECT_EQ(util::to_compact(removed[0].payload), R"({"id":")" + queued + R"("})");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{blocker}));
  EXPECT_TRUE(shell_->events_named(JOB_CANCELLED).empty());
  // A running job goes too.
  EXPECT_TRUE(call("jobs_force_remove", {{"id", blocker}}).is_null());
  EXPECT_EQ(call("jobs_list"), OrderedJson::array());
  EXPECT_TRUE(call("jobs_reconcile_orphans").is_null());
}

// Follows the answer from an empty list, past a cloud and a diarization job that must not count,
// to a local job that counts while still queued and stops counting once it has failed.
TEST_F(JobCommandsTest, LocalWhisperActiveOnlyForALiveLocalWhisperJob) {
  EXPECT_EQ(call("jobs_has_local_whisper_active"), false);
  auto cloud = std::make_shared<FakeJob>();
  const auto cloud_id = enqueue(cloud);
  enqueue(diarization_job("m-1", std::nullopt));
  EXPECT_EQ(call("jobs_has_local_whisper_active"), false);
  auto local = std::make_shared<FakeJob>();
  local->resource_ = ResourceClass::LocalWhisper;
  local->provider = "localWhisper";
  const auto local_id = enqueue(local);  // queued behind the cloud job
  EXPECT_EQ(call("jobs_has_local_whisper_active"), true);
  // Ends the local job by hand, since the cloud job is never finished and keeps it from running.
  block_on(*shell_, [this, local_id] {
    return manager_->transition_terminal(local_id, JobState::Failed, std::string("x"), std::nullopt);
  });
  EXPECT_EQ(call("jobs_has_local_whisper_active"), false);
}

}  // namespace
}  // namespace corvane::jobs
