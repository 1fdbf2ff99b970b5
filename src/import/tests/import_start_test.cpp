// The start of an import as a job, its starter's waits for the import flag and the batch-audio slot, and what the
// reporter and the crash guard send, with a stand-in for the run.
#include "import/import_start.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

#include "audio/session/facade.h"
#include "config/batch_abort_flags.h"
#include "jobs/tests/job_test_support.h"
#include "shell/task_handle.h"

namespace corvane::import {
namespace {

using namespace std::chrono_literals;
using jobs::JobState;

// Tests the start of an import along two paths: start() goes through the job manager and gives
// back a job id, while run_starter() calls the starter itself and waits for the tasks it leaves
// behind. Both take their waits from launch() and a fake run from the test, so outcomes are read
// from job snapshots, shell events and error texts. The import flags and the batch-audio slot are
// process-wide, so a test that leaves one raised or held can change the result of the next.
class ImportStartTest : public jobs::testing::JobManagerTest {
 protected:
  void TearDown() override {
    // A failed assertion can leave a test before it lowers this flag, so it is lowered here as
    // well.
    audio::session::TRANSFER_IN_PROGRESS = false;
    // The import jobs unlisten from the shell when they go: let them go while it is still there.
    remove_all_and_wait_for(config::IMPORT_IN_PROGRESS);
    jobs::testing::JobManagerTest::TearDown();
    config::IMPORT_PAUSED = config::IMPORT_PARKED = false;
  }

  // With a retry each 5 ms and a limit of 200 ms, a blocked start has room for about 40 tries
  // before it refuses, which keeps the refusal tests short.
  ImportLaunch launch(ImportRun run) {
    ImportLaunch l;
    l.run = std::move(run);
    l.retry_interval = 5ms;
    l.flag_limit = 200ms;
    l.slot_limit = 200ms;
    return l;
  }
  // The result carries the title of the request it was handed, so the completion event shows which
  // title reached the run. The lambda captures nothing, so its coroutine does not depend on the
  // lambda object staying alive.
  static ImportRun succeeding() {
    return [](std::optional<std::string>, std::string, ImportRequest request,
              util::DiarizationAttemptKind) -> shell::Task<util::Result<ImportResult>> {
      co_return ImportResult{"meeting-1", request.title, 3, 12.5};
    };
  }
  // An absent provider is passed on as absent, not replaced by a default here. The request and the
  // run are captured by reference, which holds because block_on waits within this call.
  util::Result<ImportStarted> start(std::optional<std::string> provider, ImportRun run, std::string title = "Talk") {
    ImportRequest request{"/tmp/in.wav", std::move(title), std::nullopt, std::nullopt, std::move(provider)};
    return jobs::testing::block_on(*shell_, [&] {
      return start_import_audio_with_attempt(*shell_, request, jobs::JobOrigin::Desktop,
                                             util::DiarizationAttemptKind::Initial, launch(std::move(run)));
    });
  }
  // Runs a starter directly (as the job runner would) and waits for its reporter and crash guard.
  util::Status run_starter(ImportRun run, const std::string& scope = "scope-1") {
    std::promise<std::pair<shell::TaskHandle, shell::TaskHandle>> handles;
    auto starter = make_import_starter(*shell_, scope, ImportRequest{"/tmp/in.wav", "Talk"},
                                       util::DiarizationAttemptKind::Initial, launch(std::move(run)),
                                       [&handles](shell::TaskHandle r, shell::TaskHandle g) {
                                         // A promise takes one value, so a second call of this
                                         // callback would throw.
                                         handles.set_value({r, g});
                                       });
    auto status = jobs::testing::block_on(*shell_, [&] { return starter("job-x"); });
    if (status) {
      // The handles are asked for after a successful start alone: if a refused starter had not
      // called back, get() would block for good.
      auto [reporter, guard] = handles.get_future().get();
      reporter_ = reporter;
      // Callers check events and flags straight after this returns, with no wait of their own, so
      // the guard has to be finished first.
      guard.blocking_join();
    }
    return status;
  }
  // Filtering by scope keeps apart the errors of two runs made in the same test on one shell.
  std::vector<std::string> errors_of(const std::string& scope) {
    std::vector<std::string> out;
    for (const auto& e : shell_->events_named("import-error")) {
      if (e.payload["scope_id"] == scope) out.push_back(e.payload["error"].get<std::string>());
    }
    return out;
  }
  shell::TaskHandle reporter_;
};

TEST_F(ImportStartTest, TheFinishingSavingRefusalHoldsBackLocalProvidersOnly) {
  env_->word = config::PHASE_STOPPING;
  for (const auto* local : {"parakeet", "localWhisper"}) {
    auto refused = start(std::string(local), succeeding());
    ASSERT_FALSE(refused) << local;
    EXPECT_EQ(refused.error(), FINISHING_SAVING_REFUSAL);
  }
  EXPECT_FALSE(start(std::nullopt, succeeding())) << "no provider is the local Whisper engine";
  // The refusal comes before a job is made, so no failed or queued entry is left in the list.
  EXPECT_TRUE(list().empty());

  // The phase is still stopping here, so the provider is what makes the difference.
  auto queued = start(std::string("openai"), succeeding());
  ASSERT_TRUE(queued) << queued.error();
  EXPECT_EQ(queued->message, "Import enqueued");
  ASSERT_TRUE(queued->job_id);
  auto job = snapshot(*queued->job_id);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->resource_class, jobs::ResourceClass::Cloud);
  ASSERT_TRUE(job->retry_manifest);
}

TEST_F(ImportStartTest, AStartedJobSucceedsWithTheRunsMeetingAndTheFlagsClear) {
  auto first = start(std::string("parakeet"), succeeding());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(state_becomes(*first->job_id, JobState::Succeeded));
  EXPECT_EQ(snapshot(*first->job_id)->resource_class, jobs::ResourceClass::LocalWhisper);
  EXPECT_EQ(snapshot(*first->job_id)->meeting_id, "meeting-1");
  // Success can be visible before the flag is down, hence the wait. The slot is then checked once
  // without waiting, so it must be free no later than the flag.
  ASSERT_TRUE(jobs::testing::eventually([] { return !config::IMPORT_IN_PROGRESS.load(); }));
  EXPECT_FALSE(config::batch_audio_slot().active_job());
  auto complete = shell_->events_named("import-complete");
  ASSERT_EQ(complete.size(), 1u);
  // The first 50 characters end just after the comma behind the meeting id, so this fixes the
  // first two keys and their order and leaves the rest of the payload open.
  EXPECT_EQ(util::to_compact(complete[0].payload).substr(0, 50),
            R"({"duration_seconds":12.5,"meeting_id":"meeting-1",)");
  EXPECT_EQ(complete[0].payload["segments_count"], 3);

  // The same request again must get a new id and run through, which it could not do if the first
  // job still held the flag or the slot.
  auto second = start(std::string("parakeet"), succeeding());
  ASSERT_TRUE(second);
  EXPECT_NE(*second->job_id, *first->job_id);
  EXPECT_TRUE(state_becomes(*second->job_id, JobState::Succeeded));
}

TEST_F(ImportStartTest, TheTitleIsCleanedBeforeTheJobAndTheRunSeeIt) {
  // The newline, the tab and the 0x01 byte are dropped without a space in their place, so the two
  // words join as "Call2024".
  auto started = start(std::string("openai"), succeeding(), "Call\n\t2024\x01");
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(state_becomes(*started->job_id, JobState::Succeeded));
  EXPECT_EQ(snapshot(*started->job_id)->display_title, "Call2024");
  auto complete = shell_->events_named("import-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload["title"], "Call2024") << "the run was given the cleaned title";
}

TEST_F(ImportStartTest, NoJobManagerRefusesAndTheStartedRecordLeavesOutAMissingId) {
  auto bare = shell::HeadlessShell::build({});
  ASSERT_TRUE(bare);
  auto refused = jobs::testing::block_on(**bare, [&] {
    return start_import_audio_with_attempt(**bare, ImportRequest{"/tmp/in.wav", "Talk"}, jobs::JobOrigin::Agent,
                                           util::DiarizationAttemptKind::Initial, launch(succeeding()));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "JobManager unavailable");
  // A missing id leaves the key out altogether; it is not written as null.
  EXPECT_EQ(util::to_compact(to_json(ImportStarted{"Import enqueued", std::nullopt})), R"({"message":"Import enqueued"})");
  EXPECT_EQ(util::to_compact(to_json(ImportStarted{"Import enqueued", "j"})),
            R"({"message":"Import enqueued","jobId":"j"})");
}

TEST_F(ImportStartTest, TheStarterWaitsForTheImportFlagAndGoesOnOnceItIsFree) {
  config::IMPORT_IN_PROGRESS = true;
  // Nobody lowers the flag during this call, so the starter uses up its 200 ms and then refuses.
  auto held = run_starter(succeeding());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "Import already in progress");
  EXPECT_TRUE(config::IMPORT_IN_PROGRESS) << "the other import's flag is not taken from it";

  // The flag falls after 20 ms, about four retries in and well inside the 200 ms limit.
  std::thread release([] {
    std::this_thread::sleep_for(20ms);
    config::IMPORT_IN_PROGRESS = false;
  });
  auto started = run_starter(succeeding());
  // The join comes before the checks, since destroying a thread that is still joinable ends the
  // process.
  release.join();
  EXPECT_TRUE(started) << started.error();
  EXPECT_FALSE(config::IMPORT_IN_PROGRESS);
}

TEST_F(ImportStartTest, ATransferOrAHeldSlotRefusesWithTheFlagGivenBack) {
  audio::session::TRANSFER_IN_PROGRESS = true;
  auto transfer = run_starter(succeeding());
  ASSERT_FALSE(transfer);
  EXPECT_EQ(transfer.error(), "A recordings transfer is in progress. Try again once it finishes.");
  EXPECT_FALSE(config::IMPORT_IN_PROGRESS);
  audio::session::TRANSFER_IN_PROGRESS = false;

  // The guard lives to the end of the test, so the slot stays taken during the start below.
  auto retranscription = config::batch_audio_slot().acquire_batch_audio_job(config::BatchAudioJob::Retranscription);
  ASSERT_TRUE(retranscription);
  // Both requests are raised beforehand, so a start that cleared the cancel request before it had
  // the slot would be caught below.
  config::IMPORT_PAUSED = config::IMPORT_CANCELLED = true;
  auto slot = run_starter(succeeding());
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error(), "Cannot start audio import while retranscription is in progress.");
  EXPECT_FALSE(config::IMPORT_IN_PROGRESS);
  EXPECT_TRUE(config::IMPORT_CANCELLED) << "a refused start leaves the requests alone";
}

TEST_F(ImportStartTest, ARunThatThrowsOrIsAbortedSendsOneCrashTextAndFreesEverything) {
  // The co_return after the throw is what makes this lambda a coroutine. Without it the exception
  // would leave the call itself instead of passing through the task.
  ImportRun throwing = [](std::optional<std::string>, std::string, ImportRequest,
                          util::DiarizationAttemptKind) -> shell::Task<util::Result<ImportResult>> {
    throw std::runtime_error("boom");
    co_return util::fail("unreachable");
  };
  // Raised beforehand, so finding it down afterwards shows that it was cleared and not merely
  // unused.
  config::IMPORT_PARKED = true;
  // The start itself counts as a success; the crash arrives later, as an error event with the
  // fixed text and not "boom".
  ASSERT_TRUE(run_starter(throwing, "crash"));
  EXPECT_EQ(errors_of("crash"), std::vector<std::string>{std::string(WORKER_CRASHED)});
  EXPECT_FALSE(config::IMPORT_IN_PROGRESS);
  EXPECT_FALSE(config::IMPORT_PARKED);
  EXPECT_FALSE(config::batch_audio_slot().active_job());

  // A reporter stopped from outside ends with TaskCancelled at its next await.
  std::atomic<bool> held_while_running{false};
  ImportRun aborted = [&held_while_running](std::optional<std::string>, std::string, ImportRequest,
                                            util::DiarizationAttemptKind) -> shell::Task<util::Result<ImportResult>> {
    // Read from inside the run, where both must be held at once. With no active job the optional
    // is empty and compares unequal, giving false.
    held_while_running = config::IMPORT_IN_PROGRESS.load() &&
                         config::batch_audio_slot().active_job() == config::BatchAudioJob::Import;
    throw shell::TaskCancelled{};
    co_return util::fail("unreachable");
  };
  ASSERT_TRUE(run_starter(aborted, "abort"));
  EXPECT_TRUE(held_while_running);
  // A cancelled task is reported with a different text from a crash, again exactly once.
  EXPECT_EQ(errors_of("abort"), std::vector<std::string>{std::string(WORKER_TERMINATED)});
  EXPECT_FALSE(config::IMPORT_IN_PROGRESS);
  EXPECT_FALSE(config::batch_audio_slot().active_job());
}

TEST_F(ImportStartTest, ProgressGoesToTheJobOnlyWithAJobId) {
  emit_progress(*shell_, std::nullopt, "s", "copying", 5, "Creating meeting folder...");
  EXPECT_TRUE(shell_->events_named("job-progress").empty());
  emit_progress(*shell_, std::string("j"), "s", "vad", 40, "m");
  auto progress = shell_->events_named("import-progress");
  // Both calls reach the import's own event, with or without a job id.
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(util::to_compact(progress[1].payload),
            R"({"scope_id":"s","stage":"vad","progress_percentage":40,"message":"m"})");
  auto job = shell_->events_named("job-progress");
  ASSERT_EQ(job.size(), 1u);
  // The job's event carries the id in place of the scope, and the whole number 40 becomes 40.0.
  EXPECT_EQ(util::to_compact(job[0].payload), R"({"id":"j","message":"m","progress":40.0,"stage":"vad"})");
}

}  // namespace
}  // namespace corvane::import
