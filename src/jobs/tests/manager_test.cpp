/*
 * Runs a JobManager against fake jobs and checks it by job snapshots, run counts and the events
 * the headless shell recorded. A fake job stays in its run until the test sends an outcome on its
 * channel, so the test decides when a slot is freed. Manager calls are coroutines on the shell's
 * runtime, reached from the test thread through block_on. A state change can be seen before its
 * event, so the two are awaited separately. Waits inside the manager use the manual clock: a test
 * first sees a sleeper registered, then advances, because a sleeper registered later counts from
 * the advanced time.
 */
#include <gtest/gtest.h>

#include <future>

#include "jobs/events.h"
#include "jobs/scheduler.h"
#include "jobs/tests/job_test_support.h"
#include "util/force_quit.h"
#include "util/testing/log_capture.h"

namespace corvane::jobs {
namespace {

using namespace testing;
using util::OrderedJson;

// A success outcome whose meeting id ends up in the job's snapshot; no test here reads the 7.
JobOutcome import_done(std::string meeting) { return ImportResult{std::move(meeting), 7}; }

class QueueTest : public JobManagerTest {};

TEST_F(QueueTest, SecondJobStaysQueuedUntilTheFirstEnds) {
  auto first = std::make_shared<FakeJob>();
  auto second = std::make_shared<FakeJob>();
  const auto a = enqueue(first);
  const auto b = enqueue(second);
  ASSERT_TRUE(state_becomes(a, JobState::Running));
  std::this_thread::sleep_for(20ms);  // room for a wrongly started second runner to show itself
  auto waiting = snapshot(b);
  EXPECT_EQ(waiting->state, JobState::Queued);
  EXPECT_EQ(waiting->stage, "queued");
  EXPECT_FALSE(waiting->started_at);
  // The state alone could be wrong while the job already runs, so the count of entries into run is
  // checked too.
  EXPECT_EQ(second->runs, 0);

  // The outcome ends the first job's run. Once the second is seen Running the first must already
  // be terminal, so its snapshot is read without another wait.
  first->finish->send(import_done("m-1"));
  ASSERT_TRUE(state_becomes(b, JobState::Running));
  auto done = snapshot(a);
  EXPECT_EQ(done->state, JobState::Succeeded);
  // The fake job had no meeting of its own; the id comes from the import result.
  EXPECT_EQ(done->meeting_id, "m-1");
  EXPECT_EQ(done->progress, 100.0f);
  EXPECT_EQ(done->stage, "done");
  EXPECT_TRUE(done->finished_at);
  // The first job's end is announced beside the second's start, not necessarily before it.
  auto completed = events_once(JOB_COMPLETED);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].payload["result"]["kind"], "import");
  EXPECT_EQ(completed[0].payload["id"], a);
}

// Eight jobs are queued before any of them may end. With job 0 running, the seven behind it must
// not have entered run, then six behind job 1, and so on.
TEST_F(QueueTest, JobsRunOneAtATimeInTheOrderTheyWereEnqueued) {
  std::vector<std::shared_ptr<FakeJob>> jobs;
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) {
    jobs.push_back(std::make_shared<FakeJob>());
    ids.push_back(enqueue(jobs.back()));
  }
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_TRUE(state_becomes(ids[i], JobState::Running)) << "job " << i;
    for (std::size_t later = i + 1; later < jobs.size(); ++later) EXPECT_EQ(jobs[later]->runs, 0) << "job " << later;
    // Sent last in the round: from here the next job may start at any moment, and the zero counts
    // above would no longer hold.
    jobs[i]->finish->send(import_done("m-" + std::to_string(i)));
  }
}

// The first job occupies the queue for the whole test, so the second is still waiting when its
// token is cancelled and must end without its turn coming.
TEST_F(QueueTest, QueuedJobCancelledMeanwhileEndsAtOnceWithoutItsStarter) {
  const auto a = enqueue(std::make_shared<FakeJob>());
  ASSERT_TRUE(state_becomes(a, JobState::Running));
  // Declared before the enqueue because the starter holds a reference to it and would run on the
  // shell's runtime.
  std::atomic<int> started{0};
  const auto b = enqueue_with_starter(std::make_shared<FakeJob>(), [&started](std::string) -> shell::Task<util::Status> {
    ++started;
    co_return util::ok();
  });
  // Cancels through the job's own token and not through a cancel call of the manager, so the
  // waiting runner has to notice the token itself.
  auto token = block_on(*shell_, [this, b] { return manager_->token_of(b); });
  ASSERT_TRUE(token);
  token->cancel();
  ASSERT_TRUE(state_becomes(b, JobState::Cancelled));
  EXPECT_EQ(started, 0);
  // The token belongs to the second job alone; the job ahead of it is not touched.
  EXPECT_EQ(snapshot(a)->state, JobState::Running);
  // The event follows the terminal state.
  auto cancelled = events_once(JOB_CANCELLED);
  ASSERT_FALSE(cancelled.empty());
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(util::to_compact(cancelled[0].payload), R"({"id":")" + b + R"(","kind":"import"})");
}

TEST_F(QueueTest, DiarizationDuplicatesAndConflicts) {
  const auto live = enqueue(diarization_job("m-1", 2));
  ASSERT_TRUE(state_becomes(live, JobState::Running));
  // Both events must be in before the list is cleared, or a late one would land after the clear
  // and break the empty checks below.
  ASSERT_TRUE(eventually([&] { return shell_->events().size() == 2; }));  // created, starting
  shell_->clear_events();
  // The same count: the live job's id, no event, one slot.
  EXPECT_EQ(enqueue(diarization_job("m-1", 2)), live);
  EXPECT_TRUE(shell_->events().empty());
  // Another count with the check: refused; without it the duplicate rule answers the live id.
  for (std::optional<std::uint64_t> other : {std::optional<std::uint64_t>(3), std::optional<std::uint64_t>()}) {
    // This call bypasses the fixture's enqueue, so the job is tracked by hand for TearDown to
    // close its channel. The live job asked for 2 speakers; both 3 and no count at all differ from
    // that and are refused.
    auto job = track(diarization_job("m-1", other));
    auto refused =
        block_on(*shell_, [this, job, other] { return manager_->enqueue_conflict_checked(job, other); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), DIARIZATION_CONFLICT);
  }
  EXPECT_EQ(enqueue(diarization_job("m-1", 3)), live);
  EXPECT_TRUE(shell_->events().empty());
  // Neither the answered duplicates nor the refused jobs left a slot behind.
  EXPECT_EQ(list().size(), 1u);
  // Another meeting is its own job; so is the meeting once its diarization has ended.
  EXPECT_NE(enqueue(diarization_job("m-2", 3)), live);
  // The first tracked job is the live one. Its failure frees the meeting: the same meeting and
  // count now give a new id.
  jobs_[0]->finish->send(std::unexpected(JobError::failed("engine error")));
  ASSERT_TRUE(state_becomes(live, JobState::Failed));
  EXPECT_NE(enqueue(diarization_job("m-1", 2)), live);
}

// Wall times are set to offsets 1000, 3000, 2000 and 2000 ms, so the expected order is the second
// job, the two equal ones by id, then the first.
TEST_F(QueueTest, ListIsNewestFirstAndEqualTimesByIdAscending) {
  EXPECT_TRUE(list().empty());
  std::vector<std::string> ids;
  for (std::int64_t t : {1000, 3000, 2000, 2000}) {
    clock_.set_wall(util::from_unix_millis(1718000000000 + t));
    ids.push_back(enqueue(std::make_shared<FakeJob>()));
  }
  auto listed = list();
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].id, ids[1]);
  // Which of the two ids is smaller is not presumed. The pair holds references into ids, which
  // must not change while they are in use.
  const auto [low, high] = std::minmax(ids[2], ids[3]);
  EXPECT_EQ(listed[1].id, low);
  EXPECT_EQ(listed[2].id, high);
  EXPECT_EQ(listed[3].id, ids[0]);
}

TEST_F(QueueTest, GatewayQueriesAndWriters) {
  auto job = std::make_shared<FakeJob>();
  const auto id = enqueue(job);
  EXPECT_TRUE(block_on(*shell_, [this] { return manager_->has_any_engine_bound_job(); }));
  const std::string meeting = "m-9";
  EXPECT_FALSE(block_on(*shell_, [this, meeting] { return manager_->has_live_import_for_meeting(meeting); }));
  // The import started without a meeting, so the query answers false before this write and true
  // after it.
  block_on(*shell_, [this, id, meeting] { return manager_->set_meeting_id(id, meeting); });
  EXPECT_TRUE(block_on(*shell_, [this, meeting] { return manager_->has_live_import_for_meeting(meeting); }));
  const std::string newer = "n-1";
  block_on(*shell_, [this, id, newer] { return manager_->mark_superseded(id, newer); });
  EXPECT_EQ(snapshot(id)->superseded_by, "n-1");
  // The outer optional is empty because the job is an import, not a diarization.
  EXPECT_FALSE(block_on(*shell_, [this, id] { return manager_->diarization_speaker_count_for(id); }));
  const std::string unknown = "nope";
  // Writing to an unknown id is ignored and creates no slot.
  block_on(*shell_, [this, unknown, meeting] { return manager_->set_meeting_id(unknown, meeting); });
  EXPECT_FALSE(snapshot(unknown));

  const auto diar = enqueue(diarization_job("m-5", std::nullopt));
  auto count = block_on(*shell_, [this, diar] { return manager_->diarization_speaker_count_for(diar); });
  // Two levels: the outer value says this is a diarization job, the empty inner one that no
  // speaker count was requested.
  ASSERT_TRUE(count);
  EXPECT_FALSE(*count);

  job->finish->send(import_done("m-9"));
  jobs_[1]->finish->send(std::unexpected(JobError::cancelled()));
  ASSERT_TRUE(state_becomes(diar, JobState::Cancelled));
  EXPECT_FALSE(block_on(*shell_, [this] { return manager_->has_any_engine_bound_job(); }));
  EXPECT_EQ(manager_->active_jobs(), 0u);
}

// ---- Runner ---------------------------------------------------------------------------------------------------

class RunnerTest : public JobManagerTest {};

// The starter runs before the job does: its refusal text becomes the job's error, run is never
// entered, and no progress event goes out.
TEST_F(RunnerTest, StarterRefusalFailsTheJobWithItsTextAndNoStartingEvent) {
  const auto id = enqueue_with_starter(std::make_shared<FakeJob>(), [](std::string) -> shell::Task<util::Status> {
    co_return util::fail("Retranscription already in progress");
  });
  ASSERT_TRUE(state_becomes(id, JobState::Failed));
  EXPECT_EQ(snapshot(id)->error, "Retranscription already in progress");
  auto failed = events_once(JOB_FAILED);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(util::to_compact(failed[0].payload),
            R"({"id":")" + id + R"(","kind":"import","error":"Retranscription already in progress"})");
  EXPECT_TRUE(shell_->events_named(JOB_PROGRESS).empty());
  EXPECT_EQ(jobs_[0]->runs, 0);
}

TEST_F(RunnerTest, PanicsOfTheStarterAndOfTheRunBecomeFailures) {
  const auto starter_panic = enqueue_with_starter(std::make_shared<FakeJob>(), [](std::string) -> shell::Task<util::Status> {
    throw std::runtime_error("bad");
    // Never reached, but it makes the lambda a coroutine, so the exception comes out of the
    // awaited task. Without it the call itself would throw.
    co_return util::ok();
  });
  ASSERT_TRUE(state_becomes(starter_panic, JobState::Failed));
  EXPECT_EQ(snapshot(starter_panic)->error, STARTER_PANICKED);

  util::testing::LogCapture logs;
  auto throwing = std::make_shared<FakeJob>();
  throwing->throw_in_run = true;
  const auto run_panic = enqueue(throwing);
  ASSERT_TRUE(state_becomes(run_panic, JobState::Failed));
  EXPECT_EQ(snapshot(run_panic)->error, RUNNER_PANICKED);
  // The logged text carries the exception's message in quotes, here the one FakeJob::run throws.
  EXPECT_EQ(logs.count_containing("Job runner (Import) panicked: \"boom\". Transitioning slot to Failed."), 1u);
  // One failure event for each of the two cases; the second may still be on its way when the state
  // is seen.
  EXPECT_EQ(events_once(JOB_FAILED, 2).size(), 2u);
}

TEST_F(RunnerTest, StartingEventThenCompletionWithTheResult) {
  auto job = std::make_shared<FakeJob>();
  bool starter_called = false;
  const auto id = enqueue_with_starter(job, [&starter_called](std::string) -> shell::Task<util::Status> {
    starter_called = true;
    co_return util::ok();
  });
  ASSERT_TRUE(state_becomes(id, JobState::Running));
  EXPECT_TRUE(starter_called);
  auto running = snapshot(id);
  EXPECT_EQ(running->stage, "starting");
  EXPECT_TRUE(running->started_at);
  auto progress = shell_->events_named(JOB_PROGRESS);
  ASSERT_EQ(progress.size(), 1u);
  // The payload is compared as text: a missing message is written as null, not left out, and zero
  // progress keeps its decimal.
  EXPECT_EQ(util::to_compact(progress[0].payload), R"({"id":")" + id + R"(","stage":"starting","progress":0.0,"message":null})");
  job->finish->send(import_done("m-7"));
  ASSERT_TRUE(state_becomes(id, JobState::Succeeded));
  // The slot turns Succeeded before the completion is emitted: wait for it.
  ASSERT_EQ(events_once(JOB_COMPLETED).size(), 1u);
  // Compares the full event list, so an extra or reordered event fails the test as well.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"job-created", "job-progress", "job-completed"}));
}

// Each row sets one reason to hold a job back, sees the job poll twice without starting, then
// lifts the reason and sees it start. The summary row keeps the word at 0, so only the flag holds
// it.
TEST_F(RunnerTest, IdleWaitHoldsJobsWhileRecordingStartsCapturesOrStopsOrASummaryGenerates) {
  const std::pair<std::string_view, std::uint32_t> holding[] = {
      {"capture live", config::CAPTURE_LIVE_FLAG | 2}, {"start claim", config::START_CLAIM_FLAG | 1},
      {"stopping", config::PHASE_STOPPING}, {"summary", 0}};
  for (const auto& [name, word] : holding) {
    env_->word = word;
    BUILTIN_SUMMARY_GENERATING = name == "summary";
    auto job = std::make_shared<FakeJob>();
    const auto id = enqueue(job);
    ASSERT_TRUE(eventually([&] { return clock_.sleeping() == 1; })) << name;
    clock_.advance(IDLE_POLL_INTERVAL);
    // A woken sleeper no longer counts, so a count of one here means the runner woke, looked again
    // and went back to sleep.
    ASSERT_TRUE(eventually([&] { return clock_.sleeping() == 1; })) << name;
    EXPECT_EQ(snapshot(id)->state, JobState::Queued) << name;
    env_->word = 4;  // Settling does not hold jobs back
    BUILTIN_SUMMARY_GENERATING = false;
    clock_.advance(IDLE_POLL_INTERVAL);
    ASSERT_TRUE(state_becomes(id, JobState::Running)) << name;
    // The job must end before the next row, or the next one would be held by the occupied queue
    // and not by the condition under test.
    job->finish->send(import_done("m"));
    ASSERT_TRUE(state_becomes(id, JobState::Succeeded)) << name;
  }
  // The clock recorded each requested sleep, two per row, and none may differ from the poll
  // interval.
  for (auto d : clock_.requested()) EXPECT_EQ(d, IDLE_POLL_INTERVAL);
}

TEST_F(RunnerTest, ADrainingCancelledImportHoldsTheNextJobAndLogsOnce) {
  util::testing::LogCapture logs;
  // The two flags together mean a cancelled worker that is still finishing. The test never clears
  // the cancelled flag, so that flag alone must not hold a job.
  config::IMPORT_CANCELLED = config::IMPORT_IN_PROGRESS = true;
  auto job = std::make_shared<FakeJob>();
  const auto id = enqueue(job);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return clock_.sleeping() == 1; }));
    clock_.advance(IDLE_POLL_INTERVAL);
  }
  ASSERT_TRUE(eventually([&] { return clock_.sleeping() == 1; }));
  EXPECT_EQ(snapshot(id)->state, JobState::Queued);
  config::IMPORT_IN_PROGRESS = false;  // the worker has finished: the next look starts the job
  clock_.advance(IDLE_POLL_INTERVAL);
  ASSERT_TRUE(state_becomes(id, JobState::Running));
  // Four looks found the worker draining, three in the loop and one after it, yet the line is
  // logged once.
  EXPECT_EQ(logs.count_containing("waiting for the cancelled worker to drain before starting a heavy job"), 1u);
}

// Kills the runner task under a live slot, once while Running and once while Cancelling. Nothing
// else would move such a slot to an end, so reconciling has to, and the result depends on the
// state it finds.
TEST_F(RunnerTest, LiveSlotWhoseRunnerEndedIsReconciled) {
  for (bool cancelling : {false, true}) {
    auto job = std::make_shared<FakeJob>();
    const auto id = enqueue(job);
    ASSERT_TRUE(state_becomes(id, JobState::Running));
    if (cancelling) ASSERT_TRUE(block_on(*shell_, [this, id] { return manager_->set_live_state(id, JobState::Cancelling); }));
    std::optional<shell::TaskHandle> runner;
    // The handle may not be there yet when the state is first seen, so it is polled until it is
    // valid.
    ASSERT_TRUE(eventually([&] {
      runner = block_on(*shell_, [this, id] { return manager_->runner_handle(id); });
      return runner && runner->valid();
    }));
    runner->cancel();  // the runner dies; its job runs on
    ASSERT_TRUE(eventually([&] { return runner->finished(); }));
    EXPECT_TRUE(is_live(snapshot(id)->state));
    block_on(*shell_, [this] { return manager_->reconcile_orphan_slots(); });
    auto s = snapshot(id);
    // A slot already being cancelled ends as Cancelled without an error; otherwise the lost runner
    // counts as a failure.
    if (cancelling) {
      EXPECT_EQ(s->state, JobState::Cancelled);
      EXPECT_FALSE(s->error);
    } else {
      EXPECT_EQ(s->state, JobState::Failed);
      EXPECT_EQ(s->error, ORPHANED_ERROR);
    }
    // Lets the fake job's own run end, since it still waits on this channel after its runner is
    // gone.
    job->finish->close();
  }
}

// ---- Progress forwarder ---------------------------------------------------------------------------------------

class ForwarderTest : public JobManagerTest {
 protected:
  // Leaves out the runner's starting event, which has the same event name, so the counts cover
  // forwarded messages only.
  std::vector<OrderedJson> forwarded() {
    std::vector<OrderedJson> out;
    for (const auto& e : shell_->events_named(JOB_PROGRESS)) {
      if (e.payload["stage"] != "starting") out.push_back(e.payload);
    }
    return out;
  }
};

TEST_F(ForwarderTest, FirstAtOnceABurstThinnedToItsLastAndAPendingOneFlushedAtClose) {
  auto job = std::make_shared<FakeJob>();
  job->keep_sender = true;
  const auto id = enqueue(job);
  // The run stores its sender on the runtime's thread, hence the lock around the look.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(job->sender_mutex);
    return job->sender.has_value();
  }));
  auto sender = *job->sender;
  sender.send({"decode", std::nullopt, 1});
  ASSERT_TRUE(eventually([&] { return forwarded().size() == 1; }));
  EXPECT_EQ(snapshot(id)->stage, "decode");

  // The clock stands 20 ms after the first emit, within the thinning interval, when ten messages
  // numbered 2 to 11 arrive.
  clock_.advance(20ms);
  for (int i = 2; i <= 11; ++i) ASSERT_TRUE(sender.send({"transcribing", "part " + std::to_string(i), float(i)}));
  // An empty channel and one sleeper show that the forwarder took the whole burst and is waiting;
  // advancing earlier could miss its sleep.
  ASSERT_TRUE(eventually([&] { return sender.depth() == 0 && clock_.sleeping() == 1; }));
  clock_.advance(30ms);  // 50 ms after the first emit: still thinned
  // Real time, so that an emit made too early has a chance to show itself.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(forwarded().size(), 1u);
  clock_.advance(150ms);  // 200 ms after it
  ASSERT_TRUE(eventually([&] { return forwarded().size() == 2; }));
  // Of the ten messages only the last goes out; parts 2 to 10 are dropped.
  EXPECT_EQ(util::to_compact(forwarded()[1]),
            R"({"id":")" + id + R"(","stage":"transcribing","progress":11.0,"message":"part 11"})");
  EXPECT_EQ(snapshot(id)->progress, 11.0f);
  // The message text travels in the event only, while the snapshot takes over stage and progress.
  EXPECT_EQ(snapshot(id)->message, std::nullopt);

  // 50 ms later a message waits; the job ends, the channel closes, and it goes out without waiting.
  clock_.advance(50ms);
  sender.send({"saving", std::nullopt, 99});
  ASSERT_TRUE(eventually([&] { return sender.depth() == 0 && clock_.sleeping() == 1; }));
  // The channel closes when its last sender is gone. The run drops the one kept in the job, so
  // this copy must go too, or the forwarder would not see the close.
  sender.reset();
  job->finish->send(import_done("m-1"));
  // The clock is not advanced here, so only the close can have released the pending message.
  ASSERT_TRUE(eventually([&] { return forwarded().size() == 3; }));
  EXPECT_EQ(forwarded()[2]["stage"], "saving");
  ASSERT_TRUE(state_becomes(id, JobState::Succeeded));
}

TEST_F(ForwarderTest, AMessageAfterTheEndIsSentButLeavesTheSnapshotAndNoManagerStillSends) {
  auto job = std::make_shared<FakeJob>();
  const auto id = enqueue(job);
  job->finish->send(import_done("m-1"));
  ASSERT_TRUE(state_becomes(id, JobState::Succeeded));
  const JobProgress late{"late", "after", 5};
  // Calls the emitter directly, as a message that arrives after the job's end would reach it.
  block_on(*shell_, [this, id, late] { return emit_progress(*shell_, id, late); });
  EXPECT_EQ(forwarded().back()["stage"], "late");
  EXPECT_EQ(snapshot(id)->stage, "done");
  EXPECT_EQ(snapshot(id)->progress, 100.0f);

  shell::ShellHooks hooks;
  hooks.app_data_dir = [] { return util::Result<std::filesystem::path>(std::filesystem::temp_directory_path()); };
  // This shell has no JobManager registered, so there is no snapshot to update, but the event must
  // still be sent.
  auto bare = std::move(*shell::HeadlessShell::build(std::move(hooks)));
  block_on(*bare, [&bare, id, late] { return emit_progress(*bare, id, late); });
  EXPECT_EQ(bare->events_named(JOB_PROGRESS).size(), 1u);
}

// ---- Exit drain and the cancel drain --------------------------------------------------------------------------

TEST_F(QueueTest, ShutdownWaitsTenSecondsForAStuckJobUnlessForced) {
  auto stuck = std::make_shared<FakeJob>();
  // Cancelling the manager's token does not end this job, so the drain has to use up its whole
  // budget.
  stuck->ignore_cancel = true;
  const auto id = enqueue(stuck);
  ASSERT_TRUE(state_becomes(id, JobState::Running));
  const auto queued = enqueue(std::make_shared<FakeJob>());
  {
    util::testing::LogCapture logs;
    std::atomic<bool> force{false};
    int sleeps = 0;
    // The sleep is passed in and only counted, so the ten-second budget is spent without real
    // waiting.
    manager_->shutdown(force, [&](std::chrono::milliseconds d) {
      EXPECT_EQ(d, JOB_DRAIN_INTERVAL);
      ++sleeps;
    });
    EXPECT_EQ(sleeps, JOB_DRAIN_POLLS);
    EXPECT_EQ(logs.count_containing("drain budget (10s) elapsed with active jobs still present"), 1u);
  }
  // The queued job behind it ended at once when the manager token was cancelled.
  ASSERT_TRUE(state_becomes(queued, JobState::Cancelled));
  {
    util::testing::LogCapture logs;
    std::atomic<bool> force{true};
    int sleeps = 0;
    // With force set from the start, the drain is skipped before its first sleep although the
    // stuck job is still live.
    manager_->shutdown(force, [&](std::chrono::milliseconds) { ++sleeps; });
    EXPECT_EQ(sleeps, 0);
    EXPECT_EQ(logs.count_containing("skipping drain (force-quit requested by user)"), 1u);
  }
  // The job ignored the cancellation, so its own outcome decides its end: Succeeded, not
  // Cancelled.
  stuck->finish->send(import_done("m"));
  ASSERT_TRUE(state_becomes(id, JobState::Succeeded));
  std::atomic<bool> force{false};
  int sleeps = 0;
  manager_->shutdown(force, [&](std::chrono::milliseconds) { ++sleeps; });
  EXPECT_EQ(sleeps, 0);  // nothing live: the first check returns
}

TEST_F(QueueTest, WaitForNoCancellingJobsWatchesCancellingSlotsAndDrainingWorkers) {
  JobManagerBase& base = *manager_;
  // Nothing is cancelling, so it answers true at once; a sleep would hang here, as no one advances
  // the clock.
  EXPECT_TRUE(block_on(*shell_, [&base] { return base.wait_for_no_cancelling_jobs(35000ms); }));
  config::RETRANSCRIPTION_CANCELLED = config::RETRANSCRIPTION_IN_PROGRESS = true;
  // Runs on its own thread because block_on blocks until the wait is over, while this thread has
  // to advance the clock.
  auto done = std::async(std::launch::async, [&] {
    return block_on(*shell_, [&base] { return base.wait_for_no_cancelling_jobs(300ms); });
  });
  // Three polls use up the 300 ms limit while the worker never finishes.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(eventually([&] { return clock_.sleeping() == 1; }));
    clock_.advance(CANCEL_DRAIN_POLL);
  }
  EXPECT_FALSE(done.get());  // the limit passed

  // Ends the drain of the worker, so that the Cancelling slot set below is the only thing left to
  // wait for.
  config::RETRANSCRIPTION_IN_PROGRESS = false;
  const auto id = enqueue(std::make_shared<FakeJob>());
  ASSERT_TRUE(state_becomes(id, JobState::Running));
  // Sets the state without cancelling the token, so the job stays in Cancelling until the test
  // sends its outcome.
  ASSERT_TRUE(block_on(*shell_, [this, id] { return manager_->set_live_state(id, JobState::Cancelling); }));
  auto drained = std::async(std::launch::async, [&] {
    return block_on(*shell_, [&base] { return base.wait_for_no_cancelling_jobs(35000ms); });
  });
  ASSERT_TRUE(eventually([&] { return clock_.sleeping() == 1; }));
  jobs_.back()->finish->send(std::unexpected(JobError::cancelled()));
  // The slot must be terminal before the clock moves. Otherwise the woken wait would see it still
  // Cancelling, sleep again with no further advance to come, and the get below would not return.
  ASSERT_TRUE(state_becomes(id, JobState::Cancelled));
  clock_.advance(CANCEL_DRAIN_POLL);
  EXPECT_TRUE(drained.get());
}

}  // namespace
}  // namespace corvane::jobs
