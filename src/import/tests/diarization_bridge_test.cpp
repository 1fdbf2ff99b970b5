/*
 * Checks how pause and cancel requests reach a running diarization, and how its stages reach the
 * progress display. A bridge task watches one run's `config` flags, raises the shared stop flag
 * and records which request it was. A forwarder task turns stages from a channel into progress
 * reports by way of `diarization_stage_progress`. The tests join each task before reading its
 * final results.
 */
#include "import/diarization_bridge.h"

#include <gtest/gtest.h>

#include <thread>

#include "import/tests/import_test_support.h"

namespace corvane::import {
namespace {

using Stage = diarization::DiarizationStage;

class DiarizationBridgeTest : public ::testing::Test {
 protected:
  // The flags are process-wide, so they are cleared on both sides of a test; a leftover request
  // would stop the next bridge at once.
  void SetUp() override { testing::clear_batch_flags(); }
  void TearDown() override { testing::clear_batch_flags(); }

  // How long after `raise` the stop flag went up; none after 2 s.
  std::optional<std::chrono::milliseconds> stop_delay(const DiarizationPauseBridge& bridge,
                                                      const diarization::CancelFlag& stop,
                                                      const std::function<void()>& raise) {
    // A quiet spell first: a bridge that raises the stop flag without a request of its own fails
    // the check that follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(stop->load());
    const auto raised = std::chrono::steady_clock::now();
    raise();
    while (!stop->load()) {
      if (std::chrono::steady_clock::now() - raised > std::chrono::seconds(2)) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Joined before returning, so the caller reads `paused` and `cancelled` after the task has
    // finished with them. The join counts towards the delay.
    bridge.task.blocking_join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - raised);
  }

  shell::Runtime runtime_{2, 1};
};

TEST_F(DiarizationBridgeTest, APauseRequestStopsTheRunWithinAHundredMillisecondsAndIsNoCancel) {
  auto stop = diarization::make_cancel_flag();
  auto bridge = spawn_import_diarization_bridge(runtime_, stop);
  auto delay = stop_delay(bridge, stop, [] { config::IMPORT_PAUSED.store(true); });
  ASSERT_TRUE(delay);
  EXPECT_LE(*delay, std::chrono::milliseconds(100));
  EXPECT_TRUE(bridge.paused->load());
  EXPECT_FALSE(bridge.cancelled->load());
}

TEST_F(DiarizationBridgeTest, ACancelRequestWinsAndTheRetranscriptionBridgeWatchesItsOwnFlags) {
  auto stop = diarization::make_cancel_flag();
  auto bridge = spawn_retranscription_diarization_bridge(runtime_, stop);
  // Raised before the quiet spell in `stop_delay`, where a bridge watching the import's flags
  // would already stop.
  config::IMPORT_CANCELLED.store(true);
  auto delay = stop_delay(bridge, stop, [] {
    config::RETRANSCRIPTION_PAUSED.store(true);
    config::RETRANSCRIPTION_CANCELLED.store(true);
  });
  ASSERT_TRUE(delay);
  // With both requests up, only the cancel may be recorded, so that the run ends instead of
  // parking.
  EXPECT_TRUE(bridge.cancelled->load());
  EXPECT_FALSE(bridge.paused->load());
}

TEST_F(DiarizationBridgeTest, AStopByItsOwnerOrAnAbortEndsItWithBothFlagsClear) {
  auto stop = diarization::make_cancel_flag();
  auto bridge = spawn_import_diarization_bridge(runtime_, stop);
  // The owner's stop lets the task finish normally, while `stop()` below aborts it; the join tells
  // the two apart.
  stop->store(true);
  EXPECT_TRUE(bridge.task.blocking_join().completed());
  auto aborted = spawn_import_diarization_bridge(runtime_, diarization::make_cancel_flag());
  aborted.stop();
  EXPECT_TRUE(aborted.task.blocking_join().cancelled());
  for (const auto& b : {bridge, aborted}) {
    EXPECT_FALSE(b.paused->load());
    EXPECT_FALSE(b.cancelled->load());
  }
}

TEST(DiarizationStageProgress, TheForwardersTable) {
  struct Case {
    Stage stage;
    std::uint32_t percent;
    std::string_view message;
  };
  // The engine rows fit two straight lines: 80 at 0 to 96 at 70, then on to 99 at 100. So 35 gives
  // 88, 69 gives 95.8 shown as 96, and 85 gives 97.5 shown as 98. A percentage of 255 stays at 99.
  for (const auto& c : std::vector<Case>{
           {Stage::decode(), 80, "Identifying speakers..."},
           {Stage::segment(), 80, "Identifying speakers..."},
           {Stage::engine(0), 80, "Identifying speakers..."},
           {Stage::engine(35), 88, "Identifying speakers..."},
           {Stage::engine(69), 96, "Identifying speakers..."},
           {Stage::engine(70), 96, "Grouping speakers..."},
           {Stage::engine(85), 98, "Grouping speakers..."},
           {Stage{Stage::Kind::Engine, 255}, 99, "Grouping speakers..."},
           {Stage::align(), 99, "Aligning transcript..."},
           {Stage::persist(), 99, "Saving speakers..."},
       }) {
    EXPECT_EQ(diarization_stage_progress(c.stage), (StageProgress{c.percent, c.message}))
        << int(c.stage.code()) << " " << int(c.stage.percent);
  }
  // A kind outside the known ones yields no progress at all, not a default text.
  EXPECT_FALSE(diarization_stage_progress(Stage{static_cast<Stage::Kind>(9), 0}));
}

TEST(StageForwarder, ReportsEveryStageAsDiarizingUntilTheChannelCloses) {
  shell::Runtime runtime{2, 1};
  auto [sender, receiver] = shell::make_channel<Stage>(DIARIZATION_STAGE_CAPACITY);
  testing::ProgressLog progress;
  auto forwarder = spawn_stage_forwarder(runtime, std::move(receiver), progress.emitter());
  sender.send(Stage::decode());
  sender.send(Stage::engine(35));
  sender.send(Stage::align());
  // Dropping the sender closes the channel, which is what ends the forwarder; without it the join
  // below would not return.
  sender.reset();
  EXPECT_TRUE(forwarder.blocking_join().completed());
  // Stages sent before the close are still delivered, in the order they were sent.
  EXPECT_EQ(progress.reports(), (std::vector<testing::Report>{{"diarizing", 80, "Identifying speakers..."},
                                                              {"diarizing", 88, "Identifying speakers..."},
                                                              {"diarizing", 99, "Aligning transcript..."}}));
}

}  // namespace
}  // namespace corvane::import
