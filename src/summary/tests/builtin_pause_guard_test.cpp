// The built-in summary's pause guard over a scripted job manager and a scripted session phase word.
#include "summary/builtin_pause_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "config/batch_audio_slot.h"
#include "shell/headless/headless_shell.h"

namespace corvane::summary {
namespace {

// Paused (parked or gone), not accepted (false), or the wait's error text.
using PauseOutcome = util::Result<bool>;
// The same Result type also carries the wait's error, so a script can hold either constant or a
// util::fail in one map.
const PauseOutcome kParked = true;
const PauseOutcome kNotPaused = false;

// Pauses by script; a job scripted to block waits until unblock().
class FakeManager : public jobs::JobManagerBase {
 public:
  std::vector<std::string> ids;
  std::map<std::string, PauseOutcome> outcomes;  // missing: Parked
  std::string blocking_id;

  shell::Task<std::vector<std::string>> pausable_batch_ids() override { co_return ids; }
  // Records the request before any blocking, so a test can see a pause that is still in flight.
  // The lock is dropped before the co_await, which keeps asked() usable while the job blocks.
  shell::Task<PauseOutcome> pause_and_wait_parked(std::string id, std::chrono::milliseconds) override {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(id);
    }
    while (id == blocking_id && !unblocked_.load()) co_await shell::sleep_for(std::chrono::milliseconds(2));
    auto found = outcomes.find(id);
    co_return found == outcomes.end() ? kParked : found->second;
  }
  shell::Task<util::Status> resume(std::string id) override {
    {
      std::lock_guard lock(mutex_);
      resumed_.push_back(id);
    }
    co_return util::ok();
  }
  void unblock() { unblocked_.store(true); }
  std::vector<std::string> resumed() const {
    std::lock_guard lock(mutex_);
    return resumed_;
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> resumed_;
  std::vector<std::string> asked_;
  // Set from the test thread while the pause coroutine polls it on the shell's runtime.
  std::atomic<bool> unblocked_{false};
};

class ScriptedPhase : public config::IdleBatchAudioEnvironment {
 public:
  std::uint32_t phase_word() const override { return word.load(); }
  std::atomic<std::uint32_t> word{0};
};

// Polls up to 2000 times with 2 ms between, so a condition that stays false costs at least 4
// seconds. The extra call after the loop decides the answer.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

class PauseGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = shell::HeadlessShell::build({});
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    // The environment is held outside the fixture, so TearDown has to put the idle one back or the
    // scripted word would reach later tests.
    config::install_batch_audio_environment(phase_);
  }
  void TearDown() override {
    shell_.reset();
    config::install_batch_audio_environment(std::make_shared<config::IdleBatchAudioEnvironment>());
  }

  // Registered under the base type, not FakeManager, so that a lookup by JobManagerBase finds it.
  void manage(std::shared_ptr<FakeManager> manager) { shell_->state().manage<jobs::JobManagerBase>(manager); }

  // Starts an acquire on the runtime; the future gives the guard (null when cancelled).
  std::future<std::unique_ptr<BuiltinPauseGuard>> acquire(shell::CancelToken token) {
    // Shared ownership lets the promise outlive this call, which returns as soon as the task is
    // spawned.
    auto done = std::make_shared<std::promise<std::unique_ptr<BuiltinPauseGuard>>>();
    auto future = done->get_future();
    shell::Shell* sh = shell_.get();
    shell_->runtime().spawn_task([sh, token, done, this]() -> shell::Task<void> {
      auto guard = co_await BuiltinPauseGuard::acquire(*sh, token, waits_);
      done->set_value(std::move(guard));
    });
    return future;
  }
  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& e : shell_->events()) names.push_back(e.event);
    return names;
  }

  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<ScriptedPhase> phase_ = std::make_shared<ScriptedPhase>();
  // A 2 ms poll makes the 20 and 30 ms sleeps below span several polls, so a resume that came too
  // early would have time to show.
  PauseGuardWaits waits_{.resume_poll = std::chrono::milliseconds(2)};
};

TEST_F(PauseGuardTest, WithoutPausableJobsTheFlagAndBothEventsBracketTheRun) {
  auto manager = std::make_shared<FakeManager>();
  manage(manager);
  // Holds the flag as each listener saw it: {true, false} means it is set before the started event
  // goes out and cleared before the finished one.
  std::vector<bool> flag_at_event;
  for (const char* name : {"builtin-summary-started", "builtin-summary-finished"}) {
    shell_->listeners().listen(name, [&](const util::OrderedJson&) {
      flag_at_event.push_back(is_builtin_summary_generating());
    });
  }
  auto guard = acquire({}).get();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(is_builtin_summary_generating());
  guard.reset();
  EXPECT_FALSE(is_builtin_summary_generating());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"builtin-summary-started", "builtin-summary-finished"}));
  EXPECT_EQ(flag_at_event, (std::vector<bool>{true, false}));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(manager->resumed().empty());
}

// An error does not prove that "a" kept running, so it is resumed like a parked job, while false
// for "b" means there is nothing to undo. "c" has no script and parks by default, which gives the
// resumed list a, c.
TEST_F(PauseGuardTest, AJobThatFailsToParkIsResumedAfterAndOneWithNothingToPauseIsLeftAlone) {
  auto manager = std::make_shared<FakeManager>();
  manager->ids = {"a", "b", "c"};
  manager->outcomes["a"] = util::fail("park timed out");
  manager->outcomes["b"] = kNotPaused;
  manage(manager);
  auto guard = acquire({}).get();
  ASSERT_TRUE(guard);
  EXPECT_EQ(manager->asked(), (std::vector<std::string>{"a", "b", "c"}));
  guard.reset();
  ASSERT_TRUE(eventually([&] { return manager->resumed().size() == 2; }));
  EXPECT_EQ(manager->resumed(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(PauseGuardTest, ALiveCaptureOrAnotherBuiltInRunHoldsTheResumeUntilItClears) {
  auto manager = std::make_shared<FakeManager>();
  manager->ids = {"a"};
  manage(manager);
  auto guard = acquire({}).get();
  ASSERT_TRUE(guard);
  // Set before the guard is released, so the resume finds a live capture from its first check.
  phase_->word = config::CAPTURE_LIVE_FLAG;
  guard.reset();
  // The second run gets no jobs of its own, so a resume seen later can come only from the first
  // guard.
  manager->ids.clear();
  auto second = acquire({}).get();  // another built-in run holds the flag too
  ASSERT_TRUE(second);
  // The capture is over here, but the second guard still holds the generating flag, and that alone
  // must keep "a" paused.
  phase_->word = 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(manager->resumed().empty());
  // The stopping phase begins before the second guard goes, leaving no moment in which both
  // conditions are clear.
  phase_->word = config::PHASE_STOPPING;
  second.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(manager->resumed().empty());
  phase_->word = 0;
  EXPECT_TRUE(eventually([&] { return manager->resumed() == std::vector<std::string>{"a"}; }));
}

TEST_F(PauseGuardTest, CancelledWhileWaitingForAnotherRunsLockLeavesNoTrace) {
  manage(std::make_shared<FakeManager>());
  auto first = acquire({}).get();
  ASSERT_TRUE(first);
  shell::CancelToken token;
  auto waiting = acquire(token);
  // The timeout shows the second acquire is queued behind the first, so the cancel hits a waiter
  // and not a finished call.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  token.cancel();
  EXPECT_EQ(waiting.get(), nullptr);
  // The flag belongs to the first run: a cancelled waiter must neither clear it nor send a started
  // event of its own.
  EXPECT_TRUE(is_builtin_summary_generating());
  EXPECT_EQ(event_names(), (std::vector<std::string>{"builtin-summary-started"}));
  first.reset();
  // The lock was not kept by the cancelled waiter.
  auto next = acquire({}).get();
  EXPECT_TRUE(next);
}

TEST_F(PauseGuardTest, CancelledMidSweepResumesTheJobsItPaused) {
  auto manager = std::make_shared<FakeManager>();
  manager->ids = {"a", "b", "c"};
  manager->blocking_id = "b";
  manage(manager);
  shell::CancelToken token;
  auto pending = acquire(token);
  // Two recorded requests mean "a" has been answered and "b" is blocked, so the cancel lands in
  // the middle of the sweep.
  ASSERT_TRUE(eventually([&] { return manager->asked().size() == 2; }));
  token.cancel();
  // The acquire returns while "b" is still blocked, so cancellation does not wait for the pause in
  // flight.
  EXPECT_EQ(pending.get(), nullptr);
  EXPECT_FALSE(is_builtin_summary_generating());
  EXPECT_TRUE(event_names().empty());
  manager->unblock();  // the pause in flight ends; its job is resumed too
  EXPECT_TRUE(eventually([&] { return manager->resumed() == std::vector<std::string>{"a", "b"}; }));
  // "c" was not reached before the cancel, and the cleanup must not ask for it either.
  EXPECT_EQ(manager->asked(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(acquire({}).get());  // the lock is free again
}

}  // namespace
}  // namespace corvane::summary
