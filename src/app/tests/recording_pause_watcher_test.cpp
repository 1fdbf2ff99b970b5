// The recording road's pause-watcher hook as the application binds it: each recording start spawns the job
// manager's recording pause watcher.
#include <gtest/gtest.h>

#include "app/neighbours.h"
#include "app/recording_neighbours_binding.h"
#include "jobs/events.h"
#include "jobs/tests/job_test_support.h"

namespace corvane::app {
namespace {

using jobs::testing::FakeJob;
using jobs::testing::JobManagerTest;

class RecordingPauseWatcherBinding : public JobManagerTest {};

TEST_F(RecordingPauseWatcherBinding, ARecordingStartPausesRunningJobsUntilTheRecordingEnds) {
  Neighbours neighbours;
  auto hooks = app_recording_neighbours(neighbours);
  ASSERT_TRUE(hooks.start_recording_pause_watcher);
  const auto id = enqueue(std::make_shared<FakeJob>());
  ASSERT_TRUE(state_becomes(id, jobs::JobState::Running));

  // Set before the hook is called, so the watcher finds a live recording from its first look.
  env_->word = config::CAPTURE_LIVE_FLAG;
  ASSERT_TRUE(hooks.start_recording_pause_watcher(*shell_));
  ASSERT_TRUE(state_becomes(id, jobs::JobState::Pausing));
  env_->word = 0;
  ASSERT_TRUE(jobs::testing::eventually([&] {
    // The test clock moves only when it is advanced. Advancing inside the retried condition gives
    // the watcher a fresh poll interval on each try, whatever moment it began to wait.
    clock_.advance(jobs::RECORDING_RESUME_POLL);
    return snapshot(id)->state == jobs::JobState::Running;
  }));
  // The event follows the state change.
  ASSERT_TRUE(jobs::testing::eventually([&] { return !shell_->events_named(jobs::JOB_RESUMED).empty(); }));
  // The wait above ends at the first event; this check also rules out a second one by then.
  EXPECT_EQ(shell_->events_named(jobs::JOB_RESUMED).size(), 1u);
}

TEST_F(RecordingPauseWatcherBinding, WithoutAJobManagerNoWatcherStarts) {
  Neighbours neighbours;
  auto hooks = app_recording_neighbours(neighbours);
  // Only the data folder hook is set, so this shell has no job manager in its state, and the hook
  // has to report false instead of starting a watcher.
  shell::ShellHooks bare;
  bare.app_data_dir = [] { return util::Result<std::filesystem::path>(std::filesystem::temp_directory_path()); };
  auto other = shell::HeadlessShell::build(std::move(bare));
  ASSERT_TRUE(other) << other.error();
  EXPECT_FALSE(hooks.start_recording_pause_watcher(**other));
}

}  // namespace
}  // namespace corvane::app
