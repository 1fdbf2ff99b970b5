/*
 * Drives BatchAudioSlot through a scripted environment: a test sets the phase word, job flags and
 * engines, calls the slot, then compares refusals, log lines and recorded engine calls. The run
 * helpers take a coroutine to its end on the calling thread. Time is the fake's own clock, moved
 * by sleep_for, so waits of 30 or 60 seconds finish at once and on_sleep can change the scene
 * between two polls. Both engine fakes write to one call log, which makes their relative order
 * checkable.
 */
#include "config/batch_audio_slot.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/tests/settings_test_support.h"

namespace corvane::config {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// Runs one task to its end on a private io_context.
template <class T>
T run(shell::Task<T> task) {
  boost::asio::io_context io;
  // An optional, so that T needs no default constructor; the coroutine fills it when the task
  // finishes.
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> shell::Task<void> { out.emplace(co_await std::move(task)); },
      [](std::exception_ptr e) {
        // Rethrowing here carries an exception from the task out of io.run() and into the test, so
        // the dereference below is reached only with a value present.
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

// Without a result to carry out, the task can be spawned directly; exceptions reach the test the
// same way.
void run(shell::Task<void> task) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

using CallLog = std::vector<std::string>;

// Keeps model in step with the calls: a successful load sets it and an unload clears it, so
// get_current_model answers what a real sequence would leave loaded. The log is held by reference
// and must outlive any call made on the fake.
class FakeWhisper : public LocalWhisperEngine {
 public:
  explicit FakeWhisper(CallLog& log) : log_(log) {}
  std::optional<std::string> model;
  std::optional<bool> gate;
  std::optional<std::string> load_error;

  shell::Task<std::optional<std::string>> get_current_model() override { co_return model; }
  shell::Task<std::optional<bool>> loaded_diarization_gate() override { co_return gate; }
  shell::Task<util::Status> load_model(std::string name, std::optional<bool> g) override {
    // Logged before load_error is looked at, so a failed load still shows in the log while model
    // stays as it was. The three states of the gate get different texts, for example "whisper.load
    // base gate=none" when none is passed.
    log_.push_back("whisper.load " + name + (g ? (*g ? " gate=true" : " gate=false") : " gate=none"));
    if (load_error) co_return util::fail(*load_error);
    model = name;
    co_return util::ok();
  }
  shell::Task<void> unload_model() override {
    log_.push_back("whisper.unload");
    model.reset();
    co_return;
  }
  shell::Task<void> reset_transcription_state() override {
    log_.push_back("whisper.reset");
    co_return;
  }

 private:
  CallLog& log_;
};

// Same bookkeeping as the Whisper fake, but without a gate, a scripted failure or a state reset.
class FakeParakeet : public LocalParakeetEngine {
 public:
  explicit FakeParakeet(CallLog& log) : log_(log) {}
  std::optional<std::string> model;

  shell::Task<std::optional<std::string>> get_current_model() override { co_return model; }
  shell::Task<util::Status> load_model(std::string name) override {
    log_.push_back("parakeet.load " + name);
    model = name;
    co_return util::ok();
  }
  shell::Task<void> unload_model() override {
    log_.push_back("parakeet.unload");
    model.reset();
    co_return;
  }

 private:
  CallLog& log_;
};

// A scripted process: a settable phase word and flags, optional engines, and a clock that only moves when a
// polling loop sleeps (on_sleep runs after each sleep).
class FakeEnvironment : public BatchAudioEnvironment {
 public:
  // Tests use zero for no recording, and return to it when the slot should accept work again.
  std::uint32_t word = 0;
  bool transfer = false;
  // Counts how often the slot gives back a recording's start claim.
  int start_failed_submissions = 0;
  BatchJobFlags import, retranscription;
  // Both engines stay null until a test calls add_engines.
  std::shared_ptr<FakeWhisper> whisper;
  std::shared_ptr<FakeParakeet> parakeet;
  // Starts at the epoch, so time_since_epoch() in a test is the total time slept.
  std::chrono::steady_clock::time_point clock{};
  int sleeps = 0;
  std::function<void(int)> on_sleep;

  std::uint32_t phase_word() const override { return word; }
  void submit_start_failed() override { ++start_failed_submissions; }
  bool transfer_in_progress() const override { return transfer; }
  BatchJobFlags import_flags() const override { return import; }
  BatchJobFlags retranscription_flags() const override { return retranscription; }
  std::shared_ptr<LocalWhisperEngine> whisper_engine() override { return whisper; }
  std::shared_ptr<LocalParakeetEngine> parakeet_engine() override { return parakeet; }
  std::chrono::steady_clock::time_point now() const override { return clock; }
  // The hook receives the number of the sleep, counted from 1, after the clock has moved. What it
  // changes is therefore seen by the poll that follows that sleep. The coroutine never really
  // waits.
  shell::Task<void> sleep_for(std::chrono::steady_clock::duration d) override {
    clock += d;
    ++sleeps;
    if (on_sleep) on_sleep(sleeps);
    co_return;
  }
};

class BatchAudioSlotTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeEnvironment> env = std::make_shared<FakeEnvironment>();
  // Declared after env because members are initialised in order of declaration and the slot is
  // built from it. Both share the one environment, so a change made through env shows in the
  // slot's next call.
  BatchAudioSlot slot{env};
  CallLog calls;

  // Replaces both engines with new fakes sharing calls. An empty name means an engine that is
  // present with nothing loaded, which is not the same as having no engine.
  void add_engines(std::optional<std::string> whisper_model, std::optional<std::string> parakeet_model) {
    env->whisper = std::make_shared<FakeWhisper>(calls);
    env->whisper->model = std::move(whisper_model);
    env->parakeet = std::make_shared<FakeParakeet>(calls);
    env->parakeet->model = std::move(parakeet_model);
  }
};

constexpr auto Import = BatchAudioJob::Import;
constexpr auto Retranscription = BatchAudioJob::Retranscription;

TEST_F(BatchAudioSlotTest, LiveOrStartingRecordingRefusesBothKindsBeforeTheSlot) {
  // The two flags are tried one at a time, so either alone must be enough to refuse. The slot must
  // stay empty after both refusals.
  for (std::uint32_t word : {CAPTURE_LIVE_FLAG | 2u, START_CLAIM_FLAG | 1u}) {
    env->word = word;
    auto import = slot.acquire_batch_audio_job(Import);
    ASSERT_FALSE(import);
    EXPECT_EQ(import.error(), "Cannot start audio import while recording is active or starting.");
    auto retr = slot.acquire_batch_audio_job(Retranscription);
    ASSERT_FALSE(retr);
    EXPECT_EQ(retr.error(), "Cannot start retranscription while recording is active or starting.");
    EXPECT_FALSE(slot.active_job());
  }
}

TEST_F(BatchAudioSlotTest, OccupiedSlotRefusalsByRequestedAndHeldKind) {
  struct Case {
    BatchAudioJob held, requested;
    const char* refusal;
  } cases[] = {
      {Import, Import, "Import already in progress."},
      {Retranscription, Import, "Cannot start audio import while retranscription is in progress."},
      {Import, Retranscription, "Cannot start retranscription while audio import is in progress."},
      {Retranscription, Retranscription, "Retranscription already in progress."},
  };
  for (const auto& c : cases) {
    // The guard lives until the end of this pass, which frees the slot for the next row; a leaked
    // one would make the next acquire fail.
    auto held = slot.acquire_batch_audio_job(c.held);
    ASSERT_TRUE(held);
    auto refused = slot.acquire_batch_audio_job(c.requested);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.refusal);
  }
  EXPECT_FALSE(slot.active_job()) << "every guard was dropped";
}

TEST_F(BatchAudioSlotTest, RetrySucceedsOnThePollAfterTheHolderLetsGo) {
  // Wrapped in an optional so that the hook can drop the guard in the middle of the wait.
  std::optional<BatchAudioJobGuard> first(*slot.acquire_batch_audio_job(Import));
  // Tries at 0, 100 and 200 ms are refused. The guard goes during the third sleep, so the try at
  // 300 ms gets the slot.
  env->on_sleep = [&](int n) {
    if (n == 3) first.reset();
  };
  auto second = run(slot.acquire_batch_audio_job_with_retry(Import, BATCH_JOB_ACQUIRE_LIMIT));
  ASSERT_TRUE(second);
  EXPECT_EQ(env->sleeps, 3);
  EXPECT_EQ(env->clock.time_since_epoch(), 300ms);
  EXPECT_EQ(slot.active_job(), Import);
}

TEST_F(BatchAudioSlotTest, RetryGivesUpWithTheLastRefusalAtTheDeadline) {
  auto holder = slot.acquire_batch_audio_job(Retranscription);
  ASSERT_TRUE(holder);
  auto refused = run(slot.acquire_batch_audio_job_with_retry(Import, 30s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot start audio import while retranscription is in progress.");
  // Polls are 100 ms apart, so 30 s makes 300 sleeps. The error is the refusal itself, not a
  // separate timeout message.
  EXPECT_EQ(env->sleeps, 300);
  EXPECT_EQ(env->clock.time_since_epoch(), 30s);
}

TEST_F(BatchAudioSlotTest, PausedJobLendsTheSlotAndReclaimsItOnlyWhenFree) {
  auto import = slot.acquire_batch_audio_job(Import);
  ASSERT_TRUE(import);
  // The import's guard object stays alive through the pause; this call empties the slot without
  // it.
  slot.release_batch_job_for_pause(Import);
  EXPECT_FALSE(slot.active_job());
  {
    // The inner block ends the recording's guard before the reclaim attempts begin.
    auto recording = slot.acquire_recording_start_guard();
    ASSERT_TRUE(recording) << recording.error();
  }

  // While a recording is live the reclaim is refused as a new job would be.
  env->word = CAPTURE_LIVE_FLAG | 2u;
  auto live = slot.reclaim_batch_job_after_pause(Import);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error(), "Cannot start audio import while recording is active or starting.");
  env->word = 0;

  // The lent slot can go to the other kind in the meantime, and the reclaim is then refused in the
  // same words as a new import.
  auto retr = slot.acquire_batch_audio_job(Retranscription);
  ASSERT_TRUE(retr);
  auto refused = slot.reclaim_batch_job_after_pause(Import);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot start audio import while retranscription is in progress.");

  // The import's guard does not free the slot that the retranscription now holds.
  { auto dropped = std::move(*import); }
  EXPECT_EQ(slot.active_job(), Retranscription);

  { auto done = std::move(*retr); }
  // The retranscription's guard has just been dropped, so the first reclaim finds the slot free.
  // The second finds the import as holder and must also succeed, which makes a repeated reclaim
  // harmless.
  ASSERT_TRUE(slot.reclaim_batch_job_after_pause(Import));
  ASSERT_TRUE(slot.reclaim_batch_job_after_pause(Import)) << "reclaiming a slot it already holds";
  EXPECT_EQ(slot.active_job(), Import);
}

TEST_F(BatchAudioSlotTest, RecordingStartGuardRefusals) {
  // The last column tells whether the refused guard gives the claim back: batch job refusals leave
  // the count at 0, while a saving recording or a folder transfer expects 1. The stopping row also
  // has a transfer running yet expects the saving message, which fixes the order of those two
  // checks.
  struct Case {
    std::uint32_t word;
    std::optional<BatchAudioJob> held;
    bool transfer;
    const char* refusal;
    int start_failed;  // claims released by the guard itself
  } cases[] = {
      {CAPTURE_LIVE_FLAG | 2u, std::nullopt, false, "Recording already in progress", 0},
      {START_CLAIM_FLAG | 1u, Import, false, "Cannot start recording while audio import is in progress.", 0},
      {START_CLAIM_FLAG | 1u, Retranscription, false, "Cannot start recording while retranscription is in progress.",
       0},
      {START_CLAIM_FLAG | PHASE_STOPPING, std::nullopt, true,
       "Previous recording is still saving. Try again in a moment.", 1},
      {START_CLAIM_FLAG | 1u, std::nullopt, true,
       "Cannot start recording while a recordings folder transfer or delete is in progress", 1},
  };
  for (const auto& c : cases) {
    // A new environment and slot for each row keep the submission count and the held job from
    // carrying over.
    auto fresh_env = std::make_shared<FakeEnvironment>();
    BatchAudioSlot fresh(fresh_env);
    std::optional<BatchAudioJobGuard> held;
    // The batch job must be taken while the phase word is still zero, since a live or claimed
    // recording would refuse it. The row's word is set afterwards.
    if (c.held) held.emplace(*fresh.acquire_batch_audio_job(*c.held));
    fresh_env->word = c.word;
    fresh_env->transfer = c.transfer;
    auto guard = fresh.acquire_recording_start_guard();
    ASSERT_FALSE(guard) << c.refusal;
    EXPECT_EQ(guard.error(), c.refusal);
    EXPECT_EQ(fresh_env->start_failed_submissions, c.start_failed) << c.refusal;
  }

  // On success the claim belongs to the guard: no submission while it lives, one when it goes out
  // of scope.
  env->word = START_CLAIM_FLAG | 1u;
  {
    auto ok = slot.acquire_recording_start_guard();
    ASSERT_TRUE(ok);
    EXPECT_EQ(env->start_failed_submissions, 0);
  }
  EXPECT_EQ(env->start_failed_submissions, 1) << "dropping the guard releases the claim";
}

TEST_F(BatchAudioSlotTest, PauseUnloadsWhisperThenParakeetAndResumeReloadsInTheSameOrder) {
  add_engines("large-v3", "parakeet-tdt");
  // A gate that is set must travel through the snapshot and come back in the reload call.
  env->whisper->gate = true;
  LogCapture logs;

  auto snapshot = run(slot.snapshot_and_unload_local_engines(Import));
  EXPECT_EQ(snapshot, (PausedModelSnapshot{"large-v3", true, "parakeet-tdt"}));
  EXPECT_EQ(calls, (CallLog{"whisper.unload", "parakeet.unload"}));
  EXPECT_EQ(logs.count_containing("Pause: unloading Whisper 'large-v3' to free RAM"), 1u);
  EXPECT_EQ(logs.count_containing("Pause: unloading Parakeet 'parakeet-tdt' to free RAM"), 1u);
  // Asking for the other kind must also leave the import's snapshot in place, as the resume below
  // needs it.
  EXPECT_FALSE(slot.take_pause_snapshot(Retranscription)) << "snapshots are kept per kind";

  calls.clear();
  ASSERT_TRUE(run(slot.resume_reload_from_snapshot(Import)));
  EXPECT_EQ(calls, (CallLog{"whisper.load large-v3 gate=true", "parakeet.load parakeet-tdt"}));
  EXPECT_EQ(logs.count_containing("Resume: reloading Whisper 'large-v3' (diarization gate Some(true))"), 1u);

  calls.clear();
  ASSERT_TRUE(run(slot.resume_reload_from_snapshot(Import))) << "the snapshot was taken by the first resume";
  EXPECT_TRUE(calls.empty());
}

TEST_F(BatchAudioSlotTest, WhisperReloadFailureSkipsParakeet) {
  add_engines(std::nullopt, std::nullopt);
  env->whisper->load_error = "model file missing";
  // Stored by hand, so no pause has to run first and the engines can start with nothing loaded.
  slot.store_pause_snapshot(Retranscription, {"base", std::nullopt, "parakeet-tdt"});
  auto resumed = run(slot.resume_reload_from_snapshot(Retranscription));
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error(), "Failed to reload Whisper model 'base': model file missing");
  // The snapshot names a Parakeet model too, yet no load of it is logged: the Whisper failure
  // ended the resume.
  EXPECT_EQ(calls, (CallLog{"whisper.load base gate=none"}));
}

TEST_F(BatchAudioSlotTest, PauseDuringRecordingUnloadsNothingAndStoresNoSnapshot) {
  add_engines("base", "parakeet-tdt");
  slot.store_pause_snapshot(Import, {"old", std::nullopt, std::nullopt});
  // A claimed start is enough to skip the unload; the recording need not be live yet.
  env->word = START_CLAIM_FLAG | 1u;
  LogCapture logs;
  auto snapshot = run(slot.snapshot_and_unload_local_engines(Import));
  EXPECT_TRUE(snapshot.empty());
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(logs.count_containing("Pause: skipping engine unload"), 1u);
  // Taking the snapshot also removes it, so the last check of this test starts with none stored.
  EXPECT_EQ(slot.take_pause_snapshot(Import), (PausedModelSnapshot{"old", std::nullopt, std::nullopt}))
      << "an earlier snapshot is not replaced by an empty one";

  // Nothing loaded: nothing is stored either.
  env->word = 0;
  add_engines(std::nullopt, std::nullopt);
  EXPECT_TRUE(run(slot.snapshot_and_unload_local_engines(Import)).empty());
  EXPECT_FALSE(slot.take_pause_snapshot(Import));
}

TEST_F(BatchAudioSlotTest, UnloadAfterBatchByProviderAndNeverUnderAStartingRecording) {
  add_engines("base", "parakeet-tdt");
  LogCapture logs;

  // Two phase words times two providers make the four skip messages counted below.
  for (std::uint32_t word : {CAPTURE_LIVE_FLAG | 2u, START_CLAIM_FLAG | 1u}) {
    env->word = word;
    run(slot.unload_engine_after_batch("localWhisper"));
    run(slot.unload_engine_after_batch("parakeet"));
  }
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(logs.count_containing("Skipping model unload after batch: recording in progress"), 4u);

  env->word = 0;
  // A stateless provider touches neither engine, even though both have a model loaded.
  run(slot.unload_engine_after_batch("openai"));
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(logs.count_containing("Provider 'openai' is stateless, no unload needed"), 1u);

  run(slot.unload_engine_after_batch("localWhisper"));
  run(slot.unload_engine_after_batch("parakeet"));
  // Whisper's transcription state is reset before its model is unloaded; the order is part of the
  // expectation.
  EXPECT_EQ(calls, (CallLog{"whisper.reset", "whisper.unload", "parakeet.unload"}));
}

TEST_F(BatchAudioSlotTest, WaitForLocalEngineIdle) {
  {
    LogCapture logs;
    env->import = {.in_progress = true};  // running, not paused: nothing to wait for
    run(slot.wait_for_local_engine_idle(LOCAL_ENGINE_IDLE_LIMIT));
    EXPECT_EQ(env->sleeps, 0);
    EXPECT_TRUE(logs.lines().empty());
  }
  {
    LogCapture logs;
    // A paused job that is not yet parked still counts as using the engine. The hook parks it
    // during the second sleep, so the wait ends after two polls.
    env->import = {.in_progress = true, .paused = true};
    env->on_sleep = [&](int n) {
      if (n == 2) env->import.parked = true;
    };
    run(slot.wait_for_local_engine_idle(60s));
    EXPECT_EQ(env->sleeps, 2);
    EXPECT_EQ(logs.count_containing("wait_for_local_engine_idle: in-flight job not yet drained (import_pause=true "
                                    "retr_pause=false cancel=false); waiting up to 60s"),
              1u);
    EXPECT_EQ(logs.count_containing("wait_for_local_engine_idle: drained, recording can start"), 1u);
  }
  {
    LogCapture logs;
    // The environment is shared by the three blocks, so the count, the hook and the import's flags
    // are set back. With no hook nothing ever parks, and the cancelled retranscription alone keeps
    // the wait going. The clock is left where the previous block put it, at 200 ms, so the limit
    // has to count from the call.
    env->sleeps = 0;
    env->on_sleep = nullptr;
    env->import = {};
    env->retranscription = {.in_progress = true, .cancelled = true};
    run(slot.wait_for_local_engine_idle(60s));
    // 60 s at 100 ms a poll makes 600 sleeps. Reaching the limit is no error: the wait logs it and
    // returns normally.
    EXPECT_EQ(env->sleeps, 600);
    EXPECT_EQ(logs.count_containing("cancel=true"), 1u);
    EXPECT_EQ(logs.count_containing("wait_for_local_engine_idle: timed out after 60s — proceeding anyway"), 1u);
  }
}

}  // namespace
}  // namespace corvane::config
