/*
 * Feeds made-up millisecond timestamps and sample totals to the capture-gap registry, the tap
 * registry and the queue gauges, and compares the log lines they return. Time is passed in as an
 * argument, so the tests cover many seconds without sleeping. The order of the calls matters,
 * because a report moves the window and the rate limit on which the next one depends. Counters are
 * shared with the registries through pointers: a test writes a total and the next report sees it.
 */
#include <gtest/gtest.h>

#include "audio/recording/capture_gap_registry.h"
#include "audio/recording/queue_gauges.h"
#include "audio/recording/tap_registry.h"
#include "audio/session/recording_state.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::recording {
namespace {

using util::LogLevel;

std::vector<std::string> texts(const MetricLines& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.text);
  return out;
}

TEST(RateLimiterTest, OneLinePerIntervalWithTheSuppressedCount) {
  // An engaged result lets the line out, and its value is the number of lines held back since the
  // last one. After the line at 5, both 9,000 and 10,004 fall inside the interval; 10,005 is
  // exactly 10,000 ms later and passes.
  RateLimiter limiter(10'000);
  EXPECT_EQ(limiter.allow(5), 0u);
  EXPECT_FALSE(limiter.allow(9'000));
  EXPECT_FALSE(limiter.allow(10'004));
  EXPECT_EQ(limiter.allow(10'005), 2u);
  EXPECT_EQ(suffix(2), " suppressed=2");
  EXPECT_EQ(suffix(0), "");
}

TEST(CaptureCounterTest, ANeverDeliveringStreamCountsOneSecondOfStartup) {
  CaptureCounter silent(1'000);
  // Startup is capped at 1,000 ms, so the stream built at 1,000 counts as live from 2,000 although
  // nothing ever came. By 5,000 that makes 3 s of gap; without the cap, silence would look like an
  // endless startup.
  auto f = evaluate(silent, 1000, 1, 5'000);
  EXPECT_EQ(f.startup_ms, 1000u);
  EXPECT_EQ(f.live_start, 2'000u);
  EXPECT_DOUBLE_EQ(f.gap_s, 3.0);
  EXPECT_DOUBLE_EQ(f.lifetime_s, 3.0);

  CaptureCounter quick(1'000);
  quick.add_samples(0, 1'100);  // an empty callback is no first delivery
  quick.add_samples(800, 1'200);
  quick.add_samples(800, 1'900);
  f = evaluate(quick, 800, 2, 2'200);  // 1,600 samples a second
  EXPECT_EQ(f.startup_ms, 200u);
  EXPECT_DOUBLE_EQ(f.delivered_s, 1.0);
  EXPECT_DOUBLE_EQ(f.gap_s, 0.0);
  EXPECT_DOUBLE_EQ(evaluate(quick, 0, 2, 9'000).gap_s, 0.0);  // no rate: every figure 0
  EXPECT_DOUBLE_EQ(evaluate(quick, 0, 2, 9'000).delivered_s, 0.0);
}

struct Registry : ::testing::Test {
  std::shared_ptr<session::RecordingState> state = session::RecordingState::create();
  CaptureGapRegistry registry;
  util::testing::LogCapture logs;
  // A 1 kHz mono stream built at `created` that delivered at once.
  static std::shared_ptr<CaptureCounter> stream(std::uint64_t created) {
    auto counter = CaptureCounter::create(created);
    counter->add_samples(1, created);
    return counter;
  }
};

TEST_F(Registry, SmallGapsMoveTheReportPointAndNeverAddUpIntoALaterLine) {
  auto mic = stream(0);
  registry.register_with(state, SOURCE_MIC, mic, 1000, 1);
  mic->samples.store(5'000 - 40);  // 40 ms short at 5 s
  EXPECT_TRUE(registry.report_if_due(5'000).empty());
  mic->samples.store(10'000 - 80);  // 40 ms more
  EXPECT_TRUE(registry.report_if_due(10'000).empty());
  mic->samples.store(15'000 - 200);  // 120 ms more: a line for just those
  // The report point moved at 5,000 and 10,000 although no line came out. The shortfall of 200 ms
  // minus the 80 ms already passed over gives gap_s=0.12, while total_s keeps the full 0.20.
  EXPECT_EQ(texts(registry.report_if_due(15'000)),
            std::vector<std::string>{"[CAPTURE_GAP] ch=mic gap_s=0.12 window_s=5.0 total_s=0.20"});
  mic->samples.store(20'000 - 400);  // within 10 s of the last line: suppressed
  EXPECT_TRUE(registry.report_if_due(20'000).empty());
  mic->samples.store(25'000 - 600);
  // The held-back report at 20,000 moved the window too: 600 − 400 ms gives 0.20 over 5 s, not
  // 0.40 over 10 s.
  EXPECT_EQ(texts(registry.report_if_due(25'000)),
            std::vector<std::string>{"[CAPTURE_GAP] ch=mic gap_s=0.20 window_s=5.0 total_s=0.60 suppressed=1"});
  EXPECT_EQ(texts(registry.emit_summary(25'000, 0)),
            std::vector<std::string>{"[CAPTURE_GAP] summary ch=mic gap_total_s=0.60 delivered_s=24.40 "
                                     "lifetime_s=25.00 startup_s=0.00 dead_s=0.00"});
  EXPECT_TRUE(registry.report_if_due(30'000).empty());  // taken out
}

TEST_F(Registry, TheDeadLineComesOnceAfterAStreamError) {
  auto sys = stream(0);
  registry.register_with(state, SOURCE_SYS, sys, 1000, 1);
  sys->samples.store(2'000);
  sys->record_error(2'000);
  sys->record_error(3'000);  // only the first counts
  EXPECT_EQ(sys->error_samples.load(), 2'000u);
  EXPECT_EQ(texts(registry.report_if_due(5'000)),
            std::vector<std::string>{"[CAPTURE_GAP] ch=sys gap_s=3.00 window_s=5.0 total_s=3.00 dead=1"});
  // The last line is 15 s old, past the 10 s limit, and more audio is missing, so it is the dead
  // state that keeps this call quiet.
  EXPECT_TRUE(registry.report_if_due(20'000).empty());
  // A replacement stream is watched again.
  registry.register_with(state, SOURCE_SYS, stream(20'000), 1000, 1);
  EXPECT_FALSE(registry.report_if_due(40'000).empty());
}

TEST_F(Registry, ARebuiltStreamFoldsIntoItsSlotAndAnotherRecordingSummarizesBothSlots) {
  auto first = CaptureCounter::create(0);
  first->add_samples(1'000, 300);  // first delivery 300 ms after the build
  first->samples.store(3'000);
  first->record_end(4'000);  // 700 ms short of 3.7 s live
  registry.register_with(state, SOURCE_MIC, first, 1000, 1);
  registry.register_with(state, SOURCE_SYS, stream(0), 1000, 1);
  auto second = stream(5'000);
  second->samples.store(2'000);  // 7 s at 1 kHz: 5 s short... at 7'000
  registry.register_with(state, SOURCE_MIC, second, 1000, 1);
  auto snapshot = registry.snapshot(SOURCE_MIC, state.get(), 7'000);
  ASSERT_TRUE(snapshot);
  // The first stream was live from 300 to 4,000 and delivered 3 s, which leaves 0.7 s. The second
  // delivered 2 s in its 2 s and adds no gap. The pause between the end at 4,000 and the rebuild
  // at 5,000 is not counted as a gap.
  EXPECT_NEAR(snapshot->gap_total_s, 0.7, 1e-9);
  EXPECT_DOUBLE_EQ(snapshot->delivered_s, 5.0);
  EXPECT_DOUBLE_EQ(snapshot->startup_s, 0.3);  // the first stream's
  EXPECT_EQ(snapshot->live_start_ms, 300u);
  EXPECT_FALSE(registry.snapshot(SOURCE_MIC, nullptr, 7'000));

  auto next = session::RecordingState::create();
  auto lines = registry.register_with(next, SOURCE_SYS, stream(9'000), 1000, 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].text.starts_with("[CAPTURE_GAP] summary ch=mic"));
  EXPECT_TRUE(lines[1].text.starts_with("[CAPTURE_GAP] summary ch=sys"));
  EXPECT_FALSE(registry.snapshot(SOURCE_MIC, state.get(), 9'000));
  EXPECT_TRUE(registry.snapshot(SOURCE_SYS, next.get(), 9'000));
  // The disarm's summary leaves a stream built after its cutoff.
  EXPECT_TRUE(registry.emit_summary(10'000, 8'999).empty());
  // The cutoff is inclusive: a stream built at 9,000 is left alone by 8,999 and summarized by
  // 9,000.
  EXPECT_EQ(registry.emit_summary(10'000, 9'000).size(), 1u);
}

TEST(TapRegistryTest, OverflowLinesSummariesAndARateOfZero) {
  util::testing::LogCapture logs;
  TapRegistry tap;
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(100);
  auto rate = std::make_shared<std::atomic<std::uint32_t>>(48'000);
  tap.register_tap(dropped, rate, 1'000);
  EXPECT_TRUE(tap.report_if_due(5'000).empty());  // drops before the registration do not count
  // Registration took 100 as the baseline, so 24,000 samples at 48 kHz are new: 0.50 s. The
  // snapshot further down divides the raw counter instead, 24,100 / 48,000.
  dropped->store(100 + 24'000);
  EXPECT_EQ(texts(tap.report_if_due(10'000)),
            std::vector<std::string>{"[TAP] ring_overflow dropped_s=0.50 window_s=5 total_s=0.50"});
  EXPECT_DOUBLE_EQ(tap.snapshot().dropped_s, 24'100.0 / 48'000.0);

  rate->store(0);
  dropped->store(200'000);
  // With a rate of 0, samples cannot be turned into seconds. The overflow is still reported, but
  // both figures read 0.00.
  EXPECT_EQ(texts(tap.report_if_due(30'000)),
            std::vector<std::string>{"[TAP] ring_overflow dropped_s=0.00 window_s=5 total_s=0.00"});
  auto replaced = tap.register_tap(std::make_shared<std::atomic<std::uint64_t>>(0), rate, 40'000);
  EXPECT_EQ(texts(replaced), std::vector<std::string>{"[TAP] summary dropped_total_s=0.00"});
  EXPECT_TRUE(tap.emit_summary(39'999).empty());
  EXPECT_EQ(tap.emit_summary(40'000).size(), 1u);
  EXPECT_FALSE(tap.snapshot().present);
}

TEST(QueueGaugeTest, ObservationsAverageItemsAndRaiseTheHighWater) {
  Gauge gauge;
  gauge.observe(4, 16'000, 16'000, SOURCE_BIT_MIC, 10);  // 1 s items
  EXPECT_EQ(gauge.item_us.load(), 1'000'000u);
  EXPECT_DOUBLE_EQ(gauge.backlog_s(), 4.0);
  gauge.observe(4, 8'000, 16'000, SOURCE_BIT_OTHER, 20);  // two sources now: half the backlog
  // A new item counts for one eighth of the average: (500,000 + 7 × 1,000,000) / 8 = 937,500 µs.
  // Four such items shared by two sources make 1.875 s, below the 4 s seen at 10, so the high
  // water stays.
  EXPECT_EQ(gauge.item_us.load(), (500'000u + 7 * 1'000'000u) / 8);
  EXPECT_NEAR(gauge.backlog_s(), 4 * 0.9375 / 2, 1e-9);
  EXPECT_EQ(gauge.high_water_us.load(), 4'000'000u);
  EXPECT_EQ(gauge.high_water_at_ms.load(), 10u);
  gauge.observe(20, 0, 16'000, 0, 30);  // an item without samples keeps the average
  EXPECT_EQ(gauge.high_water_at_ms.load(), 30u);
}

struct Queues : ::testing::Test {
  QueueGauges gauges;
  QueueReporter reporter;
  std::shared_ptr<session::RecordingState> state = session::RecordingState::create();
  util::testing::LogCapture logs;
};

TEST_F(Queues, BacklogStaleAndPeriodicLines) {
  reporter.begin_recording(gauges, state, 1'000);
  gauges[SV_MIC].observe(7, 16'000, 16'000, 0, 1'000);
  // Not recording: no stale line even though the pipeline was never observed.
  EXPECT_EQ(texts(reporter.report_if_due(gauges, 7'000, 0)),
            std::vector<std::string>{"[QUEUES] backlog gauge=sv_mic backlog_s=7.00"});
  state->start_recording();
  ASSERT_TRUE(state->pause_recording());
  EXPECT_TRUE(reporter.report_if_due(gauges, 12'000, 0).empty());  // paused; the backlog line is rate-limited
  ASSERT_TRUE(state->resume_recording());
  // Nothing was observed on PIPE_IN yet, so its age counts from the begin: 17,000 − 1,000. The
  // backlog line is held back here for the second time after 12,000, which is where the later
  // suppressed=2 comes from.
  EXPECT_EQ(texts(reporter.report_if_due(gauges, 17'000, 0)),
            std::vector<std::string>{"[QUEUES] pipe_in_stale_ms=16000"});
  gauges[PIPE_IN].observe(0, 0, 0, 0, 58'000);
  // 57,499 ms after the begin: no periodic line yet.
  EXPECT_EQ(texts(reporter.report_if_due(gauges, 58'499, 3)),
            std::vector<std::string>{"[QUEUES] backlog gauge=sv_mic backlog_s=7.00 suppressed=2"});
  EXPECT_EQ(texts(reporter.report_if_due(gauges, 58'500, 2)),
            std::vector<std::string>{
                "[QUEUES] pipe_in_s=0.00 sv_mixed_s=0.00 sv_mic_s=7.00 sv_sys_s=0.00 sv_aec_s=0.00 tx_q=2"});
  // The fixture's pointer has to be the last owner for this to work, so the reporter must not keep
  // the state alive.
  state.reset();  // the recording state is gone: no stale line
  for (const auto& line : reporter.report_if_due(gauges, 200'000, 0)) {
    EXPECT_FALSE(line.text.starts_with("[QUEUES] pipe_in_stale_ms")) << line.text;
  }
}

TEST_F(Queues, TheStopMarkFreezesTheRecordingsHighWaters) {
  reporter.begin_recording(gauges, state, 1'000);
  gauges[PIPE_IN].observe(3, 16'000, 16'000, SOURCE_BIT_MIC, 4'000);
  reporter.report_if_due(gauges, 5'000, 6);
  // tx_q keeps the largest value seen, 6 from the report, although 1 is passed here. The times are
  // relative to the begin: 4,000 − 1,000 gives pipe_in_at_ms=3000.
  auto live = reporter.high_water(gauges, 1);
  EXPECT_FALSE(live.stopped);
  EXPECT_EQ(high_water_line(false, live.first),
            "[QUEUES] high_water pipe_in_s=3.00 pipe_in_at_ms=3000 sv_mixed_s=0.00 sv_mixed_at_ms=0 sv_mic_s=0.00 "
            "sv_mic_at_ms=0 sv_sys_s=0.00 sv_sys_at_ms=0 sv_aec_s=0.00 sv_aec_at_ms=0 tx_q=6");

  // The mark closes the recording's figures and starts a second set at zero. The 0.5 s item at
  // 9,000 lands in that second set, with 8,000 ms as its time since the begin.
  reporter.mark_stop(gauges, 2);
  gauges[SV_AEC].observe(1, 8'000, 16'000, 0, 9'000);
  reporter.mark_stop(gauges, 50);  // a second mark changes nothing
  auto view = reporter.high_water(gauges, 0);
  ASSERT_TRUE(view.stopped);
  EXPECT_DOUBLE_EQ(view.first.high_s[PIPE_IN], 3.0);
  EXPECT_EQ(view.first.tx_q, 6u);
  EXPECT_DOUBLE_EQ(view.second->high_s[PIPE_IN], 0.0);
  EXPECT_DOUBLE_EQ(view.second->high_s[SV_AEC], 0.5);
  EXPECT_EQ(view.second->at_ms[SV_AEC], 8'000u);
  EXPECT_TRUE(high_water_line(true, *view.second).starts_with("[QUEUES] stop_high_water pipe_in_s=0.00"));
}

}  // namespace
}  // namespace corvane::audio::recording
