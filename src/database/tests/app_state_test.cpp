/*
 * Checks what database startup does in three situations: no database file, a usable one, and a
 * file that is not a database. A headless shell supplies the app data folder and records emitted
 * events, while a manual timer holds delayed tasks until a test runs them. The last test swaps
 * that timer for the runtime's own and waits in real time.
 */
#include "database/app_state.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "database/tests/db_test_support.h"
#include "shell/headless/headless_shell.h"

namespace corvane::database {
namespace {

using db_testing::LogCapture;
using db_testing::TempDir;
namespace fs = std::filesystem;

// The hook captures the path by value, so the shell does not depend on the caller's argument
// staying alive.
std::unique_ptr<shell::HeadlessShell> headless(const fs::path& app_data) {
  shell::ShellHooks hooks;
  hooks.app_data_dir = [app_data]() -> util::Result<fs::path> { return app_data; };
  return shell::HeadlessShell::build(std::move(hooks)).value();
}

// A timer under the test's control: records the delay, runs the task when told.
struct ManualTimer {
  std::vector<std::pair<std::chrono::nanoseconds, std::function<void()>>> pending;
  DelayedTaskScheduler scheduler() {
    // The returned function holds `this`, so the ManualTimer must outlive whatever still schedules
    // through it. Tasks stay in `pending` until a test calls them.
    return [this](std::chrono::nanoseconds d, std::function<void()> t) { pending.emplace_back(d, std::move(t)); };
  }
};

TEST(Startup, FirstLaunchCreatesNothingAndAnnouncesItselfOnceAfterHalfASecond) {
  TempDir dir;
  const auto app_data = dir / "app";
  auto shell = headless(app_data);
  ManualTimer timer;
  LogCapture logs;
  ASSERT_TRUE(initialize_database_on_startup(*shell, {.schedule_after = timer.scheduler()}));
  // The folder was never created by the test, so this shows that startup itself leaves the disk
  // alone.
  EXPECT_FALSE(fs::exists(app_data));
  EXPECT_FALSE(shell->state().is_managed<AppState>());
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Info, "First launch detected - deferring database initialization to onboarding"), 1);

  ASSERT_EQ(timer.pending.size(), 1u);
  EXPECT_EQ(timer.pending[0].first, std::chrono::milliseconds(500));
  // Scheduling alone must not emit; the event may appear after the stored task is run by hand on
  // the next line.
  EXPECT_TRUE(shell->events_named("first-launch-detected").empty());
  timer.pending[0].second();
  auto events = shell->events_named("first-launch-detected");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].payload.is_null());
  EXPECT_TRUE(events[0].window.empty());
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Info, "Emitted first-launch-detected after delay"), 1);
}

TEST(Startup, ExistingDatabaseIsOpenedRepairedAndRegistered) {
  TempDir dir;
  // Creates the database file and shuts its manager down first, so startup meets an existing file.
  DatabaseManager::open((dir / "corvane_meetings.sqlite").string(), "").value().cleanup();
  auto shell = headless(dir.path());
  ManualTimer timer;
  int repairs = 0;
  LogCapture logs;
  ASSERT_TRUE(initialize_database_on_startup(
      *shell, {.schedule_after = timer.scheduler(),
               .repair_steps = {[&](const Pool& p) { repairs += p.acquire() ? 1 : 0; },
                                [&](const Pool&) { ++repairs; }}}));
  EXPECT_EQ(repairs, 2);
  EXPECT_TRUE(timer.pending.empty());
  auto state = shell->state().try_get<AppState>();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->database_manager.pool().acquire());
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Info, "Database initialized successfully"), 1);
  state->database_manager.cleanup();
}

TEST(Startup, AFileThatIsNoDatabaseIsNotAFirstLaunchAndFailsStartup) {
  TempDir dir;
  // The file has content but lacks SQLite's header. An empty file would not do, because SQLite
  // accepts one as a new database.
  db_testing::write_file(dir / "corvane_meetings.sqlite", std::string(4096, 'x'));
  auto shell = headless(dir.path());
  ManualTimer timer;
  auto r = initialize_database_on_startup(*shell, {.schedule_after = timer.scheduler()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to initialize database manager: ")) << r.error();
  // Nothing was scheduled, so the broken file was not taken for a first launch.
  EXPECT_TRUE(timer.pending.empty());
  EXPECT_FALSE(shell->state().is_managed<AppState>());
}

TEST(Startup, OnTheRuntimeWithItsOwnTimer) {
  TempDir dir;
  auto shell = headless(dir / "app");
  std::promise<util::Status> done;
  shell->runtime().spawn_task([&]() -> shell::Task<void> {
    done.set_value(co_await initialize_database_on_startup_async(*shell));
  });
  // The spawned task refers to `done` and `shell` on this stack; blocking here keeps them alive
  // until it has delivered its status.
  ASSERT_TRUE(done.get_future().get());
  // The real runtime timer: poll until the half-second notice arrives (bounded).
  for (int i = 0; i < 3000 && shell->events_named("first-launch-detected").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(shell->events_named("first-launch-detected").size(), 1u);
}

}  // namespace
}  // namespace corvane::database
