/*
 * Checks when the application may exit: the gate weighs the recording phase, the active jobs and a
 * running transfer, while a forced quit or a quit signal gets past it. The gate tests call it
 * directly or reach it through a tray click or command, whose exit request the shell's run
 * callback hands to the quit guard. The signal tests put a scripted recording stop and clock
 * behind QuitSignals. Phase source, force flag and transfer flags are process-wide; the
 * DesktopShell destructor puts back the first two, and Transfer its own.
 */
#include <atomic>

#include "audio/session/facade.h"
#include "audio/session/session_state.h"
#include "desktop/quit_guard.h"
#include "desktop/tests/desktop_test_support.h"
#include "jobs/job_manager_base.h"
#include "util/exit_cancel.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"

namespace corvane::desktop::quit_guard {
namespace {
using testing::wait_until;

// A job manager that reports a fixed number of active jobs.
struct CountingJobs : jobs::JobManagerBase {
  explicit CountingJobs(std::size_t n) : active(n) {}
  std::size_t active_jobs() const override { return active; }
  // Left writable so that a test can end or add work between two quits on the same shell.
  std::size_t active;
};

// Marks a transfer of the given kind as running for one scope. The DesktopShell destructor does
// not clear these two globals, so without this destructor they would leak into later tests. Two of
// these must not overlap: the inner one's end would clear the outer one's marks.
struct Transfer {
  Transfer(std::uint8_t kind) {
    audio::session::TRANSFER_IN_PROGRESS.store(true);
    audio::session::TRANSFER_KIND.store(kind);
  }
  ~Transfer() {
    audio::session::TRANSFER_KIND.store(0);
    audio::session::TRANSFER_IN_PROGRESS.store(false);
  }
};

// Fixes the word the gate sees until the next call or the end of the test's DesktopShell, which
// clears the source.
void phase(std::uint64_t word) {
  set_phase_source([word] { return word; });
}

TEST(QuitGate, APausedJobAloneBlocksWithThePayloadInItsOrder) {
  testing::DesktopShell desktop;
  phase(0);
  desktop.shell->state().manage<jobs::JobManagerBase>(std::make_shared<CountingJobs>(1));
  auto decision = evaluate_gate(*desktop.shell);
  ASSERT_EQ(decision.kind, GateDecision::Kind::Blocked);
  // Compared as text, so the order of the keys is part of what is checked, as is the null kind
  // when no transfer runs.
  EXPECT_EQ(to_json(decision.payload).dump(),
            R"({"has_recording":false,"active_job_count":1,"has_transfer":false,"transfer_kind":null,"held_audio":[],)"
            R"("held_audio_in_memory_s":0.0,"held_audio_rebuilt":true})");
}

TEST(QuitGate, OnlyRecordingPhasesJobsAndTransfersBlock) {
  testing::DesktopShell desktop;
  auto jobs = std::make_shared<CountingJobs>(0);
  desktop.shell->state().manage<jobs::JobManagerBase>(jobs);
  // The phase number 4 with a deadline packed into the bits above it. The gate has to look at the
  // phase apart from those bits.
  const std::uint64_t settling = 4 | (std::uint64_t{1} << 40 << audio::session::DEADLINE_SHIFT);
  struct Case {
    std::uint64_t word;
    bool blocked;
  };
  // Phases 1, 2, 3 and 5 block; 0, 4, 6 and 7 let the quit through. The job count is 0 and no
  // transfer runs, so the phase alone decides each case.
  for (const auto& c : std::vector<Case>{{0, false}, {1, true}, {2 | audio::session::CAPTURE_LIVE_BIT, true},
                                         {3, true}, {settling, false}, {5, true}, {6, false}, {7, false}}) {
    phase(c.word);
    auto decision = evaluate_gate(*desktop.shell);
    EXPECT_EQ(decision.kind, c.blocked ? GateDecision::Kind::Blocked : GateDecision::Kind::NoActiveWork) << c.word;
    EXPECT_EQ(decision.payload.has_recording, c.blocked) << c.word;
  }
  phase(0);
  // Kind 0 while the transfer flag is set, and the unknown kind 9, both fall back to "other" and
  // still block.
  for (auto [code, text] : std::vector<std::pair<std::uint8_t, std::string>>{
           {0, "other"}, {1, "transfer"}, {2, "delete_all"}, {3, "retention"}, {4, "import"}, {9, "other"}}) {
    Transfer transfer(code);
    auto decision = evaluate_gate(*desktop.shell);
    ASSERT_EQ(decision.kind, GateDecision::Kind::Blocked);
    EXPECT_TRUE(decision.payload.has_transfer);
    EXPECT_EQ(decision.payload.transfer_kind, text);
  }
  // A forced quit is not examined further.
  jobs->active = 3;
  // Three active jobs would block by themselves, so this answer shows that the flag outranks them.
  FORCE_QUIT_REQUESTED.store(true);
  EXPECT_EQ(evaluate_gate(*desktop.shell).kind, GateDecision::Kind::ForceQuit);
}

TEST(QuitGate, ATrayQuitWithAnActiveJobIsRefusedAndAnnounced) {
  testing::DesktopShell desktop;
  util::testing::LogCapture logs;
  phase(0);
  auto jobs = std::make_shared<CountingJobs>(2);
  desktop.shell->state().manage<jobs::JobManagerBase>(jobs);
  // Hidden first, so that its being visible below proves that the refused quit brought it back.
  ASSERT_TRUE(desktop.shell->window("main")->hide());
  desktop.shell->click_tray_menu("quit");
  EXPECT_FALSE(desktop.shell->exit_code());
  auto blocked = desktop.shell->events_named("quit-blocked-by-active-work");
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].window, "");
  EXPECT_EQ(blocked[0].payload["active_job_count"], 2);
  EXPECT_EVENTS_MATCH_SCHEMAS(blocked);
  EXPECT_TRUE(desktop.shell->window_record("main")->visible);
  EXPECT_EQ(logs.count_containing("Quit blocked, emitted quit-blocked-by-active-work"), 1u);

  // Once the work has ended the same quit passes.
  jobs->active = 0;
  // The refusal left the shell running and nothing latched, so the same click is judged afresh on
  // the new count.
  desktop.shell->click_tray_menu("quit");
  EXPECT_EQ(desktop.shell->exit_code(), 0);
  EXPECT_EQ(logs.count_containing("ExitRequested: no active work, allowing exit"), 1u);
}

TEST(QuitGate, ForceQuitExitsAndTheDrainIsSkipped) {
  // Declared before the shell so that it is destroyed after it: the process-wide cancel mark is
  // lifted only once the shell's tasks have ended.
  struct ExitCancelReset {
    ~ExitCancelReset() { util::reset_exit_cancel(); }
  } reset_after;
  testing::DesktopShell desktop;
  util::testing::LogCapture logs;
  // A live recording and an active job are both present, and either would block an ordinary quit.
  phase(2 | audio::session::CAPTURE_LIVE_BIT);
  auto jobs = std::make_shared<CountingJobs>(1);
  desktop.shell->state().manage<jobs::JobManagerBase>(jobs);
  // The exit sequence drains the jobs with the force-quit flag.
  desktop.on_exit = [jobs](shell::Shell&, shell::RunEvent&) { jobs->shutdown(FORCE_QUIT_REQUESTED); };
  auto answer = desktop.shell->invoke("force_quit_app");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, nullptr);
  // Engine runs and requests stop as the person chooses, not after the recording's stop: they would take the
  // processors from its saves, for results the exit drops.
  EXPECT_TRUE(util::cancelled_for_exit());
  // The exit is asked for once no recording of the session owner's captures any more (none here).
  ASSERT_TRUE(wait_until([&] { return desktop.shell->exit_code().has_value(); }));
  EXPECT_EQ(desktop.shell->exit_code(), 0);
  EXPECT_TRUE(desktop.shell->events_named("quit-blocked-by-active-work").empty());
  EXPECT_EQ(logs.count_containing("ExitRequested: FORCE_QUIT flag set, allowing exit"), 1u);
  // The job manager still counts one active job here, so the line shows the drain being passed
  // over, not finding nothing to wait for.
  EXPECT_EQ(logs.count_containing("JobManager shutdown: skipping drain (force-quit requested by user)"), 1u);
}

// A quit signal's services: a phase word the test sets, a stop that waits for the test's word and then ends
// the recording, and a clock the test moves.
struct SignalScript {
  // The service lambdas copy these pointers, so the test and a stop running on the shell's runtime
  // work on the same atomics.
  std::shared_ptr<std::atomic<std::uint64_t>> word =
      std::make_shared<std::atomic<std::uint64_t>>(2 | audio::session::CAPTURE_LIVE_BIT);
  std::shared_ptr<std::atomic<bool>> finish = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> stops = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);

  QuitSignalServices services() {
    QuitSignalServices s;
    s.phase_word = [w = word] { return w->load(); };
    // Time moves only when the test stores a new value, so the ten-second window is tried without
    // waiting.
    s.now = [sec = seconds] { return std::chrono::steady_clock::time_point(std::chrono::seconds(sec->load())); };
    s.stop = [w = word, f = finish, n = stops](shell::Shell&)
        -> shell::Task<util::Result<audio::session::StopOutcome>> {
      // Counted on entry: a count of 1 means that the stop has begun, not that it is done. The end
      // shows as the word going from 3 to 4, after `finish` is set.
      ++*n;
      w->store(3);
      while (!f->load()) co_await shell::sleep_for(std::chrono::milliseconds(5));
      w->store(4);
      co_return audio::session::StopOutcome::stopped();
    };
    return s;
  }
};

TEST(QuitSignals, ASignalSavesTheRecordingThenExitsWhateverIsActive) {
  testing::DesktopShell desktop;
  util::testing::LogCapture logs;
  SignalScript script;
  // This is the gate's own source, separate from `script.word`, and it stays at a live recording
  // even after the scripted stop. Together with the active job it would block the exit if the
  // signal did not override the gate.
  phase(2 | audio::session::CAPTURE_LIVE_BIT);
  desktop.shell->state().manage<jobs::JobManagerBase>(std::make_shared<CountingJobs>(1));
  std::atomic<int> stops_at_exit{-1};
  // Records the order of events: -1 means no Exit event yet, 0 an exit before the stop had ended,
  // 1 an exit after it.
  desktop.on_exit = [&](shell::Shell&, shell::RunEvent&) { stops_at_exit = script.word->load() == 4 ? 1 : 0; };
  QuitSignals signals(script.services());
  signals.on_signal(*desktop.shell, 15);
  ASSERT_TRUE(wait_until([&] { return script.stops->load() == 1; }));
  EXPECT_FALSE(desktop.shell->exit_code());  // the stop runs first
  script.finish->store(true);
  ASSERT_TRUE(wait_until([&] { return desktop.shell->exit_code().has_value(); }));
  EXPECT_EQ(stops_at_exit.load(), 1);
  EXPECT_EQ(script.stops->load(), 1);
  // The exit was let through as a signal's, without raising the force flag.
  EXPECT_FALSE(FORCE_QUIT_REQUESTED.load());
  EXPECT_TRUE(desktop.shell->events_named("quit-blocked-by-active-work").empty());
  EXPECT_EQ(logs.count_containing("ExitRequested: quit signal received, allowing exit"), 1u);
}

TEST(QuitSignals, ASecondSignalWithinTenSecondsQuitsAtOnce) {
  testing::DesktopShell desktop;
  SignalScript script;
  QuitSignals signals(script.services());
  signals.on_signal(*desktop.shell, 15);
  ASSERT_TRUE(wait_until([&] { return script.stops->load() == 1; }));
  // Nine seconds after the first signal at 0, so inside the window. The second signal also has
  // another number, which makes no difference.
  script.seconds->store(9);
  signals.on_signal(*desktop.shell, 2);
  // Checked without a wait, while the first stop is still held back by `finish`: the second signal
  // does not wait for the save.
  EXPECT_EQ(desktop.shell->exit_code(), 0);
  EXPECT_TRUE(FORCE_QUIT_REQUESTED.load());
  // Releases the stop, which would otherwise go on polling; the wait below then sees it through
  // before the test ends.
  script.finish->store(true);
  // The first signal's stop ends without asking for a second exit.
  ASSERT_TRUE(wait_until([&] { return script.word->load() == 4; }));
}

TEST(QuitSignals, SignalsFarApartEachSaveFirst) {
  testing::DesktopShell desktop;
  SignalScript script;
  // Set beforehand, so each stop runs through without being held.
  script.finish->store(true);
  // The desktop refuses nothing here; the shell's exit is what ends the first; the second finds it exited.
  QuitSignals signals(script.services());
  signals.on_signal(*desktop.shell, 15);
  ASSERT_TRUE(wait_until([&] { return desktop.shell->exit_code().has_value(); }));
  // Eleven seconds after the first signal, past the window, so this one counts as a first signal
  // again.
  script.seconds->store(11);
  // The first stop left the word at 4; a live recording is put back so that the second signal has
  // something to save.
  script.word->store(2 | audio::session::CAPTURE_LIVE_BIT);
  signals.on_signal(*desktop.shell, 15);
  // A second run of the stop, with the force flag still down, shows that the later signal took the
  // saving path.
  ASSERT_TRUE(wait_until([&] { return script.stops->load() == 2; }));
  EXPECT_FALSE(FORCE_QUIT_REQUESTED.load());
}

}  // namespace
}  // namespace corvane::desktop::quit_guard
