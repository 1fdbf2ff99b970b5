/*
 * Exercises the way out of the application: draining jobs, closing the database, stopping the
 * helper process and marking a clean end. Most tests prepare one obstacle, such as an endless job,
 * a deaf helper or a lent connection, then call exit_cleanup and read the captured log for what
 * happened. Job drain waits go through a fake sleep that only counts, whereas helper processes and
 * pool limits run in real time. The force-quit flag, the exit-cancel state and the helper slot are
 * process-wide, so the fixture puts them back after each test.
 */
#include "app/exit_sequence.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/run_events.h"
#include "app/tests/lifecycle_test_support.h"
#include "database/app_state.h"
#include "jobs/pipeline_job.h"
#include "shell/headless/headless_shell.h"
#include "util/exit_cancel.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ExitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    FORCE_QUIT_REQUESTED.store(false);
    shell::ShellHooks hooks;
    hooks.app_data_dir = [this]() -> util::Result<fs::path> { return folders_.app_data(); };
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
  }
  void TearDown() override {
    // Ends a helper that a failed test may have left behind, before the temp folder with its
    // script goes away.
    llm::force_shutdown_sidecar();
    FORCE_QUIT_REQUESTED.store(false);
    util::reset_exit_cancel();
  }

  // A /bin/sh helper script in the temp folder.
  fs::path script(const std::string& name, const std::string& body) {
    auto path = folders_.root() / name;
    // The stream is a temporary and closes at the end of this statement. The script is thus
    // complete and no longer open for writing when it is started; Linux refuses to execute a file
    // that is open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // A failed ASSERT_TRUE leaves only this function, so the calling test runs on with its failure
  // recorded.
  void put_helper(const fs::path& program) { ASSERT_TRUE(lifecycle_testing::put_sidecar(program)); }

  ExitOptions options() {
    ExitOptions o;
    // Returns at once and only adds up, so a ten-second drain can be checked without being waited
    // for. Both lambdas keep this, so the options must not outlive the fixture.
    o.sleep = [this](std::chrono::milliseconds d) { slept_ += d; ++sleeps_; };
    o.mark_clean_exit = [this] { ++clean_marks_; };
    return o;
  }

  // Members are destroyed in reverse order, so the shell goes before the log capture and the
  // folders it uses.
  lifecycle_testing::TempUserFolders folders_{"exit"};
  lifecycle_testing::LogCapture log_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::chrono::milliseconds slept_{0};
  int sleeps_ = 0;
  int clean_marks_ = 0;
};

class StuckJobs final : public JobManager {
 public:
  explicit StuckJobs(int polls_until_done) : left_(polls_until_done) {}
  void cancel_all() override { cancelled = true; }
  // A negative start value means a job that never ends. With 3, the first three calls answer 1 and
  // the fourth answers 0, which makes the drain sleep three times.
  std::size_t active_jobs() const override { return left_ < 0 || left_-- > 0 ? 1 : 0; }
  bool cancelled = false;

 private:
  // Mutable because active_jobs is const and still has to count its own calls.
  mutable int left_;
};

TEST_F(ExitFixture, JobDrainWaitsAtMostTenSecondsAndNotAtAllWhenForced) {
  struct Case {
    int polls_until_done;  // -1: never
    bool force;
    int expected_sleeps;
    bool budget_warning;
  };
  // The endless job uses up 50 sleeps, which must add up to no more than 10 s. A forced drain
  // doesn't sleep or warn, yet it still cancels the jobs.
  for (auto c : {Case{-1, false, 50, true}, Case{3, false, 3, false}, Case{-1, true, 0, false}}) {
    SCOPED_TRACE(::testing::Message() << c.polls_until_done << " force=" << c.force);
    sleeps_ = 0;
    slept_ = 0ms;
    // The log capture spans all three cases, so each one compares the count with its own starting
    // point.
    auto warnings_before = log_.count("drain budget (10s) elapsed");
    StuckJobs jobs(c.polls_until_done);
    std::atomic<bool> force{c.force};
    jobs.shutdown(force, options().sleep);
    EXPECT_TRUE(jobs.cancelled);
    EXPECT_EQ(sleeps_, c.expected_sleeps);
    EXPECT_LE(slept_, 10'000ms);
    EXPECT_EQ(log_.count("drain budget (10s) elapsed") - warnings_before, c.budget_warning ? 1u : 0u);
  }
}

TEST_F(ExitFixture, ExitSequenceDrainsClosesDatabaseStopsHelperAndMarksCleanOnce) {
  fs::create_directories(folders_.app_data());
  { std::ofstream(folders_.app_data() / "corvane_meetings.sqlite"); }
  ASSERT_TRUE(database::initialize_database_on_startup(*shell_));
  auto state = shell_->state().try_get<database::AppState>();
  ASSERT_TRUE(state);
  // Leaves written data behind, so that the close has something to carry over from the write-ahead
  // log, which is checked further down.
  ASSERT_TRUE(state->database_manager.pool().execute_script("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  shell_->state().manage<JobManager>(std::make_shared<StuckJobs>(1));

  auto received = folders_.root() / "received";
  // The read takes off the line end and the printf adds none, so the file holds just the message
  // itself and can be compared exactly.
  put_helper(script("obeys.sh", "read line; printf '%s' \"$line\" > '" + received.string() + "'; exit 0"));

  RunEvents events(std::make_shared<Neighbours>(), options());
  events.mark_clean_exit();  // a run that has not ended by the exit is no clean end
  shell_->start([&](shell::Shell& s, shell::RunEvent& e) { events.on_run_event(s, e); });
  // The exit itself (a quit the user asked for would be refused by the quit guard while the job is active).
  shell_->exit(0);
  // A second Exit event is sent by hand and must change nothing: one sleep and one "Application
  // exiting" line remain in the end.
  shell::RunEvent again;
  again.kind = shell::RunEventKind::Exit;
  events.on_run_event(*shell_, again);

  // The sequence leaves the mark to the program's entry, once the shell and its runtime are gone.
  EXPECT_EQ(clean_marks_, 0);
  EXPECT_EQ(sleeps_, 1);
  std::ifstream in(received);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "{\"type\":\"shutdown\"}");
  EXPECT_TRUE(log_.has("Sidecar exited with status: exit status: 0"));
  EXPECT_TRUE(state->database_manager.pool().is_closed());
  auto wal = folders_.app_data() / "corvane_meetings.sqlite-wal";
  EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0);
  EXPECT_EQ(log_.count("Application exiting, cleaning up resources..."), 1u);
  {
    // The slot's manager is guarded by this mutex, so the test takes it even just to look.
    std::lock_guard lock(llm::sidecar_manager_slot().mutex);
    EXPECT_FALSE(llm::sidecar_manager_slot().manager);
  }
  // Only now, after the exit event and with the shell gone, does the same call count as a clean
  // end.
  shell_.reset();
  events.mark_clean_exit();
  EXPECT_EQ(clean_marks_, 1);
}

TEST_F(ExitFixture, HelperThatIgnoresShutdownIsKilledAfterGraceAndAGeneratingOneAtOnce) {
  // With exec the sleep takes over the script's process, so helper_pid is the sleep itself.
  // Without it, a kill could leave the sleep running as an orphan that still holds the output
  // open.
  put_helper(script("ignores.sh", "exec sleep 60"));
  pid_t pid = llm::sidecar_manager_slot().manager->helper_pid();
  exit_cleanup(*shell_, options());  // the real 3 s
  EXPECT_TRUE(log_.has("Sidecar didn't exit gracefully, killing"));
  // Signal 0 only asks whether the process exists. A killed child that nobody has waited for would
  // still count as existing, so this also shows that it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);

  // A helper with a request in flight is killed without being asked; the request sees the end of its output.
  put_helper(script("busy.sh", "exec sleep 60"));
  // Keeps the manager alive for the request after the exit has emptied the slot.
  auto busy = llm::sidecar_manager_slot().manager;
  // The request blocks until an answer or the 60 s limit, hence its own thread. Its early error
  // comes from the helper's death, not from the limit.
  auto request = std::async(std::launch::async, [busy] { return busy->send_request("{}", 60s); });
  while (busy->active_requests() == 0) std::this_thread::sleep_for(1ms);
  exit_cleanup(*shell_, options());
  EXPECT_TRUE(log_.has("Sidecar shutdown during generation: killing directly"));
  EXPECT_EQ(request.get().error().message, "Sidecar closed stdout (process may have crashed)");
  EXPECT_EQ(log_.count("Sidecar shutdown complete"), 2u);
}

TEST_F(ExitFixture, PoolCloseIsBoundedWhileAConnectionIsLent) {
  fs::create_directories(folders_.app_data());
  { std::ofstream(folders_.app_data() / "corvane_meetings.sqlite"); }
  auto manager = database::DatabaseManager::new_from_app_handle(*shell_);
  ASSERT_TRUE(manager);
  auto lent = manager->pool().acquire();
  ASSERT_TRUE(lent);
  // The lent connection holds up the close, so the call gives up after 100 ms and says so with
  // false. Giving up does not cancel the close, and the second call can still see it finish.
  EXPECT_FALSE(cleanup_database_bounded(*manager, 100ms));
  EXPECT_TRUE(log_.has("Database pool did not close within 0.1s"));
  *lent = database::PooledConnection();  // given back: the close finishes on its own thread
  EXPECT_TRUE(cleanup_database_bounded(*manager, 5s));
}

TEST_F(ExitFixture, ExitCleanupThatRunsOutOfTimeDoesNotClaimSuccess) {
  fs::create_directories(folders_.app_data());
  { std::ofstream(folders_.app_data() / "corvane_meetings.sqlite"); }
  ASSERT_TRUE(database::initialize_database_on_startup(*shell_));
  auto state = shell_->state().try_get<database::AppState>();
  ASSERT_TRUE(state);
  auto lent = state->database_manager.pool().acquire();
  ASSERT_TRUE(lent);
  auto o = options();
  // Shortens the limit so that the lent connection outlasts it. The log line gives the limit in
  // seconds, 0.05 for 50 ms.
  o.pool_close_limit = 50ms;
  exit_cleanup(*shell_, o);
  EXPECT_TRUE(log_.has("Database pool did not close within 0.05s"));
  EXPECT_FALSE(log_.has("Database cleanup completed successfully"));
  *lent = database::PooledConnection();
  // The closing thread goes on once the connection is back; it must be done logging before the fixture goes.
  for (int i = 0; i < 1000 && !log_.has("Database connection pool closed"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(log_.has("Database connection pool closed"));
}

// A job still waiting for its pipeline is let go by the exit itself, while the runtime runs.
TEST_F(ExitFixture, ExitCleanupRemovesThePipelineListenersOfAJobStillWaiting) {
  // The three parsers never find progress or an end, so no event could finish this job; just the
  // exit can.
  jobs::PipelineEvents events{"p-progress", "p-complete", "p-error",
                              [](const util::OrderedJson&) { return std::optional<jobs::JobProgress>(); },
                              [](const util::OrderedJson&) { return std::optional<jobs::PipelineEnd>(); },
                              [](const util::OrderedJson&) { return std::optional<jobs::PipelineEnd>(); }};
  auto waiting = jobs::register_pipeline_listeners(*shell_, events);
  ASSERT_EQ(shell_->listeners().count("p-complete"), 1u);
  exit_cleanup(*shell_, options());
  for (auto event : {"p-progress", "p-complete", "p-error"}) EXPECT_EQ(shell_->listeners().count(event), 0u) << event;
  EXPECT_TRUE(waiting.result.closed());
}

// Neither a database nor a job manager is registered here. Each missing part is passed over and
// the helper cleanup still runs.
TEST_F(ExitFixture, FirstLaunchExitSkipsTheDatabaseAndNoJobManagerSkipsTheDrainSilently) {
  exit_cleanup(*shell_, options());
  EXPECT_TRUE(log_.has("AppState not available for database cleanup (likely first launch)"));
  EXPECT_FALSE(log_.has("Draining active background jobs..."));
  EXPECT_TRUE(log_.has("Cleaning up sidecar..."));
}

}  // namespace
}  // namespace corvane::app
