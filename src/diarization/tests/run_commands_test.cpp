// run_diarization and cancel_diarization as the page calls them: the checks before a run, the transfer deferral,
// one run per meeting and DIARIZATION_ACTIVE across runs, cancellation, the answer's summary, the
// "diarization-degraded" event and the analytics end of every attempt; and the cancellation registry itself.
#include "diarization/commands.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "audio/session/facade.h"
#include "diarization/cancellation.h"
#include "diarization/live_precompute/hand_off.h"
#include "diarization/live_precompute/recorder.h"
#include "diarization/live_precompute/sealed_staging.h"
#include "diarization/service/outcome_signal.h"
#include "diarization/tests/review_test_support.h"
#include "diarization/tests/run_test_support.h"
#include "finalize/analytics_events.h"
#include "util/testing/log_capture.h"

namespace corvane::diarization {
namespace {

namespace fs = std::filesystem;
using util::OrderedJson;
using util::testing::write_file;

using testing::FIXTURE_FOLDER;
// Answers are compared as whole strings, so key order and spacing count too. Both the real engine
// on the fixture meeting and the canned fixture turns must give this text.
constexpr std::string_view kSuccess =
    R"({"status":"success","reason":"completed","speakerCountBucket":"2","assignedSegmentCountBucket":"1-10"})";

TEST(CancellationRegistry, OneRunPerMeetingAndOnlyItsOwnFlagClearsIt) {
  auto first = register_cancellation("reg-a");
  ASSERT_TRUE(first);
  auto refused = register_cancellation("reg-a");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "diarization already running for meeting reg-a");
  EXPECT_TRUE(register_cancellation(" reg-a") && register_cancellation("REG-A")) << "ids are compared exactly";

  // The request sets the flag that the first run holds. Clearing with that same flag frees the id,
  // and the next registration gets a fresh, unset flag, so an old cancel does not carry over to a
  // new run.
  EXPECT_TRUE(request_cancellation("reg-a"));
  EXPECT_TRUE((*first)->load());
  clear_cancellation("reg-a", *first);
  auto second = register_cancellation("reg-a");
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)->load());
  // The entry now holds the second run's flag, so clearing with the first one must change nothing.
  // If the id alone decided, a run that ends late would drop its successor's entry and let a third
  // run start beside it.
  clear_cancellation("reg-a", *first);  // a late end of the first run
  EXPECT_FALSE(register_cancellation("reg-a")) << "the second run's entry stays";
  clear_cancellation("reg-a", *second);
  EXPECT_FALSE(request_cancellation("reg-a"));
}

// Adds the run commands to the review shell, lets a test swap the engine through engine_, and
// records the analytics events so that ends() can list how the attempts finished.
class RunCommandsTest : public testing::SpeakerReviewTest {
 protected:
  std::vector<shell::CommandEntry> extra_commands() override {
    DiarizationCommandDeps deps;
    // engine_ is read when a run builds its engine, not when the table is made. A test can
    // therefore set or replace it after SetUp; while it is empty, the real engine is built from
    // the installed models.
    deps.engine_builder = [this](const DiarizeCoreModelPaths& paths, diarize_core::SegmentorConfig config) {
      return engine_ ? engine_(paths, config) : build_diarize_core_engine(paths, config);
    };
    return diarization_commands(std::move(deps));
  }

  void SetUp() override {
    SpeakerReviewTest::SetUp();
    // The exchange returns the sink that was in place, which is kept so that TearDown can put it
    // back.
    previous_sink_ = finalize::exchange_event_sink([this](const std::string& name, const finalize::EventProperties& p) {
      std::lock_guard lock(mutex_);
      analytics_.push_back({name, p});
    });
  }
  void TearDown() override {
    // The installed sink captures this fixture, so it is taken out first, before the base class
    // drops the shell and closes the pool.
    finalize::exchange_event_sink(std::move(previous_sink_));
    SpeakerReviewTest::TearDown();
  }

  // Meeting `id` recorded into `folder` under the root, with its rows; the models installed.
  void fixture_meeting(const std::string& id = "m1", std::string_view folder = FIXTURE_FOLDER) {
    // The models go into the app data folder that the shell's hook reports. Two meetings in one
    // test need different folder names, since both lie under the same root.
    testing::install_fixture_models(tmp_.app_data());
    testing::write_meeting_folder(root_ / folder, id);
    testing::finalize_fixture_rows(pool(), id, root_ / folder, std::string(folder));
  }

  std::string run(const std::string& id = "m1", OrderedJson extra = OrderedJson::object()) {
    // Set after the extra arguments are in place, so id wins over a meetingId among them.
    extra["meetingId"] = id;
    return call("run_diarization", std::move(extra));
  }
  // Returns while the run is still going, so a test can look at the active count, cancel, or start
  // another run in the meantime.
  std::future<shell::InvokeOutcome> run_async(const std::string& id) {
    return shell_->invoke_async("run_diarization", shell::InvokeBody(OrderedJson{{"meetingId", id}}));
  }
  // Gives the same text form as call(), so blocking and asynchronous runs compare with the same
  // strings. It consumes the future, so it can be used once per run.
  static std::string answer(std::future<shell::InvokeOutcome>& pending) {
    auto a = pending.get();
    return a ? util::to_compact(*a) : "error: " + util::to_compact(a.error());
  }
  std::vector<std::string> degraded_reasons() {
    std::vector<std::string> out;
    for (const auto& e : shell_->events_named("diarization-degraded")) {
      // The helper expects events of m1 alone; a degraded run of another meeting would fail here.
      // Events add up over a test until clear_events().
      EXPECT_EQ(e.payload.at("meetingId"), "m1");
      out.push_back(e.payload.at("reason").get<std::string>());
    }
    return out;
  }
  // The (status, reason) of every analytics end sent.
  std::vector<std::pair<std::string, std::string>> ends() {
    // The sink may be called on the thread that finishes a run while the test reads here, so both
    // sides take the lock.
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [name, p] : analytics_) {
      EXPECT_EQ(name, "speaker_diarization_session_finished");
      out.emplace_back(p.at("status"), p.at("reason"));
    }
    return out;
  }

  EngineBuilder engine_;
  finalize::EventSink previous_sink_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, finalize::EventProperties>> analytics_;
};

TEST_F(RunCommandsTest, ChecksBeforeARun) {
  EXPECT_EQ(run("  "), R"(error: "meetingId must not be empty")");
  EXPECT_EQ(call("cancel_diarization", {{"meetingId", " \t"}}), R"(error: "meetingId must not be empty")");
  add_meeting("bare");
  EXPECT_EQ(run("bare"), R"(error: "no recording folder recorded for meeting bare")");
  // The meeting still has no folder, yet the answer changes to the switch's error: the switch is
  // checked before the folder.
  set_switch(false);
  EXPECT_EQ(run("bare"), R"(error: "Speaker Diarization is disabled in Settings.")");
  EXPECT_EQ(run("bare", {{"recordingStartDiarization", true}}),
            R"(error: "no recording folder recorded for meeting bare")")
      << "a diarization decided at the recording's start passes the switch";
  // Refused calls are not attempts: they send no analytics end and leave no active count behind.
  EXPECT_TRUE(ends().empty());
  EXPECT_EQ(audio::session::DIARIZATION_ACTIVE.load(), 0u);
}

TEST_F(RunCommandsTest, TheFixtureMeetingAnswersItsSummary) {
  fixture_meeting();
  // With the switch off, the success below also shows that the start flag carries the run through
  // to its end. engine_ is empty, so the real engine builder is used.
  set_switch(false);
  util::testing::LogCapture logs;
  EXPECT_EQ(run("m1", {{"recordingStartDiarization", true}}), kSuccess);
  EXPECT_EQ(logs.count_containing("diarization complete for m1: 2 speakers, "), 1u);
  EXPECT_TRUE(degraded_reasons().empty());
  EXPECT_EQ(ends(), (std::vector<std::pair<std::string, std::string>>{{"success", "completed"}}));
  EXPECT_TRUE(fs::exists(root_ / FIXTURE_FOLDER / "diarization.json"));
  EXPECT_EQ(audio::session::DIARIZATION_ACTIVE.load(), 0u);
}

TEST_F(RunCommandsTest, ATransferDefersTheRun) {
  fixture_meeting();
  audio::session::TRANSFER_IN_PROGRESS = true;
  const std::string answered = run();
  // The flag is shared by the whole process, so it is reset before the answer is checked. A
  // deferred run answers normally instead of failing, but still sends an analytics end.
  audio::session::TRANSFER_IN_PROGRESS = false;
  EXPECT_EQ(answered,
            R"({"status":"cancelled","reason":"deferred","speakerCountBucket":"unknown","assignedSegmentCountBucket":"unknown"})");
  EXPECT_EQ(ends(), (std::vector<std::pair<std::string, std::string>>{{"cancelled", "deferred"}}));
  EXPECT_EQ(audio::session::DIARIZATION_ACTIVE.load(), 0u);
  EXPECT_FALSE(fs::exists(root_ / FIXTURE_FOLDER / "diarization.json"));
}

TEST_F(RunCommandsTest, OneRunPerMeetingAndTheActiveCountAcrossMeetings) {
  fixture_meeting("m1");
  fixture_meeting("m2", "Review_2025-03-04_10-07");
  auto gate1 = std::make_shared<testing::EngineGate>();
  auto gate2 = std::make_shared<testing::EngineGate>();
  std::atomic<int> builds{0};
  engine_ = [&](const DiarizeCoreModelPaths& p, diarize_core::SegmentorConfig c) {
    // Gates are handed out in order of engine builds: m1 sees 0 and gets gate1, m2 sees 1 and gets
    // gate2. This relies on m1 reaching its gate before m2 starts, and on the refused second run
    // of m1 building no engine.
    auto gate = builds.fetch_add(1) == 0 ? gate1 : gate2;
    return testing::canned_engine(testing::fixture_turns_result(), gate)(p, c);
  };
  auto first = run_async("m1");
  gate1->wait_entered();
  EXPECT_EQ(run("m1"), R"(error: "diarization already running for meeting m1")");
  auto second = run_async("m2");
  gate2->wait_entered();
  EXPECT_EQ(audio::session::DIARIZATION_ACTIVE.load(), 2u);
  gate1->released = true;
  EXPECT_EQ(answer(first), kSuccess);
  EXPECT_EQ(audio::session::DIARIZATION_ACTIVE.load(), 1u) << "one run's end leaves the other counted";
  gate2->released = true;
  EXPECT_EQ(answer(second), kSuccess);
  EXPECT_EQ(audio::session::DIARIZATION_ACTIVE.load(), 0u);
}

TEST_F(RunCommandsTest, CancellingARunInTheEngine) {
  util::testing::LogCapture logs;
  EXPECT_EQ(call("cancel_diarization", {{"meetingId", "m1"}}), "null");
  EXPECT_EQ(logs.count_containing("diarization cancellation requested"), 0u);

  fixture_meeting();
  auto gate = std::make_shared<testing::EngineGate>();
  engine_ = testing::canned_engine(testing::fixture_turns_result(), gate);
  auto pending = run_async("m1");
  gate->wait_entered();
  EXPECT_EQ(call("cancel_diarization", {{"meetingId", "m1"}}), "null");
  // The test does not release the gate, so the cancel is what ends the run. The page gets the
  // engine's general failure text, while analytics report a cancellation and no degraded event is
  // sent.
  EXPECT_EQ(answer(pending), R"(error: "diarization failed: speaker diarization failed")");
  EXPECT_EQ(logs.count_containing("diarization cancellation requested for m1"), 1u);
  EXPECT_TRUE(degraded_reasons().empty());
  EXPECT_EQ(ends(), (std::vector<std::pair<std::string, std::string>>{{"cancelled", "cancelled"}}));
  // The registration is gone: the meeting runs again.
  engine_ = testing::canned_engine(testing::fixture_turns_result());
  EXPECT_EQ(run(), kSuccess);
}

TEST_F(RunCommandsTest, ACancelWhileTheRecordingsPrecomputeDrainsCancelsTheRunAndADiscardDropsAStagedEntry) {
  fixture_meeting();
  // The run's way of taking a staged entry is a replaceable, shared hook; the previous one is put
  // back at the end of the test.
  const StagedTake previous = exchange_staged_take(live_precompute::take_staged_diarization_result_cancellable);
  std::promise<void> open;
  auto opened = open.get_future().share();
  // A precompute whose worker never gets going, as one behind a pipeline thread that does not end.
  auto stalled = [&] {
    return live_precompute::LiveDiarizationRecorder::start_with(
        [opened]() -> util::Result<std::unique_ptr<live_precompute::StagedSession>> {
          opened.wait();
          return util::fail("stalled");
        });
  };
  auto recorder = stalled();
  // The folder is set before sealing, because the run and the discard command look for the staged
  // entry by meeting folder.
  recorder->set_meeting_folder(root_ / FIXTURE_FOLDER);
  recorder->seal();
  const std::size_t sealed = live_precompute::sealed_count();
  auto pending = run_async("m1");
  // Waits up to 3000 × 5 ms = 15 s for the sealed count to drop, which shows that the run has
  // taken the entry and is waiting on the stalled worker. A cancel sent earlier would test a
  // different moment.
  for (int i = 0; i < 3000 && live_precompute::sealed_count() >= sealed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_LT(live_precompute::sealed_count(), sealed) << "the run took the staged entry";
  EXPECT_EQ(call("cancel_diarization", {{"meetingId", "m1"}}), "null");
  EXPECT_EQ(answer(pending), R"(error: "diarization failed: speaker diarization cancelled")");
  EXPECT_EQ(ends(), (std::vector<std::pair<std::string, std::string>>{{"cancelled", "cancelled"}}));

  auto other = stalled();
  other->set_meeting_folder(root_ / FIXTURE_FOLDER);
  other->seal();
  // The folder is given by its name under the root, although the recorder was given the full path.
  // The first call drops the entry and the second finds nothing left.
  EXPECT_EQ(call("discard_staged_diarization_result_for_folder", {{"meetingFolderPath", std::string(FIXTURE_FOLDER)}}),
            "true");
  EXPECT_EQ(call("discard_staged_diarization_result_for_folder", {{"meetingFolderPath", std::string(FIXTURE_FOLDER)}}),
            "false");
  // Lets both stalled workers go on; their start then fails with "stalled".
  open.set_value();
  exchange_staged_take(previous);
}

TEST_F(RunCommandsTest, AFailedRunIsDegraded) {
  // fixture_meeting() is not used here because it would install the models. With engine_ empty,
  // the real builder then meets the missing files.
  testing::write_meeting_folder(root_ / FIXTURE_FOLDER, "m1");
  testing::finalize_fixture_rows(pool(), "m1", root_ / FIXTURE_FOLDER, std::string(FIXTURE_FOLDER));
  const std::string answered = run();  // no models installed
  EXPECT_TRUE(answered.starts_with(R"(error: "diarization failed: missing diarization model file )")) << answered;
  EXPECT_EQ(degraded_reasons(), std::vector<std::string>{"diarization_failed"});
  EXPECT_EQ(ends(), (std::vector<std::pair<std::string, std::string>>{{"failed", "diarization_failed"}}));
}

TEST_F(RunCommandsTest, OutcomeSignals) {
  fixture_meeting();
  struct Case {
    std::string name;
    diarize_core::DiarizationResult result;
    bool old_artifact;
    std::string answer;
    std::vector<std::string> reasons;
  };
  // A default result has no turns, so it stands for a run that found nobody.
  diarize_core::DiarizationResult nobody;
  // The loss cases bracket the limit: 2 rejected of 10 still counts as success, 3 of 10 is
  // degraded. Finding nobody is degraded only if an older artifact exists.
  const std::vector<Case> cases = {
      {"3 of 10 rejected", testing::fixture_turns_result(3, 10), false,
       R"({"status":"degraded","reason":"partial_embedding_loss","speakerCountBucket":"2","assignedSegmentCountBucket":"1-10"})",
       {"partial_embedding_loss"}},
      {"2 of 10 rejected", testing::fixture_turns_result(2, 10), false, std::string(kSuccess), {}},
      {"nobody, no older artifact", nobody, false,
       R"({"status":"success","reason":"completed","speakerCountBucket":"0","assignedSegmentCountBucket":"0"})", {}},
      {"nobody, an older artifact", nobody, true,
       R"({"status":"degraded","reason":"no_speakers_found","speakerCountBucket":"0","assignedSegmentCountBucket":"0"})",
       {"no_speakers_found"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A run may leave its own diarization.json, which the next case would take for an older
    // artifact.
    fs::remove_all(root_ / FIXTURE_FOLDER / "diarization.json");
    if (c.old_artifact) write_file(root_ / FIXTURE_FOLDER / "diarization.json", "{}");
    shell_->clear_events();
    engine_ = testing::canned_engine(c.result);
    EXPECT_EQ(run(), c.answer);
    EXPECT_EQ(degraded_reasons(), c.reasons);
  }
}

shell::Task<std::expected<int, std::string>> throwing_step() {
  throw std::runtime_error("boom");
  // Not reached, but it makes the function a coroutine, so the exception arises inside the task
  // that the guard awaits. Without it, the throw would happen at the call, before the guard has a
  // task.
  co_return 1;
}
shell::Task<std::expected<int, std::string>> failing_step() { co_return std::unexpected(std::string("no")); }

// The import and retranscription entry: the run under the guard, then the outcome signal; a step that throws
// comes back as an error value.
TEST_F(RunCommandsTest, TheImportEntryAndTheNonFatalGuard) {
  fixture_meeting();
  engine_ = testing::canned_engine(testing::fixture_turns_result(3, 10));
  std::promise<service::RunResult> done;
  shell_->runtime().spawn_task([&]() -> shell::Task<void> {
    // This entry is called directly and not through the command table, so the engine builder is
    // passed in the options.
    service::RunOptions options{.engine_builder = engine_};
    auto entry = service::diarize_batch_meeting_blocking_with_cancellation(
        *shell_, pool(), "m1", root_ / FIXTURE_FOLDER, make_cancel_flag(), {}, std::nullopt, "import batch diarize",
        std::move(options));
    done.set_value(co_await std::move(entry));
  });
  // The task uses the test's locals by reference; waiting here keeps them alive until the result
  // is set.
  auto outcome = done.get_future().get();
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(outcome->speaker_count, 2u);
  EXPECT_EQ(degraded_reasons(), std::vector<std::string>{"partial_embedding_loss"});

  util::testing::LogCapture logs;
  std::promise<std::pair<std::expected<int, std::string>, std::expected<int, std::string>>> guarded;
  shell_->runtime().spawn_task([&]() -> shell::Task<void> {
    auto thrown = co_await service::run_nonfatal_diarization_step("m1", "import locked reattribute", throwing_step());
    auto failed = co_await service::run_nonfatal_diarization_step("m1", "import locked reattribute", failing_step());
    guarded.set_value({thrown, failed});
  });
  auto [thrown, failed] = guarded.get_future().get();
  // The error names the step but not the exception's text. A step that returns an error, below,
  // passes it on unchanged and adds no panic line to the log.
  EXPECT_EQ(thrown, std::unexpected(std::string("diarization step 'import locked reattribute' panicked after "
                                                "transcript save")));
  EXPECT_EQ(failed, std::unexpected(std::string("no")));
  EXPECT_EQ(logs.count_containing("diarization step 'import locked reattribute' panicked for m1 after transcript "
                                  "save; leaving transcript unattributed"),
            1u);
}

}  // namespace
}  // namespace corvane::diarization
