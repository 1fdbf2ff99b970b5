/*
 * Drives the stage clock with a hand-moved time and checks its report lines. A charge books the
 * time since the previous charge to one stage, and a report closes the window and resets the
 * counters.
 */
#include "audio/pipeline/stage_clock.h"

#include <gtest/gtest.h>

#include "util/testing/log_capture.h"

namespace corvane::audio::pipeline {
namespace {
using namespace std::chrono_literals;

// The returned function reads t through this, so the object must stay in place for as long as the
// clock uses it.
struct FakeNow {
  StageClock::Instant t{};
  StageClock::Now fn() {
    return [this] { return t; };
  }
};

TEST(StageClock, ReportsEveryThirtySecondsAndAtTheEnd) {
  FakeNow now;
  StageClock clock(now.fn());
  util::testing::LogCapture logs;
  now.t += 29s;
  clock.charge(Stage::Wait);
  clock.tick();
  EXPECT_EQ(logs.count_containing("[PIPE_STAGES]"), 0u);
  now.t += 1s;
  clock.charge(Stage::Wait);
  clock.tick();
  EXPECT_EQ(logs.count_containing("[PIPE_STAGES] window_s=30.0 chunks=0 busy_ms=0 wait_ms=30000 "), 1u);
  now.t += 10s;
  clock.finish();
  EXPECT_EQ(logs.count_containing("[PIPE_STAGES] window_s=10.0 chunks=0 busy_ms=0 wait_ms=0 "), 1u);
}

TEST(StageClock, BusyIsTheSixStagesAndOther) {
  FakeNow now;
  StageClock clock(now.fn());
  const std::pair<Stage, std::chrono::milliseconds> work[] = {
      {Stage::Wait, 100ms}, {Stage::Aec, 11ms}, {Stage::Vad, 22ms}, {Stage::Mix, 33ms}, {Stage::Save, 44ms},
      {Stage::Tx, 55ms},    {Stage::Diar, 66ms}, {Stage::Other, 7ms}, {Stage::Aec, 1ms}};
  for (auto [stage, d] : work) {
    now.t += d;
    clock.charge(stage);
    clock.count_chunk();
  }
  // These 500 ms are charged to no stage, so they lengthen the window alone: 339 + 500 = 839 ms
  // prints as 0.8. Busy is 339 less the 100 of waiting, and includes the 7 of Other, which has no
  // field.
  now.t += 500ms;
  EXPECT_EQ(clock.finish_at(now.t),
            "[PIPE_STAGES] window_s=0.8 chunks=9 busy_ms=239 wait_ms=100 aec_ms=12 vad_ms=22 mix_ms=33 save_ms=44 "
            "tx_ms=55 diar_ms=66");
  // A new window, with the counters reset.
  EXPECT_EQ(clock.finish_at(now.t),
            "[PIPE_STAGES] window_s=0.0 chunks=0 busy_ms=0 wait_ms=0 aec_ms=0 vad_ms=0 mix_ms=0 save_ms=0 tx_ms=0 "
            "diar_ms=0");
}

}  // namespace
}  // namespace corvane::audio::pipeline
