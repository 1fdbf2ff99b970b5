// Meeting detection as the application binds it: a start carrying the current tracking generation binds the
// tracked application as the recording's detection origin (an older generation binds none), and the stop road's
// hook ends tracking and clears the re-arm.
#include "app/detection_binding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "audio/session/cells.h"
#include "detection/state.h"
#include "detection/tests/detection_test_support.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

TEST(DetectionBinding, TheTrackedAppBecomesTheOriginOfAStartWithItsGenerationAndTheStopEndsTracking) {
  util::testing::TempDir tmp{"corvane-detection-binding"};
  shell::ShellHooks hooks;
  hooks.app_data_dir = [dir = tmp.path()] { return util::Result<std::filesystem::path>(dir); };
  auto built = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(built) << built.error();
  auto& sh = **built;
  auto state = std::make_shared<detection::DetectionState>();
  sh.state().manage(state);
  state->tracked_app->value = detection::DetectedApp{"org.example.A", "A", {}};
  state->is_tracking->store(true);
  state->rearm_on_stop->store(true);
  state->tracking_generation->store(4);

  audio::session::RecordingNeighbours neighbours;
  neighbours.detection = detection_view;
  audio::session::Cells cells;
  EXPECT_EQ(audio::session::bind_detection_origin(sh, neighbours, cells, 4), "org.example.A");
  EXPECT_EQ(cells.detection_origin(), "org.example.A");
  EXPECT_EQ(audio::session::bind_detection_origin(sh, neighbours, cells, 3), std::nullopt);
  EXPECT_EQ(audio::session::bind_detection_origin(sh, neighbours, cells, std::nullopt), std::nullopt);

  Neighbours app_neighbours;
  bind_meeting_detection(sh, app_neighbours);
  detection_recording_stopped();
  EXPECT_TRUE(
      detection::testing::eventually([&] { return !state->is_tracking->load() && !state->rearm_on_stop->load(); }));
  unbind_meeting_detection();
  state->rearm_on_stop->store(true);
  detection_clear_rearm();  // unbound: nothing
  EXPECT_TRUE(state->rearm_on_stop->load());
}

}  // namespace
}  // namespace corvane::app
