/*
 * Checks the monitor that measures how late a runtime's ticks are, reports stalls and stuck stops,
 * and disarms after a grace period. In the fixture both clocks are plain numbers and the
 * background work is switched off, so a test moves time itself and then calls the tick, the
 * watchdog or the disarm check in the order it wants. Results are read from the session summary,
 * the captured log and the end-of-session callback. The last test lets the real tick task run
 * instead.
 */
#include "audio/recording/heartbeat.h"

#include <gtest/gtest.h>

#include <future>

#include "util/testing/log_capture.h"

namespace corvane::audio::recording {
namespace {

using namespace std::chrono_literals;
using util::LogLevel;

// Lags up to 7 have a bucket each. From 8 on, each doubling of the range is split into four equal
// buckets, and a bucket's value is its upper edge: 600 lies in 512 to 1,023, whose first quarter
// ends at 639, so it reads as 639 in bucket 32. Bucket 63 starts at 114,688 and also takes
// everything longer, so 10,000,000 reads as 131,071.
TEST(LagHistogramTest, BucketsAndTheirValues) {
  struct Case {
    std::uint64_t lag;
    std::size_t bucket;
    std::uint64_t value;
  };
  for (const Case c : {Case{0, 0, 0}, Case{3, 3, 3}, Case{4, 4, 4}, Case{7, 7, 7}, Case{8, 8, 9}, Case{9, 8, 9},
                       Case{10, 9, 11}, Case{11, 9, 11}, Case{12, 10, 13}, Case{600, 32, 639},
                       Case{60'000, 59, 65'535}, Case{114'687, 62, 114'687}, Case{114'688, 63, 131'071},
                       Case{10'000'000, 63, 131'071}}) {
    EXPECT_EQ(lag_bucket(c.lag), c.bucket) << c.lag;
    EXPECT_EQ(bucket_value(lag_bucket(c.lag)), c.value) << c.lag;
  }
  LagHistogram histogram{};
  // An empty histogram gives 0.
  EXPECT_EQ(percentile(histogram, 0.99), 0u);
  histogram[0] = 100;
  histogram[lag_bucket(600)] = 1;
  EXPECT_EQ(percentile(histogram, 0.5), 0u);
  // With 101 entries the 99th percentile is the 100th of them, still a zero. One more slow entry
  // makes 102, and the 101st is then in the slow bucket.
  EXPECT_EQ(percentile(histogram, 0.99), 0u);
  histogram[lag_bucket(600)] = 2;
  EXPECT_EQ(percentile(histogram, 0.99), 639u);
}

// Holds the two clocks apart: metrics drives the watchdog and the stop phases, beat the grace
// deadline. The callbacks read these members through the fixture, so a test changes the time just
// by assigning to them.
struct Beat : ::testing::Test {
  std::uint64_t metrics = 50'000;
  std::uint64_t beat = 0;
  shell::Runtime runtime{1, 1};
  session::stop_phase::StopPhases phases;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ends;  // (now, since) of each end-of-session summary
  util::testing::LogCapture logs;

  std::shared_ptr<Heartbeat> make() {
    HeartbeatOptions options;
    options.metrics_ms = [this] { return metrics; };
    options.beat_ms = [this] { return beat; };
    options.report_sinks = [](std::uint64_t) {};
    options.end_of_session = [this](std::uint64_t now, std::uint64_t since) { ends.emplace_back(now, since); };
    options.phases = &phases;
    options.spawn_tick_task = false;
    options.spawn_watchdog = false;
    return Heartbeat::create(options);
  }
};

TEST_F(Beat, TicksCountLagsLateTicksAndWindows) {
  auto hb = make();
  // The arguments are the times of the previous tick and of this one. The lag is what the gap has
  // beyond the 250 ms interval: 850 - 250 - 250 = 350.
  hb->record_tick(0, 250);
  hb->record_tick(250, 850);    // lag 350: late250 only
  hb->record_tick(850, 1'650);  // lag 550: late500 and a warning
  hb->record_tick(1'650, 2'450);  // again, within 10 s: suppressed
  auto s = hb->session_summary();
  EXPECT_EQ(s.ticks, 4u);
  // A tick counted in late500 is counted in late250 as well: lags of 350, 550 and 550 make three
  // and two.
  EXPECT_EQ(s.late250, 3u);
  EXPECT_EQ(s.late500, 2u);
  EXPECT_EQ(s.max_ms, 550u);
  EXPECT_EQ(logs.count_containing("[RT_HEARTBEAT] late_tick lag_ms=550"), 1u);

  // These 235 ticks bring the total to 239, one short of a window. The 240th completes it, and
  // taking the window leaves the session's own counts as they were.
  for (int i = 4; i < 239; ++i) hb->record_tick(0, 250);
  EXPECT_FALSE(hb->window_if_due());
  hb->record_tick(0, 250);
  auto window = hb->window_if_due();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->ticks, 240u);
  EXPECT_EQ(window->late500, 2u);
  EXPECT_FALSE(hb->window_if_due());
  EXPECT_EQ(hb->session_summary().ticks, 240u);
}

TEST_F(Beat, TheWatchdogReportsAStallOnceAndItsRecovery) {
  auto hb = make();
  hb->arm(&runtime);
  metrics += 1'000;
  hb->watchdog_check();
  EXPECT_EQ(logs.count_containing("[RT_HEARTBEAT] stall"), 0u);
  metrics += 1'500;  // 2.5 s without a tick
  hb->watchdog_check();
  EXPECT_EQ(logs.count_containing("[RT_HEARTBEAT] stall no_beat_ms=2500 workers=1 alive_tasks=0 global_queue=0 "
                                  "pipe_in_s="),
            1u);
  metrics += 1'000;
  hb->watchdog_check();  // the same stall, limited
  // The stall has grown to 3.5 s but is still the same one: its longest time is updated, while the
  // count and the log line stay at one.
  EXPECT_EQ(hb->session_summary().stalls, 1u);
  EXPECT_EQ(hb->session_summary().max_stall_ms, 3'500u);
  hb->record_tick(0, 250);  // ticks resume
  hb->watchdog_check();
  EXPECT_EQ(logs.count_containing("[RT_HEARTBEAT] recovered stall_ms=3500"), 1u);
  EXPECT_EQ(logs.count_containing("[RT_HEARTBEAT] stall"), 1u);
}

TEST_F(Beat, AStopStuckInAPhaseIsReportedButNotWhileDraining) {
  auto hb = make();
  hb->arm(&runtime);
  phases.mark(session::stop_phase::DrainStarted, static_cast<std::int64_t>(metrics));
  metrics += 31'000;
  // A tick follows each jump of the clock, so that the checks look at the stop phase and do not
  // meet a stall as well.
  hb->record_tick(0, 250);
  hb->watchdog_check();
  EXPECT_EQ(logs.count_containing("[STOP_PHASE] stuck"), 0u);

  phases.mark(session::stop_phase::SaveStarted, static_cast<std::int64_t>(metrics));
  // 29 s in the phase is not yet reported, 31 s is, and at 32 s the report is not repeated.
  metrics += 29'000;
  hb->record_tick(0, 250);
  hb->watchdog_check();
  metrics += 2'000;
  hb->record_tick(0, 250);
  hb->watchdog_check();
  metrics += 1'000;
  hb->record_tick(0, 250);
  hb->watchdog_check();
  EXPECT_EQ(logs.count_containing("[STOP_PHASE] stuck name=SaveStarted for_ms=31000"), 1u);
  EXPECT_EQ(logs.count_containing("[STOP_PHASE] stuck"), 1u);
}

TEST_F(Beat, GraceDisarmsWithTheSummaryAndAStartDuringTheGraceLogsTheOldOneOnce) {
  auto hb = make();
  hb->grant_grace(10s);  // not armed: no deadline
  // Without a deadline even the largest time is not due.
  EXPECT_FALSE(hb->disarm_if_due(NEVER_MS));
  hb->arm(nullptr);
  EXPECT_FALSE(hb->armed());
  EXPECT_EQ(logs.count_containing("[RT_HEARTBEAT] arm_skipped reason=no_runtime"), 1u);

  hb->arm(&runtime);
  hb->record_tick(0, 600);
  hb->grant_grace(10s);
  const std::uint64_t granted_at = metrics;
  // Arming again ends the old session at once: its summary is logged, its end callback gets the
  // time the grace was granted, and the counts start from zero. The old deadline goes too, or it
  // would disarm the new recording.
  hb->arm(&runtime);  // a new recording during the grace
  EXPECT_EQ(logs.count_containing("[RT_HEARTBEAT] summary ticks=1 late500=0 late250=1 p99_ms="), 1u);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].second, granted_at);
  EXPECT_EQ(hb->session_summary().ticks, 0u);
  EXPECT_FALSE(hb->disarm_if_due(NEVER_MS));  // armed without a deadline: nothing

  beat = 1'000;
  hb->grant_grace(10s);
  // Granted at 1,000 for 10 s, the deadline is 11,000, and that instant itself counts as due.
  EXPECT_FALSE(hb->disarm_if_due(10'999));
  EXPECT_TRUE(hb->disarm_if_due(11'000));
  EXPECT_FALSE(hb->armed());
  EXPECT_EQ(logs.count_containing("[RT_HEARTBEAT] summary"), 2u);
  EXPECT_EQ(ends.size(), 2u);
  EXPECT_FALSE(hb->disarm_if_due(NEVER_MS));
}

TEST(HeartbeatTaskTest, TheTickTaskDrivesTheReportsAndEndsAtTheDisarm) {
  shell::Runtime runtime(1, 1);
  std::promise<void> reported;
  std::promise<void> ended;
  std::atomic<int> reports{0};
  HeartbeatOptions options;
  options.tick_interval = 1ms;
  options.report_sinks = [&](std::uint64_t) {
    // Only the first report may set the promise, as setting it twice throws.
    if (reports.fetch_add(1) == 0) reported.set_value();
  };
  options.end_of_session = [&](std::uint64_t, std::uint64_t) { ended.set_value(); };
  options.spawn_watchdog = false;
  auto hb = Heartbeat::create(options);
  hb->arm(&runtime);
  ASSERT_EQ(reported.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_GE(hb->session_summary().ticks, REPORT_EVERY_TICKS);
  hb->grant_grace(0ms);
  ASSERT_EQ(ended.get_future().wait_for(30s), std::future_status::ready);
  // Both are read as soon as the end callback has signalled, so the monitor must clear them before
  // it calls end_of_session.
  EXPECT_FALSE(hb->armed());
  EXPECT_FALSE(hb->task_running());
  // The runtime was declared before the promises and the counter, so it would be destroyed after
  // them; shutting it down here ends its work while they still exist.
  runtime.shutdown();
}

}  // namespace
}  // namespace corvane::audio::recording
