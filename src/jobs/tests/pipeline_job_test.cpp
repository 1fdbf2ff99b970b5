/*
 * Runs import and retranscription jobs under the job manager while the tests play the pipeline by
 * emitting its progress, complete and error events on a headless shell. A job follows events that
 * carry its own scope and ends on the first valid final one, which shows in the manager's
 * snapshots and the job events. Its listeners are registered when the job is made, before it is
 * queued, so several tests check that they are removed again. After a cancel a job waits up to 30
 * s of manual time for the pipeline's final event. Pause, park and cancel requests travel through
 * process-wide flags.
 */
#include <gtest/gtest.h>

#include "config/batch_abort_flags.h"
#include "config/batch_audio_slot.h"
#include "jobs/events.h"
#include "jobs/import_job.h"
#include "jobs/retranscription_job.h"
#include "jobs/tests/job_test_support.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"

namespace corvane::jobs {
namespace {

using namespace testing;
using util::OrderedJson;

// The scope given to the listeners of every job made here; an event with another scope must be
// ignored.
constexpr const char* kScope = "scope-1";

OrderedJson import_progress(std::string scope, float percentage) {
  return {{"scope_id", scope}, {"stage", "transcribing"}, {"progress_percentage", percentage},
          {"message", "Transcribing audio"}};
}
// A complete event that an import accepts. Taking out a field such as `title` makes it invalid,
// and the job then ignores it.
OrderedJson import_complete(std::string scope) {
  return {{"scope_id", scope}, {"meeting_id", "meeting-9"}, {"title", "Standup"}, {"segments_count", 12},
          {"duration_seconds", 61.5}};
}

// Keeps a reference to each job it starts, so that the tear-down can tell when the manager and its
// tasks have let go of them.
class PipelineJobTest : public JobManagerTest {
 protected:
  void SetUp() override {
    JobManagerTest::SetUp();
    reset_pipeline_flags();
  }
  void TearDown() override {
    // The pipeline jobs unlisten from the shell when they go: let them go while it is still there.
    for (const auto& job : list()) block_on(*shell_, [this, id = job.id] { return manager_->force_remove(id); });
    // A count of 1 means that the vector holds the last reference. Clearing it then destroys the
    // jobs here, before the base tear-down, and not at some later moment on another thread.
    for (const auto& job : jobs_started_) EXPECT_TRUE(eventually([&] { return job.use_count() == 1; }));
    jobs_started_.clear();
    JobManagerTest::TearDown();
    reset_pipeline_flags();
  }
  static void reset_pipeline_flags() {
    config::IMPORT_PAUSED = config::IMPORT_PARKED = false;
    config::RETRANSCRIPTION_PAUSED = config::RETRANSCRIPTION_PARKED = false;
  }

  // Calling this already adds import listeners to the shell, even if the job is never enqueued.
  // The job reads its time from the manual clock.
  std::shared_ptr<ImportJob> import_job() {
    ImportJobOrder job_order;
    job_order.manifest.source_path = "/tmp/in.m4a";
    job_order.manifest.title = "Standup";
    job_order.display_title = "Standup";
    job_order.provider = "localWhisper";
    job_order.resource_class = ResourceClass::LocalWhisper;
    return std::make_shared<ImportJob>(*shell_, register_import_listeners(*shell_, kScope), job_order, clock_.clock());
  }
  // These listeners are bound to the meeting as well as the scope, so an event has to match both
  // "meeting-3" and kScope.
  std::shared_ptr<RetranscribeJob> retranscribe_job() {
    RetranscribeJobOrder job_order;
    job_order.manifest.meeting_id = "meeting-3";
    job_order.manifest.meeting_folder_path = "/tmp/m3";
    job_order.meeting_id = "meeting-3";
    job_order.display_title = "Review";
    job_order.provider = "groq";
    return std::make_shared<RetranscribeJob>(*shell_, register_retranscribe_listeners(*shell_, "meeting-3", kScope),
                                             job_order, clock_.clock());
  }
  // The reference is stored before the enqueue, so the tear-down waits for the job even if it
  // never reaches Running.
  std::string start(std::shared_ptr<Job> job) {
    jobs_started_.push_back(job);
    auto id = block_on(*shell_, [this, job] { return manager_->enqueue(job); });
    EXPECT_TRUE(state_becomes(id, JobState::Running));
    return id;
  }
  // A failed ASSERT_TRUE leaves this helper and not the test that called it; the failure is
  // recorded and the test goes on.
  void emit(std::string_view event, const OrderedJson& payload) { ASSERT_TRUE(shell_->emit(event, payload)); }
  void cancel(const std::string& id) {
    block_on(*shell_, [this, id] { return manager_->cancel(id); });
  }

  std::vector<std::shared_ptr<Job>> jobs_started_;
};

TEST_F(PipelineJobTest, ImportFollowsItsOwnScopeAndTheFirstValidFinalEvent) {
  const auto id = start(import_job());
  emit(IMPORT_PROGRESS_EVENT, import_progress("other-scope", 10));
  emit(IMPORT_PROGRESS_EVENT, import_progress(kScope, 42.5));
  // Two events are expected: the one sent when the run starts and the 42.5 of the job's own scope.
  // The event of the other scope must not add a third.
  ASSERT_TRUE(eventually([&] { return shell_->events_named(JOB_PROGRESS).size() == 2; }));
  auto progress = shell_->events_named(JOB_PROGRESS)[1].payload;
  EXPECT_EQ(progress.dump(), progress_payload(id, "transcribing", 42.5, std::string("Transcribing audio")).dump());

  auto no_title = import_complete(kScope);
  no_title.erase("title");
  emit(IMPORT_COMPLETE_EVENT, no_title);
  emit(IMPORT_COMPLETE_EVENT, import_complete("other-scope"));
  // There is no event to wait for when input is ignored, so a short real sleep gives a wrong
  // reaction time to show.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(snapshot(id)->state, JobState::Running);

  emit(IMPORT_COMPLETE_EVENT, import_complete(kScope));
  // Sent right behind the valid completion: the first final event decides, so this error must not
  // turn the success into a failure.
  emit(IMPORT_ERROR_EVENT, {{"scope_id", kScope}, {"error", "late failure"}});
  ASSERT_TRUE(state_becomes(id, JobState::Succeeded));
  EXPECT_EQ(snapshot(id)->meeting_id, "meeting-9");
  auto completed = events_once(JOB_COMPLETED);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].payload["result"]["segmentsCount"], 12);
  EXPECT_EQ(shell_->listeners().count(IMPORT_COMPLETE_EVENT), 0u) << "the run removes its listeners";
}

// The error text alone decides the outcome. "Import cancelled" ends the job as Cancelled although
// nobody called cancel, while other text ends it as Failed and is kept as the job's error.
TEST_F(PipelineJobTest, ImportErrorsMapToFailedOrCancelled) {
  struct Case {
    std::string error;
    JobState state;
  };
  for (const Case& c : {Case{"Decoder failed: bad header", JobState::Failed}, Case{"Import cancelled", JobState::Cancelled}}) {
    SCOPED_TRACE(c.error);
    // The same scope can serve again because the previous run has ended and removed its listeners.
    const auto id = start(import_job());
    emit(IMPORT_ERROR_EVENT, {{"scope_id", kScope}, {"error", c.error}});
    ASSERT_TRUE(state_becomes(id, c.state));
    if (c.state == JobState::Failed) {
      EXPECT_EQ(snapshot(id)->error, c.error);
    }
  }
}

// A completion that arrives after the cancel still counts: the meeting exists, so the job reports
// success with its id.
TEST_F(PipelineJobTest, ACancelledImportThatFinishesWithinTheDrainSucceeds) {
  const auto id = start(import_job());
  // Set by hand to show that the cancel also lowers the pause flag.
  config::IMPORT_PAUSED = true;
  cancel(id);
  // Waiting for the flag makes sure that the completion below comes after the cancel has reached
  // the pipeline.
  ASSERT_TRUE(eventually([] { return config::IMPORT_CANCELLED.load(); }));
  EXPECT_FALSE(config::IMPORT_PAUSED);
  emit(IMPORT_COMPLETE_EVENT, import_complete(kScope));
  ASSERT_TRUE(state_becomes(id, JobState::Succeeded));
  EXPECT_EQ(snapshot(id)->meeting_id, "meeting-9");
  // The pipeline answered in time, so no worker is counted as still draining.
  EXPECT_EQ(config::ZOMBIE_DRAIN_COUNT, 0u);
}

TEST_F(PipelineJobTest, ASilentPipelineIsDeclaredCancelledAfterThirtySecondsAndDrainedLater) {
  util::testing::LogCapture logs;
  // The counter is process-wide, so the test compares with its starting value.
  const auto before = config::ZOMBIE_DRAIN_COUNT.load();
  const auto id = start(import_job());
  cancel(id);
  // The 30 s timer must be asked for before the clock moves, or the advance would not count
  // towards it.
  ASSERT_TRUE(eventually([&] {  // the drain's timer
    auto asked = clock_.requested();
    return std::find(asked.begin(), asked.end(), std::chrono::steady_clock::duration(30s)) != asked.end();
  }));
  // 29 s leave the job in Cancelling, and the one second that follows reaches exactly the 30 s
  // limit.
  clock_.advance(29s);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(snapshot(id)->state, JobState::Cancelling);
  clock_.advance(1s);
  ASSERT_TRUE(state_becomes(id, JobState::Cancelled));
  // The job is over for the manager, but its worker has not reported back, so it is counted until
  // its final event arrives.
  EXPECT_EQ(config::ZOMBIE_DRAIN_COUNT, before + 1);
  EXPECT_EQ(logs.count_from("corvane::jobs::import_job",
                            "import: cancellation drain timed out after 30s — declaring Cancelled with worker still in "
                            "flight"),
            1u);

  // The clock moves 12.5 s past the deadline before the final event, which is where the "12.5s" in
  // the log line comes from.
  clock_.advance(12500ms);
  emit(IMPORT_COMPLETE_EVENT, import_complete(kScope));
  ASSERT_TRUE(eventually([&] { return config::ZOMBIE_DRAIN_COUNT == before; }));
  EXPECT_EQ(logs.messages(util::LogLevel::Info, "corvane::jobs::import_job"),
            std::vector<std::string>{
                "import: zombie worker exited successfully after 12.5s past drain deadline — engine released"});
  // The listeners had to outlive the Cancelled state to catch that late event; once it has come
  // they are gone.
  EXPECT_EQ(shell_->listeners().count(IMPORT_COMPLETE_EVENT), 0u);
}

// The exit detaches the jobs from their pipelines while the runtime runs: a job still waiting ends then (not later,
// from the listeners' teardown after the runtime stopped), cancelled when it was cancelled, else failed.
TEST_F(PipelineJobTest, DetachingThePipelineListenersEndsAJobStillWaiting) {
  auto unstarted = import_job();  // made, its listeners registered, never enqueued

  const auto cancelled = start(import_job());
  cancel(cancelled);
  ASSERT_TRUE(eventually([] { return config::IMPORT_CANCELLED.load(); }));
  // Two listeners: one of the started job and one of `unstarted`, which registered when it was
  // made.
  EXPECT_EQ(shell_->listeners().count(IMPORT_COMPLETE_EVENT), 2u);
  detach_pipeline_listeners(*shell_);
  ASSERT_TRUE(state_becomes(cancelled, JobState::Cancelled));
  // The detach ends the wait at once, without the 30 s running out, so nothing is left counted as
  // draining.
  EXPECT_EQ(config::ZOMBIE_DRAIN_COUNT, 0u);
  for (auto event : {IMPORT_PROGRESS_EVENT, IMPORT_COMPLETE_EVENT, IMPORT_ERROR_EVENT})
    EXPECT_EQ(shell_->listeners().count(event), 0u) << event;
  // A late event of the pipeline reaches nobody.
  emit(IMPORT_COMPLETE_EVENT, import_complete(kScope));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(snapshot(cancelled)->state, JobState::Cancelled);

  // Registered after the first detach, so it listens as usual. It was not cancelled, and losing
  // its pipeline therefore counts as a failure.
  const auto running = start(retranscribe_job());
  detach_pipeline_listeners(*shell_);
  ASSERT_TRUE(state_becomes(running, JobState::Failed));
  EXPECT_EQ(snapshot(running)->error, "Retranscription pipeline closed without reporting a result");
  EXPECT_EQ(shell_->listeners().count(RETRANSCRIPTION_COMPLETE_EVENT), 0u);
}

TEST_F(PipelineJobTest, AQueuedImportRemovedBeforeItRanLeavesNoListener) {
  // Occupies the queue so that the import behind it never starts; a run would remove the listeners
  // by itself and hide what is tested here.
  auto blocker = track(std::make_shared<FakeJob>());
  const auto first = enqueue(blocker);
  ASSERT_TRUE(state_becomes(first, JobState::Running));
  {
    // The inner scope drops the test's own reference. While `job` lived it would keep the
    // listeners registered, whatever the manager had removed.
    auto job = import_job();
    const auto queued = block_on(*shell_, [this, job] { return manager_->enqueue(job); });
    EXPECT_EQ(shell_->listeners().count(IMPORT_PROGRESS_EVENT), 1u);
    ASSERT_TRUE(block_on(*shell_, [this, queued] { return manager_->force_remove(queued); }));
  }
  EXPECT_TRUE(eventually([&] {
    return shell_->listeners().count(IMPORT_PROGRESS_EVENT) + shell_->listeners().count(IMPORT_COMPLETE_EVENT) +
               shell_->listeners().count(IMPORT_ERROR_EVENT) ==
           0;
  }));
}

TEST_F(PipelineJobTest, ASecondRunFailsAndWaitParkedReadsThePipelineFlags) {
  auto job = import_job();
  const auto id = start(job);
  emit(IMPORT_COMPLETE_EVENT, import_complete(kScope));
  ASSERT_TRUE(state_becomes(id, JobState::Succeeded));
  // Calls run() directly, past the manager, because the job has already used up its one run. The
  // second call must fail with an error and not wait for events.
  auto again = block_on(*shell_, [job] { return job->run(shell::CancelToken{}, shell::Sender<JobProgress>{}); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "ImportJob run called twice");

  // Not in progress: parked at once.
  EXPECT_TRUE(block_on(*shell_, [job] { return job->wait_parked(1s); }));
  // In progress but not parked: the state in which wait_parked has to poll.
  config::IMPORT_IN_PROGRESS = true;
  auto waiting = std::async(std::launch::async, [&] { return block_on(*shell_, [job] { return job->wait_parked(1s); }); });
  // Each round moves the clock one poll further until the 1 s limit has passed and the wait gives
  // up.
  ASSERT_TRUE(eventually([&] {
    clock_.advance(PARK_WAIT_POLL);
    return waiting.wait_for(1ms) == std::future_status::ready;
  }));
  auto timed_out = waiting.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().text(), "timed out waiting for import to park");
  // A time-out beyond the clock's range waits instead of expiring at once.
  auto unbounded = std::async(std::launch::async, [&] {
    return block_on(*shell_, [job] { return job->wait_parked(std::chrono::milliseconds::max()); });
  });
  // Three full polls must pass without an answer. Waiting for a sleeper before each advance makes
  // sure that the step reaches a wait that is really asleep.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return clock_.sleeping() > 0; }));
    EXPECT_NE(unbounded.wait_for(1ms), std::future_status::ready);
    clock_.advance(PARK_WAIT_POLL);
  }
  // With the flag up, the next poll finds the import parked and the wait ends in success.
  config::IMPORT_PARKED = true;
  ASSERT_TRUE(eventually([&] {
    clock_.advance(PARK_WAIT_POLL);
    return unbounded.wait_for(1ms) == std::future_status::ready;
  }));
  EXPECT_TRUE(unbounded.get());
}

TEST_F(PipelineJobTest, RetranscriptionNeedsItsScopeAndMeetingAndDefaultsTheDroppedCount) {
  const auto id = start(retranscribe_job());
  // The order names no origin, so this is the default.
  EXPECT_EQ(snapshot(id)->origin, JobOrigin::Desktop);
  EXPECT_EQ(snapshot(id)->meeting_id, "meeting-3");
  // The scope is right but the meeting is not, which is enough for the job to ignore the event.
  OrderedJson progress{{"scope_id", kScope}, {"meeting_id", "meeting-4"}, {"stage", "transcribing"},
                       {"progress_percentage", 5}, {"message", "x"}};
  emit(RETRANSCRIPTION_PROGRESS_EVENT, progress);
  OrderedJson complete{{"scope_id", kScope}, {"meeting_id", "meeting-3"}, {"segments_count", 4}};
  emit(RETRANSCRIPTION_COMPLETE_EVENT, complete);  // no duration_seconds: ignored
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(shell_->events_named(JOB_PROGRESS).size(), 1u) << "only the running-start progress";
  EXPECT_EQ(snapshot(id)->state, JobState::Running);

  // The missing field is added to the same payload, so the duration is what made the first attempt
  // invalid. A null language is accepted.
  complete["duration_seconds"] = 30.0;
  complete["language"] = nullptr;
  // Rows saved whose folder files were not: the words go on with the result, for the page to show beside it.
  complete["folder_copy_unwritten"] = "Saved; the meeting folder's copy could not be written: the disk is full";
  emit(RETRANSCRIPTION_COMPLETE_EVENT, complete);
  ASSERT_TRUE(state_becomes(id, JobState::Succeeded));
  const auto completed = events_once(JOB_COMPLETED)[0].payload;
  auto result = completed["result"];
  EXPECT_EQ(result["meetingId"], "meeting-3");
  // The event carried no dropped count, and the result reports 0 in its place.
  EXPECT_EQ(result["speakerLabelRestoreDroppedCount"], 0);
  EXPECT_EQ(result["folderCopyUnwritten"], "Saved; the meeting folder's copy could not be written: the disk is full");
  EXPECT_EVENT_MATCHES_SCHEMA(JOB_COMPLETED, completed);
}

// Each pipeline has its own cancel flag: this cancel must leave the import's flag down, or it
// would stop an unrelated import.
TEST_F(PipelineJobTest, RetranscriptionCancelSetsItsOwnFlagsAndItsCancelTextEndsCancelled) {
  const auto id = start(retranscribe_job());
  cancel(id);
  ASSERT_TRUE(eventually([] { return config::RETRANSCRIPTION_CANCELLED.load(); }));
  EXPECT_FALSE(config::IMPORT_CANCELLED);
  emit(RETRANSCRIPTION_ERROR_EVENT, {{"scope_id", kScope}, {"meeting_id", "meeting-3"}, {"error", "Retranscription cancelled"}});
  ASSERT_TRUE(state_becomes(id, JobState::Cancelled));
  // The pipeline confirmed the cancel itself, so the job ended without the time-out and left no
  // worker to drain.
  EXPECT_EQ(config::ZOMBIE_DRAIN_COUNT, 0u);
}

}  // namespace
}  // namespace corvane::jobs
