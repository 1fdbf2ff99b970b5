// The diarization job: its stage and error texts, and its run over a scripted service with a real migrated
// database: refusals before the engine, cancel during the engine and after persisting, the post-run wait on the
// manual clock, pause and park, and the process-wide flags after every end.
#include "jobs/diarization_job.h"

#include <gtest/gtest.h>

#include "jobs/events.h"
#include "jobs/tests/diarization_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::jobs {
namespace {

using namespace testing;
using diarization::DiarizationStage;

// Runs DiarizationJob under a job manager while ScriptedService plays the engine, and compares end
// states, error texts, analytics ends and process-wide flags. The two plain tests pin the text
// mappings; the fixture tests script the service, enqueue, wait for `entered` or a sleeping clock,
// act, and read the result through ended(). The script's plain fields must be set before the job
// is enqueued, because the running coroutine reads them. Two kinds of time are at work: the job's
// own waits use clock_, which a test has to advance, while the scripted engine polls in real
// milliseconds.
TEST(DiarizationStageText, EveryStageAndTheEngineRange) {
  struct Case {
    DiarizationStage stage;
    std::string word;
    std::string message;
    float progress;
  };
  // The engine's 0 to 100 percent is spread over 4 to 95 in two straight parts that meet at 70.
  // Below 70 the value is 4 + percent * 76 / 70, so 35 gives 42 and 69 gives about 78.914. From 70
  // on it is 80 + (percent - 70) / 2, so 85 gives 87.5 and 100 gives 95. Decode at 2 and segment
  // at 4 come before that range, align at 96 and persist at 98 after it, so progress never steps
  // back.
  const std::vector<Case> cases = {
      {DiarizationStage::decode(), "decode", "Decoding audio", 2.0f},
      {DiarizationStage::segment(), "segment", "Finding speech segments", 4.0f},
      {DiarizationStage::engine(0), "embed", "Analyzing speaker voices", 4.0f},
      {DiarizationStage::engine(35), "embed", "Analyzing speaker voices", 42.0f},
      {DiarizationStage::engine(69), "embed", "Analyzing speaker voices", 78.91428f},
      {DiarizationStage::engine(70), "cluster", "Grouping speakers", 80.0f},
      {DiarizationStage::engine(85), "cluster", "Grouping speakers", 87.5f},
      {DiarizationStage::engine(100), "cluster", "Grouping speakers", 95.0f},
      // A percent above 100 that reached the job unclamped counts as 100.
      {DiarizationStage{DiarizationStage::Kind::Engine, 255}, "cluster", "Grouping speakers", 95.0f},
      {DiarizationStage::align(), "align", "Aligning transcript", 96.0f},
      {DiarizationStage::persist(), "persist", "Saving speakers", 98.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word + " " + std::to_string(c.stage.percent));
    const JobProgress p = translate_stage(c.stage);
    EXPECT_EQ(p.stage, c.word);
    EXPECT_EQ(p.message, c.message);
    EXPECT_FLOAT_EQ(p.progress, c.progress);
  }
}

TEST(DiarizationErrorText, FirstMatchingPhraseDecides) {
  const std::string audio = "Recording audio missing for this meeting";
  const std::string folder = "Recording folder missing for this meeting";
  const std::string models = "Diarization models missing. Reinstall the app to restore them.";
  // The order of the phrase checks matters: "bad audio path, model file gone" names both audio and
  // a model file, and the audio text wins. Matching ignores case, as "No Audio File" and "MODEL
  // FILE unreadable" show, yet the fallback keeps the error's own spelling behind its prefix.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"No Audio File", audio},
      {"bad audio path, model file gone", audio},
      {"no meeting audio file found in /x", audio},
      {"the Recording Folder is gone", folder},
      {"meeting folder outside the root", folder},
      {"missing diarization model file 'plda.npz' in /m", models},
      {"MODEL FILE unreadable", models},
      {"Engine Broke", "Diarization failed: Engine Broke"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(map_diarization_error(error), text) << error;
}

TEST_F(DiarizationJobTest, FinishedRunSucceedsWithItsCountsAndForwardsStages) {
  service_->stages = {DiarizationStage::decode()};
  // The hold keeps the run inside the service, so the flags, the stage and the registration can be
  // inspected while the job is live.
  service_->hold = true;
  const auto id = enqueue_job(make_job(order("m1", 3)));
  ASSERT_TRUE(eventually([&] { return service_->entered.load() == 1; }));
  EXPECT_TRUE(diarization::DIARIZATION_JOB_RUNNING.load());
  EXPECT_EQ(audio::session::DIARIZATION_ACTIVE.load(), 1u);
  // The stage travels through a channel, so it can reach the snapshot later than `entered` reaches
  // 1; hence a second wait instead of a direct check.
  ASSERT_TRUE(eventually([&] {
    auto s = snapshot(id);
    return s && s->stage == "decode";
  }));
  EXPECT_FLOAT_EQ(snapshot(id)->progress, 2.0f);
  // One run per meeting: the job holds the meeting's cancel registration while it runs.
  EXPECT_FALSE(diarization::register_cancellation("m1"));

  // `released` is atomic and may change during the run, unlike `hold`, which has to stay as it was
  // when the job started.
  service_->released = true;
  const auto done = ended(id);
  EXPECT_EQ(done.state, JobState::Succeeded);
  auto completed = events_once(JOB_COMPLETED);
  ASSERT_EQ(completed.size(), 1u);
  // The 3 requested speakers come from the order, while 2 speakers and 3 rows come from the
  // service's default engine_outcome(2, 3). Comparing the compact text also pins the key names and
  // their order.
  EXPECT_EQ(util::to_compact(completed[0].payload.at("result")),
            R"({"kind":"diarization","meetingId":"m1","requestedSpeakerCount":3,"speakerCount":2,"assignedRowCount":3})");
  EXPECT_EQ(ends(), (std::vector<std::vector<std::string>>{{"success", "completed", "initial"}}));
  ASSERT_EQ(service_->calls().size(), 1u);
  EXPECT_EQ(service_->calls()[0].requested_speaker_count, 3u);
  expect_flags_restored();
  // A registration that succeeds here shows that the run gave its own up. It has to be cleared
  // again with the value it returned, or it would block a later run of m1 in this process.
  auto again = diarization::register_cancellation("m1");
  ASSERT_TRUE(again) << "the registration is cleared at the run's end";
  diarization::clear_cancellation("m1", *again);
}

TEST_F(DiarizationJobTest, RefusalsBeforeTheEngineFailWithTheirTexts) {
  // A transfer defers the run.
  audio::session::TRANSFER_IN_PROGRESS = true;
  // A deferred run ends as Failed for the job list, but its analytics end reads "cancelled" with
  // the reason "deferred"; the two are checked separately because they differ.
  auto done = ended(enqueue_job(make_job(order("m1"))));
  EXPECT_EQ(done.state, JobState::Failed);
  EXPECT_EQ(done.error, std::string(TRANSFER_REFUSAL));
  // The flag is process-wide and must be lowered before the next job, which would otherwise be
  // refused for the transfer and not for the registration.
  audio::session::TRANSFER_IN_PROGRESS = false;
  expect_flags_restored();

  // Another run of the meeting is registered.
  auto other = diarization::register_cancellation("m2");
  ASSERT_TRUE(other);
  done = ended(enqueue_job(make_job(order("m2"))));
  EXPECT_EQ(done.error, "diarization already running for meeting m2");
  diarization::clear_cancellation("m2", *other);

  // The service counts an entry before it holds or answers, so 0 shows that neither refusal got as
  // far as the engine.
  EXPECT_EQ(service_->entered.load(), 0);
  EXPECT_EQ(ends(), (std::vector<std::vector<std::string>>{{"cancelled", "deferred", "initial"},
                                                           {"failed", "diarization_failed", "initial"}}));
  expect_flags_restored();
}

TEST_F(DiarizationJobTest, ServiceErrorsAreMappedAndACrashIsReported) {
  // RunError carries two parts here. The first is mapped to the user's text; the second, "gone",
  // must not lead to a diarization-degraded event.
  service_->answer = [](bool) {
    return diarization::service::RunResult(
        std::unexpected(diarization::service::RunError{"no meeting audio file found in /x", "gone"}));
  };
  auto done = ended(enqueue_job(make_job(order("m1"))));
  EXPECT_EQ(done.state, JobState::Failed);
  EXPECT_EQ(done.error, "Recording audio missing for this meeting");
  EXPECT_TRUE(shell_->events_named("diarization-degraded").empty());

  // The flag is read on the next entry, so the same service answers the first job with an error
  // and throws out of the second. The exception's text ends up quoted inside the crash message,
  // and the flags must be restored on that path too.
  service_->throw_in_run = true;
  done = ended(enqueue_job(make_job(order("m1"))));
  EXPECT_EQ(done.error, "Diarization crashed unexpectedly: \"engine exploded\"");
  EXPECT_EQ(ends(), (std::vector<std::vector<std::string>>{{"failed", "diarization_failed", "initial"},
                                                           {"failed", "diarization_failed", "initial"}}));
  expect_flags_restored();
}

TEST_F(DiarizationJobTest, CancelInTheEngineCancelsUnlessTheResultWasPersisted) {
  struct Case {
    bool persisted;
    JobState end;
  };
  // Both cases get the same cancel during the hold and differ only in what the service returns
  // afterwards. An error without a persisted result ends the job as Cancelled; a persisted outcome
  // is kept and ends it as Succeeded.
  for (const auto& c : {Case{false, JobState::Cancelled}, Case{true, JobState::Succeeded}}) {
    SCOPED_TRACE(c.persisted);
    service_->hold = true;
    // The counter runs on across jobs, so without this reset the wait for exactly 1 would pass at
    // once in the second round, before that job had entered the service.
    service_->entered = 0;
    const bool persisted = c.persisted;
    // The lambda stays in the service after this round, so it captures a copy of the bool and not
    // a reference to the loop's case.
    service_->answer = [persisted](bool cancelled) {
      EXPECT_TRUE(cancelled) << "the token's cancel reaches the cancel flag";
      if (!persisted) {
        return diarization::service::RunResult(
            std::unexpected(diarization::service::RunError{"speaker diarization cancelled", std::nullopt}));
      }
      return diarization::service::RunResult(engine_outcome(2, 3, true));
    };
    const auto id = enqueue_job(make_job(order("m1")));
    ASSERT_TRUE(eventually([&] { return service_->entered.load() == 1; }));
    // `released` stays false, so the cancel is the only thing that can end the hold.
    block_on(*shell_, [this, id] { return manager_->cancel(id); });
    const auto done = ended(id);
    EXPECT_EQ(done.state, c.end);
    EXPECT_FALSE(done.error);
    expect_flags_restored();
  }
  EXPECT_EQ(ends(), (std::vector<std::vector<std::string>>{{"cancelled", "cancelled", "initial"},
                                                           {"success", "completed", "initial"}}));
}

TEST_F(DiarizationJobTest, NoAssignedRowWaitsTenTimesTwoSecondsThenSucceeds) {
  // With zero assigned rows and no transcript row in the database, each look at the meeting comes
  // back empty and the job uses up its full number of waits.
  service_->answer = [](bool) { return diarization::service::RunResult(engine_outcome(0, 0, false)); };
  add_meeting("m1", "Standup_2024-05-02_10-00");
  const auto id = enqueue_job(make_job(order("m1")));
  for (int i = 0; i < REATTRIBUTE_ATTEMPTS; ++i) {
    // The job has to be asleep before the clock moves. An advance made too early would not count
    // for a sleep that starts later, and the loop would then hang on that wait.
    ASSERT_TRUE(eventually([&] { return clock_.sleeping() == 1; })) << "wait " << i;
    EXPECT_EQ(snapshot(id)->state, JobState::Running);
    clock_.advance(REATTRIBUTE_INTERVAL);
  }
  const auto done = ended(id);
  EXPECT_EQ(done.state, JobState::Succeeded);
  const auto requested = clock_.requested();
  // Counting only sleeps of exactly the reattribute interval keeps sleeps of other lengths on the
  // same clock out of the total.
  EXPECT_EQ(std::count(requested.begin(), requested.end(), std::chrono::steady_clock::duration(REATTRIBUTE_INTERVAL)),
            REATTRIBUTE_ATTEMPTS);
  auto completed = events_once(JOB_COMPLETED);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].payload.at("result").at("assignedRowCount"), 0);
  EXPECT_EQ(ends(), (std::vector<std::vector<std::string>>{{"success", "completed", "initial"}}));
  expect_flags_restored();
}

TEST_F(DiarizationJobTest, ARowThatAppearsIsReattributedOnceAndACancelEndsTheWait) {
  // One speaker but zero assigned rows: the count of rows is what starts the post-run wait, even
  // though the outcome is persisted.
  service_->answer = [](bool) { return diarization::service::RunResult(engine_outcome(1, 0)); };
  add_meeting("m1", "Standup_2024-05-02_10-00");
  util::testing::LogCapture logs;
  auto id = enqueue_job(make_job(order("m1")));
  ASSERT_TRUE(eventually([&] { return clock_.sleeping() == 1; }));
  // The row is inserted while the job sleeps in its first wait, so the look after the advance is
  // the first one that can find it.
  add_row("m1", "r1");
  clock_.advance(REATTRIBUTE_INTERVAL);
  EXPECT_EQ(ended(id).state, JobState::Succeeded);
  // Exactly one message means one reattribution. It updates no rows, since the scripted service
  // only returns an outcome and writes no artifact.
  EXPECT_EQ(logs.messages(util::LogLevel::Info, "corvane::jobs::diarization_job"),
            (std::vector<std::string>{"[diarization-reattribute] post-run reattribute for m1: artifact_present=false "
                                      "rows_updated=0 attributed=0/0"}));
  EXPECT_EQ(clock_.requested().size(), 1u);

  // A cancel during the wait ends it at once; the job still succeeds.
  add_meeting("m2", "Other_2024-05-02_10-00");
  id = enqueue_job(make_job(order("m2")));
  ASSERT_TRUE(eventually([&] { return clock_.sleeping() == 1; }));
  // The clock is not advanced for this job, so its end can only come from the cancel. The request
  // count goes from 1 to 2, one sleep for each job. It ends as Succeeded because the result was
  // already persisted when the cancel arrived.
  block_on(*shell_, [this, id] { return manager_->cancel(id); });
  EXPECT_EQ(ended(id).state, JobState::Succeeded);
  EXPECT_EQ(clock_.requested().size(), 2u);
  expect_flags_restored();
}

TEST_F(DiarizationJobTest, PauseParksTheEngineAndAnEngineThatNeverParksTimesOut) {
  service_->hold = true;
  auto job = make_job(order("m1"));
  const auto id = enqueue_job(job);
  ASSERT_TRUE(eventually([&] { return service_->entered.load() == 1; }));
  ASSERT_TRUE(block_on(*shell_, [this, id] { return manager_->pause(id); }));
  EXPECT_TRUE(diarization::DIARIZATION_PAUSED.load());
  // Pausing has two steps: the request raises DIARIZATION_PAUSED at once, but the state becomes
  // Paused only after a poll on the manual clock sees the engine parked. The predicate therefore
  // moves the clock on each try.
  ASSERT_TRUE(eventually([&] {
    clock_.advance(PARK_POLL);
    return snapshot(id)->state == JobState::Paused;
  }));
  // A limit of zero still succeeds, because the engine is already parked when the wait begins.
  EXPECT_TRUE(block_on(*shell_, [job] { return job->wait_parked(std::chrono::milliseconds(0)); }).has_value());
  ASSERT_TRUE(block_on(*shell_, [this, id] { return manager_->resume(id); }));
  EXPECT_FALSE(diarization::DIARIZATION_PAUSED.load());
  // Resume lowers the request; the parked flag follows only when the scripted engine comes round
  // its loop again, about a millisecond later, so it is polled.
  EXPECT_TRUE(eventually([] { return !diarization::DIARIZATION_PARKED.load(); }));

  // Running but never parked (the engine ignores the pause request here): the wait gives up at its limit.
  auto waited = std::async(std::launch::async, [this, job] {
    return block_on(*shell_, [job] { return job->wait_parked(std::chrono::milliseconds(1000)); });
  });
  while (waited.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clock_.advance(DIARIZATION_PARK_POLL);
  const auto timed_out = waited.get();
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message, std::string(PARK_TIMEOUT));

  service_->released = true;
  EXPECT_EQ(ended(id).state, JobState::Succeeded);
  // After the run a wait for parking answers at once.
  EXPECT_TRUE(block_on(*shell_, [job] { return job->wait_parked(std::chrono::milliseconds(0)); }).has_value());
  expect_flags_restored();
}

TEST_F(DiarizationJobTest, ForceRemoveClearsThePauseFlagOnlyForAJobPastTheQueue) {
  service_->hold = true;
  // The held m1 keeps m2 in the queue, which gives one job on each side of the distinction under
  // test.
  const auto running = enqueue_job(make_job(order("m1")));
  ASSERT_TRUE(eventually([&] { return service_->entered.load() == 1; }));
  const auto queued = enqueue_job(make_job(order("m2")));
  ASSERT_TRUE(block_on(*shell_, [this, running] { return manager_->pause(running); }));

  // The pause belongs to m1. Clearing the flag when m2 is removed would let the paused engine run
  // on while its job still counts as paused.
  ASSERT_TRUE(block_on(*shell_, [this, queued] { return manager_->force_remove(queued); }));
  EXPECT_TRUE(diarization::DIARIZATION_PAUSED.load()) << "a queued diarization leaves the flag alone";
  ASSERT_TRUE(block_on(*shell_, [this, running] { return manager_->force_remove(running); }));
  EXPECT_FALSE(diarization::DIARIZATION_PAUSED.load());
  // The removed job's cancelled token stops the engine; its run still restores the flags.
  expect_flags_restored();
}

}  // namespace
}  // namespace corvane::jobs
