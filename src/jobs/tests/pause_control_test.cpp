/*
 * Drives the job manager's pause, resume and cancel paths through a headless shell, with a
 * settable phase word and a fake Whisper engine in place of real ones. Requests reach the manager
 * by direct calls run on the shell or by commands dispatched by name, and the effects are read
 * back from snapshots, emitted events and captured logs. A pause has two stages: the job turns
 * Pausing at once, and Paused when a watcher sees the parked flag of its pipeline. The watchers
 * sleep on a manual clock, so a test must advance it before a later look can happen. The pause
 * flags and the batch audio slot are process-wide, which is why the fixture resets them around
 * each test.
 */
#include <gtest/gtest.h>

#include <limits>

#include "config/batch_abort_flags.h"
#include "diarization/engine_flags.h"
#include "jobs/commands.h"
#include "jobs/events.h"
#include "jobs/tests/job_test_support.h"
#include "shell/dispatcher.h"
#include "util/testing/log_capture.h"

namespace corvane::jobs {
namespace {

using namespace testing;
using util::OrderedJson;
using util::LogLevel;
// Log target used to filter captured lines. The import pause test compares the whole list of Info
// messages under it, so one more Info line from that target would fail the test.
constexpr std::string_view kManagerTarget = "corvane::jobs::manager";

// Engine whose loaded model is whatever the test puts in `model`; an empty optional means that
// nothing is loaded. Loading and unloading leave `model` alone, so it changes when a test assigns
// it and at no other time.
class FakeWhisper final : public config::LocalWhisperEngine {
 public:
  std::optional<std::string> model;
  shell::Task<std::optional<std::string>> get_current_model() override { co_return model; }
  // This constant is the `true` in the expected PausedModelSnapshot{"base", true, nullopt} further
  // down.
  shell::Task<std::optional<bool>> loaded_diarization_gate() override { co_return std::optional<bool>(true); }
  shell::Task<util::Status> load_model(std::string, std::optional<bool>) override { co_return util::ok(); }
  shell::Task<void> unload_model() override { co_return; }
  shell::Task<void> reset_transcription_state() override { co_return; }
};

// The phase word and the local engines as the pause reads them.
class EngineEnvironment final : public config::IdleBatchAudioEnvironment {
 public:
  // Atomic because the test thread changes it while tasks on the shell may be reading it through
  // phase_word().
  std::atomic<std::uint32_t> word{0};
  // Null until a test fills it, so by default whisper_engine() reports no engine at all.
  std::shared_ptr<FakeWhisper> whisper;
  std::uint32_t phase_word() const override { return word.load(); }
  std::shared_ptr<config::LocalWhisperEngine> whisper_engine() override { return whisper; }
};

// Builds on the manager fixture by putting a fake environment behind the audio slot and a
// dispatcher over the job control commands. Tests can thus reach the same manager directly or by
// command name.
class PauseControlTest : public JobManagerTest {
 protected:
  // The base set-up comes first, then the flags are cleared and the process-wide slot is pointed
  // at this fixture's word and engine. The table is filled before the dispatcher is built over it,
  // and an entry the table refuses ends the set-up.
  void SetUp() override {
    JobManagerTest::SetUp();
    reset_pause_flags();
    config::batch_audio_slot().set_environment(engines_);
    table_ = std::make_shared<shell::CommandTable>();
    for (auto& entry : job_control_commands()) ASSERT_TRUE(table_->add(std::move(entry)));
    dispatcher_.emplace(table_);
  }
  // Takes any Import snapshot a test left behind and drops it, since a later pause that finds no
  // model keeps an earlier snapshot and would carry it into the next test. The flags are cleared
  // last, so that changes made during the base tear-down are wiped too.
  void TearDown() override {
    (void)config::batch_audio_slot().take_pause_snapshot(config::BatchAudioJob::Import);
    JobManagerTest::TearDown();
    reset_pause_flags();
  }
  // A parked flag left set would turn the next pause of that kind into Paused at its watcher's
  // first look, and tests that expect Pausing would fail.
  static void reset_pause_flags() {
    config::IMPORT_PAUSED = config::IMPORT_PARKED = false;
    config::RETRANSCRIPTION_PAUSED = config::RETRANSCRIPTION_PARKED = false;
    diarization::DIARIZATION_PARKED = false;
  }

  // Sends a command as the shell's own page and blocks until the responder has answered. The
  // responder refers to the promise on this stack frame, and future.get() holds the frame until
  // the answer is there; a command that never answers would block here for good.
  shell::InvokeOutcome call(const std::string& name, OrderedJson args = OrderedJson::object()) {
    std::promise<shell::InvokeOutcome> answered;
    auto future = answered.get_future();
    shell::Invoke invoke{name, std::move(args), shell::HeadlessShell::own_page(),
                         shell::Responder([&answered](shell::InvokeOutcome o) { answered.set_value(std::move(o)); })};
    EXPECT_TRUE(dispatcher_->dispatch(*shell_, std::move(invoke)));
    return future.get();
  }
  // Waits for Running because the manager refuses to pause a job that is still queued. A failed
  // wait is recorded, but the id is returned all the same and the test goes on.
  std::string running(std::shared_ptr<FakeJob> job) {
    const auto id = enqueue(std::move(job));
    EXPECT_TRUE(state_becomes(id, JobState::Running));
    return id;
  }
  // Kind decides which parked flag and which payload belong to the job. The resource is set
  // separately so that the same kind can be tested as local and as cloud work.
  std::shared_ptr<FakeJob> job_of(JobKind kind, ResourceClass resource) {
    auto job = std::make_shared<FakeJob>();
    job->kind_ = kind;
    job->resource_ = resource;
    return job;
  }
  // Runs the manager's coroutine on the shell and waits for its answer; false means that the pause
  // was refused. The id is captured by value, so the task does not depend on the caller's string.
  bool pause(const std::string& id) {
    return block_on(*shell_, [this, id] { return manager_->pause(id); });
  }
  // A refusal comes back as the status's error text, which the tests compare with the
  // RESUME_WHILE_ constants.
  util::Status resume(const std::string& id) {
    return block_on(*shell_, [this, id] { return manager_->resume(id); });
  }
  void cancel(const std::string& id) {
    block_on(*shell_, [this, id] { return manager_->cancel(id); });
  }
  // Moves the manual clock on in `step`s until `ready` holds (watchers sleep on it); false after 400 steps.
  bool advance_until(const std::function<bool()>& ready, std::chrono::milliseconds step) {
    for (int i = 0; i < 400; ++i) {
      if (ready()) return true;
      // The advance wakes sleepers whose time has come, and the short real sleep gives them a
      // chance to run before the next look. With a 250 ms step, 400 rounds cover 100 s of manual
      // time in a little over 0.8 s of real time.
      clock_.advance(step);
      std::this_thread::sleep_for(2ms);
    }
    // The last advance comes after the last check in the loop, so its effect needs one more look.
    return ready();
  }
  std::size_t count_events(std::string_view name) { return shell_->events_named(name).size(); }

  std::shared_ptr<EngineEnvironment> engines_ = std::make_shared<EngineEnvironment>();
  std::shared_ptr<shell::CommandTable> table_;
  std::optional<shell::Dispatcher> dispatcher_;
};

// Queued, unknown, already pausing and cancelled jobs each get false and no event, so the
// JOB_PAUSED count stays at the 1 from the single accepted pause. The second cloud import waits
// behind the first, which provides the queued job.
TEST_F(PauseControlTest, PauseIsRefusedSilentlyUnlessTheJobRuns) {
  auto first = job_of(JobKind::Import, ResourceClass::Cloud);
  const auto run = running(first);
  const auto queued = enqueue(job_of(JobKind::Import, ResourceClass::Cloud));
  EXPECT_FALSE(pause(queued));
  EXPECT_FALSE(pause("no-such-job"));
  ASSERT_TRUE(pause(run));
  EXPECT_FALSE(pause(run)) << "already pausing";
  EXPECT_EQ(count_events(JOB_PAUSED), 1u);
  cancel(run);
  ASSERT_TRUE(state_becomes(run, JobState::Cancelled));
  EXPECT_FALSE(pause(run));
  EXPECT_EQ(count_events(JOB_PAUSED), 1u);
}

// A model is loaded and the slot is held as Import beforehand, so there is something to lend and
// something to record. The diarization pause must touch neither: the slot still reads Import and
// no Import snapshot exists afterwards.
TEST_F(PauseControlTest, DiarizationPauseNeitherLendsTheSlotNorRecordsEngines) {
  engines_->whisper = std::make_shared<FakeWhisper>();
  engines_->whisper->model = "base";
  auto held = config::batch_audio_slot().acquire_batch_audio_job(config::BatchAudioJob::Import);
  ASSERT_TRUE(held);
  const auto id = running(diarization_job("m-1", std::nullopt));
  ASSERT_TRUE(pause(id));
  EXPECT_EQ(snapshot(id)->state, JobState::Pausing);
  auto paused = shell_->events_named(JOB_PAUSED);
  // DIARIZATION_PARKED is down, so the watcher has not added its second event and the one found
  // here says "pausing".
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].payload.dump(), OrderedJson({{"id", id}, {"kind", "diarization"}, {"state", "pausing"}}).dump());
  EXPECT_EQ(config::batch_audio_slot().active_job(), config::BatchAudioJob::Import);
  EXPECT_FALSE(config::batch_audio_slot().take_pause_snapshot(config::BatchAudioJob::Import));
}

TEST_F(PauseControlTest, ImportPauseLendsTheSlotAndRecordsTheLoadedModelOrKeepsTheEarlierSnapshot) {
  util::testing::LogCapture logs;
  engines_->whisper = std::make_shared<FakeWhisper>();
  engines_->whisper->model = "base";
  auto held = config::batch_audio_slot().acquire_batch_audio_job(config::BatchAudioJob::Import);
  ASSERT_TRUE(held);
  const auto first = running(job_of(JobKind::Import, ResourceClass::LocalWhisper));
  ASSERT_TRUE(pause(first));
  // `held` is still in scope, yet the slot reads as free: the pause itself lent it out, without
  // waiting for the holder to let go.
  EXPECT_FALSE(config::batch_audio_slot().active_job());
  EXPECT_EQ(logs.messages(LogLevel::Info, kManagerTarget),
            std::vector<std::string>{"Pause (Import): captured snapshot — whisper=Some(\"base\"), parakeet=None"});
  const config::PausedModelSnapshot base{"base", true, std::nullopt};

  // Nothing loaded at the next pause: the snapshot of the first stays.
  engines_->whisper->model.reset();
  cancel(first);
  ASSERT_TRUE(state_becomes(first, JobState::Cancelled));
  const auto second = running(job_of(JobKind::Import, ResourceClass::LocalWhisper));
  ASSERT_TRUE(pause(second));
  // Still the snapshot of the first job. Had the second pause stored what it saw, the "base" model
  // would be lost and could not be restored.
  EXPECT_EQ(config::batch_audio_slot().take_pause_snapshot(config::BatchAudioJob::Import), base);
}

// Table of gates against job kinds. A recording phase refuses local, cloud and diarization jobs
// alike, and a running summary refuses even a cloud import. With both gates closed the recording
// text is the answer, so the recording is judged before the summary. The last row, without a
// refusal, must go through.
TEST_F(PauseControlTest, ResumeRefusalsFollowTheJobsResourceAndTheGates) {
  struct Case {
    const char* name;
    JobKind kind;
    ResourceClass resource;
    std::uint32_t word;
    bool summary;
    std::optional<std::string_view> refusal;
  };
  const Case cases[] = {
      {"local import, capture live", JobKind::Import, ResourceClass::LocalWhisper, config::CAPTURE_LIVE_FLAG, false,
       RESUME_WHILE_RECORDING},
      {"local import, start claimed", JobKind::Import, ResourceClass::LocalWhisper, config::START_CLAIM_FLAG, false,
       RESUME_WHILE_RECORDING},
      {"cloud import, capture live", JobKind::Import, ResourceClass::Cloud, config::CAPTURE_LIVE_FLAG, false,
       RESUME_WHILE_RECORDING},
      {"cloud retranscription, stopping", JobKind::Retranscription, ResourceClass::Cloud, config::PHASE_STOPPING,
       false, RESUME_WHILE_RECORDING},
      {"diarization, stopping", JobKind::Diarization, ResourceClass::None, config::PHASE_STOPPING, false,
       RESUME_WHILE_RECORDING},
      {"local import, summary and recording", JobKind::Import, ResourceClass::LocalWhisper,
       config::CAPTURE_LIVE_FLAG, true, RESUME_WHILE_RECORDING},
      {"cloud import, summary alone", JobKind::Import, ResourceClass::Cloud, 0, true, RESUME_WHILE_SUMMARY},
      {"local import, settling", JobKind::Import, ResourceClass::LocalWhisper, 4, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell_->clear_events();
    // Both gates are open while the job starts and is paused, so that the case's word and summary
    // flag bear on the resume alone.
    engines_->word = 0;
    BUILTIN_SUMMARY_GENERATING = false;
    // The case name goes into the meeting id, which gives a diarization case an id of its own.
    auto job = c.kind == JobKind::Diarization ? diarization_job(std::string("m-") + c.name, std::nullopt)
                                              : job_of(c.kind, c.resource);
    const auto id = running(job);
    ASSERT_TRUE(pause(id));
    engines_->word = c.word;
    BUILTIN_SUMMARY_GENERATING = c.summary;
    auto answer = resume(id);
    // A refused resume must leave no trace: the job stays Pausing and no JOB_RESUMED goes out. The
    // events were cleared at the top of the round, so the counts belong to this case.
    if (c.refusal) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), *c.refusal);
      EXPECT_EQ(snapshot(id)->state, JobState::Pausing);
      EXPECT_EQ(count_events(JOB_RESUMED), 0u);
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(snapshot(id)->state, JobState::Running);
      auto resumed = shell_->events_named(JOB_RESUMED);
      ASSERT_EQ(resumed.size(), 1u);
      EXPECT_EQ(resumed[0].payload.dump(), kind_payload(id, c.kind).dump());
    }
    // The gates are opened again before the cancel, and the wait for Cancelled keeps this job from
    // holding up the next case, whose job has to reach Running.
    engines_->word = 0;
    BUILTIN_SUMMARY_GENERATING = false;
    cancel(id);
    ASSERT_TRUE(state_becomes(id, JobState::Cancelled));
  }
}

// The pause starts a watcher that looks for the parked flag, and a resume before the worker parks
// has to end it. Otherwise the watcher could later mark a running job as Paused.
TEST_F(PauseControlTest, AResumeWhilePausingEndsTheParkWatcherSilently) {
  const auto id = running(job_of(JobKind::Import, ResourceClass::Cloud));
  ASSERT_TRUE(pause(id));
  ASSERT_TRUE(resume(id));
  EXPECT_EQ(snapshot(id)->state, JobState::Running);
  ASSERT_TRUE(resume(id)) << "a running job resumes without effect";
  EXPECT_EQ(count_events(JOB_RESUMED), 1u);
  // Raised after the resume as bait. Five clock steps of PARK_POLL give a surviving watcher five
  // chances to see it, which would show as state Paused and a second JOB_PAUSED.
  config::IMPORT_PARKED = true;
  for (int i = 0; i < 5; ++i) {
    clock_.advance(PARK_POLL);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(snapshot(id)->state, JobState::Running);
  EXPECT_EQ(count_events(JOB_PAUSED), 1u);
}

// One job parks before the watcher's first look and one after it, so both the immediate check and
// the repeated polling are covered.
TEST_F(PauseControlTest, TheParkWatcherMarksThePauseOnceTheWorkerParks) {
  // Parked before the first look: paused at once, without a clock step.
  config::RETRANSCRIPTION_PARKED = true;
  const auto early = running(job_of(JobKind::Retranscription, ResourceClass::Cloud));
  ASSERT_TRUE(pause(early));
  ASSERT_TRUE(state_becomes(early, JobState::Paused));
  auto paused = shell_->events_named(JOB_PAUSED);
  // Two events for one pause: index 0 is "pausing" from the request itself, index 1 "paused" from
  // the watcher.
  ASSERT_EQ(paused.size(), 2u);
  EXPECT_EQ(paused[1].payload.dump(), paused_payload(early, JobKind::Retranscription, JobState::Paused).dump());
  cancel(early);
  ASSERT_TRUE(state_becomes(early, JobState::Cancelled));

  // A diarization engine that parks later: found on a later 250 ms look.
  const auto later = running(diarization_job("m-2", std::nullopt));
  ASSERT_TRUE(pause(later));
  // A sleeper on the clock means that the watcher has had its first look and found nothing.
  // Raising the flag before this point could let that first look succeed and leave the polling
  // untested.
  EXPECT_TRUE(eventually([&] { return clock_.sleeping() > 0; }));
  // RETRANSCRIPTION_PARKED is still set from the first job, so staying in Pausing also shows that
  // a diarization pause does not react to another pipeline's flag.
  EXPECT_EQ(snapshot(later)->state, JobState::Pausing);
  diarization::DIARIZATION_PARKED = true;
  EXPECT_TRUE(advance_until([&] { return snapshot(later)->state == JobState::Paused; }, PARK_POLL));
  // The events were not cleared in between: two from `early` and two from `later` make 4.
  EXPECT_EQ(shell_->events_named(JOB_PAUSED).size(), 4u);
}

// The cancel flags are shared by all jobs of a kind, so a cancel may raise them only for a job
// that has left the queue. A queued job still gets its JOB_CANCELLING event.
TEST_F(PauseControlTest, CancelRaisesThePipelineFlagsOnlyPastTheQueueAndOnlyOnce) {
  const auto run = running(job_of(JobKind::Retranscription, ResourceClass::Cloud));
  const auto queued = enqueue(job_of(JobKind::Import, ResourceClass::Cloud));
  cancel(queued);
  const auto after = snapshot(queued)->state;  // its runner may already have finished the cancel
  EXPECT_TRUE(after == JobState::Cancelling || after == JobState::Cancelled) << log_form(after);
  EXPECT_FALSE(config::IMPORT_CANCELLED);
  auto cancelling = shell_->events_named(JOB_CANCELLING);
  ASSERT_EQ(cancelling.size(), 1u);
  EXPECT_EQ(cancelling[0].payload.dump(), kind_payload(queued, JobKind::Import).dump());

  ASSERT_TRUE(pause(run));
  // Raised by hand, so that the check below can tell that the cancel lowers the pause flag as it
  // raises the cancel flag.
  config::RETRANSCRIPTION_PAUSED = true;
  cancel(run);
  // The repeated cancel must have no effect, nor the one after the job has ended. The count
  // therefore stays at 2: one event for `queued` and one for `run`.
  cancel(run);
  EXPECT_TRUE(config::RETRANSCRIPTION_CANCELLED);
  EXPECT_FALSE(config::RETRANSCRIPTION_PAUSED);
  EXPECT_EQ(count_events(JOB_CANCELLING), 2u);
  ASSERT_TRUE(state_becomes(run, JobState::Cancelled));
  cancel(run);
  EXPECT_EQ(count_events(JOB_CANCELLING), 2u);
}

// Refusals are joined in the order of the request as "id: text", separated by "; ". The unknown id
// between the two jobs adds nothing to the text.
TEST_F(PauseControlTest, ResumeIdsJoinsEveryRefusal) {
  const auto a = running(job_of(JobKind::Import, ResourceClass::LocalWhisper));
  ASSERT_TRUE(pause(a));
  const auto b = enqueue(job_of(JobKind::Import, ResourceClass::LocalWhisper));
  // b is queued behind a; pause it by hand through its state so both are paused local jobs.
  ASSERT_TRUE(block_on(*shell_, [this, b] { return manager_->set_live_state(b, JobState::Paused); }));
  engines_->word = config::CAPTURE_LIVE_FLAG;
  auto answer = call("jobs_resume_ids", {{"ids", {a, "unknown", b}}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), OrderedJson(fmt::format("{}: {}; {}: {}", a, RESUME_WHILE_RECORDING, b,
                                                    RESUME_WHILE_RECORDING)));
  // For a single id the error is the bare refusal text, without the id in front.
  auto single = call("jobs_resume", {{"id", a}});
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error(), OrderedJson(std::string(RESUME_WHILE_RECORDING)));
  engines_->word = 0;
  // With the gate open the command answers null, and the job goes straight back to Running.
  EXPECT_EQ(*call("jobs_resume_ids", {{"ids", {a}}}), OrderedJson());
  EXPECT_EQ(snapshot(a)->state, JobState::Running);
  for (const auto& id : {a, b}) cancel(id);
}

TEST_F(PauseControlTest, PauseAllCommandsAndThePausedForRecordingList) {
  // An old entry that the next command must clear: the waiting form replaces the list even when it
  // pauses nothing, so a later recording cannot resume a job from an earlier round.
  block_on(*shell_, [this] { return manager_->set_paused_for_recording({"stale"}); });
  EXPECT_EQ(*call("jobs_pause_all_pausable_and_wait"), OrderedJson::array());
  EXPECT_TRUE(block_on(*shell_, [this] { return manager_->take_paused_for_recording(); }).empty());

  const auto a = running(job_of(JobKind::Import, ResourceClass::Cloud));
  const auto paused = call("jobs_pause_all_pausable");
  EXPECT_EQ(*paused, OrderedJson::array({a}));
  EXPECT_ANSWER_MATCHES_SCHEMA("jobs_pause_all_pausable", *paused);
  // The plain form pauses the job and returns its id but leaves the list empty, so the recording
  // watcher would not resume it on its own.
  EXPECT_TRUE(block_on(*shell_, [this] { return manager_->take_paused_for_recording(); }).empty());
  EXPECT_EQ(*call("jobs_pause", {{"id", a}}), OrderedJson());  // already pausing: no second pause
  EXPECT_EQ(count_events(JOB_PAUSED), 1u);
  // The job has to run again before the waiting form can find it pausable.
  ASSERT_TRUE(resume(a));
  EXPECT_EQ(*call("jobs_pause_all_pausable_and_wait", {{"timeoutMs", 10}}), OrderedJson::array({a}));
  // The waiting form does record the paused ids, and this list is what the recording watcher works
  // from.
  EXPECT_EQ(block_on(*shell_, [this] { return manager_->take_paused_for_recording(); }),
            std::vector<std::string>{a});
  EXPECT_EQ(*call("jobs_cancel", {{"id", a}}), OrderedJson());
  EXPECT_TRUE(state_becomes(a, JobState::Cancelled));
  EXPECT_EQ(count_events(JOB_CANCELLING), 1u);
}

TEST_F(PauseControlTest, CancelAndWaitAnswersTheIdsAndAHugeTimeoutNeverExpiresAtOnce) {
  util::testing::LogCapture logs;
  // An id the manager does not know counts as finished: it is answered straight away and not
  // dropped from the list.
  EXPECT_EQ(*call("jobs_cancel_and_wait", {{"ids", {"unknown"}}}), OrderedJson::array({"unknown"}));

  auto stuck = job_of(JobKind::Import, ResourceClass::Cloud);
  // The job stays in Cancelling until the test sends its result, so the command really has to
  // sleep and poll.
  stuck->ignore_cancel = true;
  const auto id = running(stuck);
  // The call blocks until the job ends, so it runs on another thread while this one finishes the
  // job and moves the clock.
  auto answer = std::async(std::launch::async, [&] {
    // 2^64 - 1 milliseconds does not fit a signed 64-bit count. A deadline that wrapped round
    // would lie in the past, and the wait would log a time-out on its first look.
    return call("jobs_cancel_and_wait",
                {{"ids", {id}}, {"timeoutMs", std::numeric_limits<std::uint64_t>::max()}});
  });
  ASSERT_TRUE(eventually([&] { return clock_.sleeping() > 0; }));
  stuck->finish->send(std::unexpected(JobError::cancelled()));
  ASSERT_TRUE(state_becomes(id, JobState::Cancelled));
  // One poll step wakes the wait, which then finds the job in a terminal state and answers.
  clock_.advance(TERMINAL_WAIT_POLL);
  EXPECT_EQ(*answer.get(), OrderedJson::array({id}));
  EXPECT_EQ(logs.count_containing("cancel_and_wait_terminal"), 0u);

  // A small time-out that passes is logged and still answers the ids.
  auto second = job_of(JobKind::Import, ResourceClass::Cloud);
  second->ignore_cancel = true;
  const auto other = running(second);
  auto timed = std::async(std::launch::async,
                          [&] { return call("jobs_cancel_and_wait", {{"ids", {other}}, {"timeoutMs", 150}}); });
  // This job never finishes, so the 150 ms of manual time run out. The answer still names the id,
  // and the log line alone tells that the wait failed.
  ASSERT_TRUE(advance_until([&] { return timed.wait_for(0ms) == std::future_status::ready; }, TERMINAL_WAIT_POLL));
  EXPECT_EQ(*timed.get(), OrderedJson::array({other}));
  EXPECT_EQ(logs.count_containing(fmt::format(
                "cancel_and_wait_terminal for {} failed: timed out waiting for job {} to reach terminal state", other,
                other)),
            1u);
}

// ---- The recording pause watcher ------------------------------------------------------------------------------

class RecordingWatcherTest : public PauseControlTest {
 protected:
  // The word is set before the watcher starts, so its first pass already sees a live capture.
  void start_recording() {
    engines_->word = config::CAPTURE_LIVE_FLAG;
    JobManager::spawn_recording_pause_watcher(manager_);
  }
  // The watcher notices the end on a later pass, so the clock has to be advanced after this call.
  void stop_recording() { engines_->word = 0; }
};

// A cloud job's worker cannot take the batch-audio slot back from a live capture: the user's resume during the
// recording is refused at once, and the watcher resumes the job it paused once, after the recording.
TEST_F(RecordingWatcherTest, AJobTheUserResumesDuringTheRecordingIsRefusedAndResumedOnceAfterIt) {
  util::testing::LogCapture logs;
  const auto id = running(job_of(JobKind::Import, ResourceClass::Cloud));
  // Besides pausing the job, this puts its id on the list the watcher takes over, which makes the
  // watcher responsible for resuming it.
  ASSERT_EQ(*call("jobs_pause_all_pausable_and_wait"), OrderedJson::array({id}));
  start_recording();
  // The park watcher and the recording watcher (which has taken the list) both sleep.
  ASSERT_TRUE(eventually([&] { return clock_.sleeping() >= 2; }));
  auto refused = resume(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RESUME_WHILE_RECORDING);
  EXPECT_EQ(snapshot(id)->state, JobState::Pausing);
  stop_recording();
  // Two waits in turn: first for the pass that sees the recording end and announces the single
  // job, then for the poll that finds the gates open and resumes it.
  ASSERT_TRUE(advance_until([&] { return logs.count_containing("resuming 1 job(s) once gates clear") == 1; },
                            RECORDING_PAUSE_PASS));
  ASSERT_TRUE(advance_until(
      [&] { return snapshot(id)->state == JobState::Running && count_events(JOB_RESUMED) >= 1; },
      RECORDING_RESUME_POLL));
  EXPECT_EQ(count_events(JOB_RESUMED), 1u);
}

// A job the user paused stays paused through the recording: its resume is refused while the recording runs and
// taken once it has ended.
TEST_F(RecordingWatcherTest, AJobPausedByHandStaysPausedThroughTheRecording) {
  const auto id = running(job_of(JobKind::Import, ResourceClass::Cloud));
  // Unlike the waiting pause-all, this command leaves the id off the list for the watcher, so the
  // resume is left to the user.
  ASSERT_EQ(*call("jobs_pause", {{"id", id}}), OrderedJson());
  start_recording();
  EXPECT_EQ(resume(id).error(), RESUME_WHILE_RECORDING);
  EXPECT_EQ(snapshot(id)->state, JobState::Pausing);
  stop_recording();
  // Each look is itself a resume request, and the loop stops at the first one accepted. One
  // JOB_RESUMED follows from that.
  ASSERT_TRUE(advance_until([&] { return static_cast<bool>(resume(id)); }, RECORDING_RESUME_POLL));
  EXPECT_EQ(snapshot(id)->state, JobState::Running);
  EXPECT_EQ(count_events(JOB_RESUMED), 1u);
}

TEST_F(RecordingWatcherTest, ASummaryStillGeneratingHoldsTheResumeBack) {
  const auto id = running(job_of(JobKind::Import, ResourceClass::LocalWhisper));
  // Nothing was paused beforehand, so here it is the watcher that moves the running job to
  // Pausing.
  start_recording();
  ASSERT_TRUE(state_becomes(id, JobState::Pausing));
  // Raised before the recording stops, so there is no moment with both gates open in which the
  // watcher could resume the job.
  BUILTIN_SUMMARY_GENERATING = true;
  stop_recording();
  // Six passes after the recording ended give the watcher ample chance to resume too early; the
  // job must still be Pausing afterwards.
  for (int i = 0; i < 6; ++i) {
    clock_.advance(RECORDING_PAUSE_PASS);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(snapshot(id)->state, JobState::Pausing);
  BUILTIN_SUMMARY_GENERATING = false;
  // Waits for the state and the event together, since the one may be visible shortly before the
  // other.
  ASSERT_TRUE(advance_until(
      [&] { return snapshot(id)->state == JobState::Running && count_events(JOB_RESUMED) >= 1; },
      RECORDING_RESUME_POLL));
  EXPECT_EQ(count_events(JOB_RESUMED), 1u);
}

}  // namespace
}  // namespace corvane::jobs
