/*
 * Checks the accounting that compares a recording's wall time with the audio its channels received
 * and saved. Small builders turn seconds into per-channel statistics; channel_loss turns those
 * into a status and a judged shortfall, and the line functions format it. Further tests cover
 * start delays, encode percentiles and the rate-limited save log, whose warning state outlives a
 * single test. The last test runs the whole path with fake clocks, from a stopped recording state
 * and saver counters to the logged and kept report.
 */
#include "audio/recording/save_ledger.h"

#include <gtest/gtest.h>

#include "audio/session/recording_state.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::recording {
namespace {

using namespace std::chrono_literals;
using util::LogLevel;

constexpr std::uint32_t RATE = 16'000;

// Describes a channel that finished normally. Seconds become whole samples, so 58 s is 928,000,
// and the three checkpoints are what the expected lines below print.
ChannelSaveStats saved(double received_s, double saved_s) {
  ChannelSaveStats stats;
  stats.sample_rate = RATE;
  stats.samples_received = static_cast<std::uint64_t>(received_s * RATE);
  stats.samples_saved = static_cast<std::uint64_t>(saved_s * RATE);
  stats.finalized = true;
  stats.encode.checkpoints_saved = 3;
  return stats;
}

ChannelInput input(SaveChannel channel, ChannelSaveStats stats, std::optional<double> startup = std::nullopt) {
  ChannelInput in;
  in.channel = channel;
  in.stats = stats;
  in.startup_s = startup;
  return in;
}

TEST(SaveLedgerTest, UnexplainedLossIsJudgedAgainstOneSecondAndHalfAPercent) {
  struct Case {
    double wall_s;
    double missing_s;
    bool lossy;
  };
  // The limit is the smaller of 1 s and 0.5 % of the wall time, and the loss must exceed it. For
  // 60 s that is 0.3 s, so 0.25 passes and 0.4 does not; for 600 s, 0.5 % would be 3 s, so 1 s
  // applies and exactly 1.0 still passes.
  for (const Case c : {Case{60, 0.25, false}, Case{60, 0.4, true}, Case{600, 1.2, true}, Case{600, 1.0, false}}) {
    const double kept = c.wall_s - c.missing_s;
    auto loss = channel_loss(input(SaveChannel::Mic, saved(kept, kept)), c.wall_s, 0.0);
    EXPECT_EQ(loss.judged, c.lossy) << c.wall_s << " " << c.missing_s;
    EXPECT_NEAR(loss.judged_s, c.missing_s, 1e-6);
    EXPECT_EQ(save_loss_line(loss).level, c.lossy ? LogLevel::Warn : LogLevel::Info);
  }
}

TEST(SaveLedgerTest, ALateCaptureStartExplainsItsShortfall) {
  // The 2 s missing from 60 match the startup of 2 s, so nothing is left to judge. loss_s and
  // loss_pct still show them (2 / 60 = 3.33 %), and the 5 s of pause are printed without lowering
  // the wall time.
  auto loss = channel_loss(input(SaveChannel::Mic, saved(58, 58), 2.0), 60.0, 5.0);
  EXPECT_EQ(loss.status, ChannelStatus::Ok);
  EXPECT_DOUBLE_EQ(loss.pre_saver_s, 2.0);
  EXPECT_DOUBLE_EQ(loss.judged_s, 0.0);
  EXPECT_FALSE(loss.judged);
  const auto line = save_loss_line(loss);
  EXPECT_EQ(line.level, LogLevel::Info);
  EXPECT_EQ(line.text,
            "[SAVE_LOSS] ch=mic wall_s=60.00 paused_s=5.00 received_s=58.00 saved_s=58.00 counted_gap_s=0.00 "
            "pre_saver_s=2.00 in_saver_s=0.00 loss_s=2.00 loss_pct=3.33 startup_s=2.00 judged_s=0.00 "
            "checkpoints=3 status=ok");
  EXPECT_EQ(save_summary_line(loss).text,
            "[SAVE_SUMMARY] ch=mic checkpoints=3 failed=0 timeouts=0 enc_p50_ms=0 enc_p95_ms=0 enc_max_ms=0 "
            "merge_ms=0 enc_final_ms=0");
}

TEST(SaveLedgerTest, SurplusAudioIsLossyOnlyForMixedChannelsAndAFailedMergeAlways) {
  EXPECT_TRUE(channel_loss(input(SaveChannel::Mixed, saved(62, 62)), 60.0, 0.0).judged);
  EXPECT_TRUE(channel_loss(input(SaveChannel::Aec, saved(62, 62)), 60.0, 0.0).judged);
  EXPECT_FALSE(channel_loss(input(SaveChannel::Mic, saved(62, 62)), 60.0, 0.0).judged);

  auto merge_failed = saved(60, 60);
  // All 60 s are there, so the failed flag alone makes the channel lossy. A channel that was not
  // finalized gets the same status.
  merge_failed.failed = true;
  auto loss = channel_loss(input(SaveChannel::Sys, merge_failed), 60.0, 0.0);
  EXPECT_EQ(loss.status, ChannelStatus::Failed);
  EXPECT_TRUE(loss.judged);
  auto unfinished = saved(60, 60);
  unfinished.finalized = false;
  EXPECT_EQ(channel_loss(input(SaveChannel::Sys, unfinished), 60.0, 0.0).status, ChannelStatus::Failed);
}

TEST(SaveLedgerTest, EmptyAndDisabledChannels) {
  ChannelInput none;
  none.channel = SaveChannel::Aec;
  EXPECT_EQ(channel_loss(none, 60, 0).status, ChannelStatus::Disabled);

  // A microphone that captured but whose saver got nothing lost the whole recording.
  auto mic = input(SaveChannel::Mic, saved(0, 0), 1.0);
  // A gap of 0.0 is a known value, unlike none at all, and together with the startup it tells that
  // the capture ran. Of the 60 s, 1 s of startup is excused and 59 are judged.
  mic.capture_gap_s = 0.0;
  auto loss = channel_loss(mic, 60.0, 0.0);
  EXPECT_EQ(loss.status, ChannelStatus::Empty);
  EXPECT_DOUBLE_EQ(loss.loss_pct, 100.0);
  EXPECT_DOUBLE_EQ(loss.judged_s, 59.0);
  EXPECT_TRUE(loss.judged);
  // Without capture information nothing was expected of it.
  loss = channel_loss(input(SaveChannel::Sys, saved(0, 0)), 60.0, 0.0);
  EXPECT_FALSE(loss.judged);
  EXPECT_DOUBLE_EQ(loss.loss_s, 0.0);
  EXPECT_EQ(save_loss_line(loss).text.find("judged_s"), std::string::npos);
}

TEST(SaveLedgerTest, StartupPerChannel) {
  // The arguments are the recording start and the first audio of microphone and system, in
  // milliseconds. Aec follows the microphone, and Mixed takes the earlier of the two that are
  // known. Without a start there is no answer.
  EXPECT_FALSE(channel_startup_s(SaveChannel::Mic, std::nullopt, 10, 20));
  EXPECT_EQ(channel_startup_s(SaveChannel::Mic, 1'000, 1'500, 3'000), 0.5);
  EXPECT_EQ(channel_startup_s(SaveChannel::Aec, 1'000, 1'500, 3'000), 0.5);
  EXPECT_EQ(channel_startup_s(SaveChannel::Sys, 1'000, 1'500, 3'000), 2.0);
  EXPECT_EQ(channel_startup_s(SaveChannel::Mixed, 1'000, std::nullopt, 3'000), 2.0);
  EXPECT_EQ(channel_startup_s(SaveChannel::Mixed, 1'000, 500, 3'000), 0.0);  // before the start reads 0
  EXPECT_FALSE(channel_startup_s(SaveChannel::Sys, 1'000, 1'500, std::nullopt));

  // The system saver got its first chunk 1.5 s after the capture delivered: the mix starts with the earlier mic.
  std::array<std::optional<ChannelSaveStats>, 4> stats;
  stats[2] = saved(10, 10);
  stats[2]->first_audio_ms = 1'000 + 3'500;
  auto inputs = channel_inputs(stats, CaptureInfo{0.0, 1'500, std::nullopt}, CaptureInfo{0.1, 3'000, std::nullopt},
                               1'000, 60.0);
  // Index 2 is the system channel: its saver's first chunk at 4,500 counts, 3.5 s after the start,
  // not the capture's 3,000. Index 0 is the mix, which starts with the microphone at 1,500.
  EXPECT_DOUBLE_EQ(*inputs[2].startup_s, 3.5);
  EXPECT_DOUBLE_EQ(*inputs[0].startup_s, 0.5);
  EXPECT_DOUBLE_EQ(*inputs[2].capture_gap_s, 0.1);
  EXPECT_FALSE(inputs[3].capture_gap_s);
}

TEST(SaveLedgerTest, EncodePercentilesAndSaveLines) {
  std::array<std::uint64_t, ENCODE_BUCKETS> buckets{};
  for (std::uint64_t ms : {3, 3, 100}) buckets[encode_bucket(ms)] += 1;
  EXPECT_EQ(percentile_ms(buckets, 100, 0.5), 3u);
  EXPECT_EQ(percentile_ms(buckets, 100, 0.95), 100u);
  // No samples give 0, not the 100 passed as the second argument.
  EXPECT_EQ(percentile_ms({}, 100, 0.5), 0u);

  // Earlier recordings of this process (other tests) are forgotten, as a recording's start does.
  reset_save_warnings();
  util::testing::LogCapture logs;
  log_save(SaveChannel::Mic, 1, 480'000, 5'000, true, 1'000);
  // An encode of 5,000 ms is still a debug line, and 5,001 becomes a warning. The failure at 3,000
  // is held back, and the one at 12,000, exactly 10 s after the warning, goes out with
  // suppressed=1. A save without a channel logs nothing even when it fails.
  log_save(SaveChannel::Mic, 2, 480'000, 5'001, true, 2'000);
  log_save(SaveChannel::Mic, 3, 480'000, 10, false, 3'000);  // within 10 s of the last warning
  log_save(SaveChannel::Mic, 4, 480'000, 10, false, 12'000);
  log_save(std::nullopt, 5, 1, 1, false, 50'000);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, LogLevel::Debug);
  EXPECT_EQ(lines[0].message, "[SAVE] ch=mic ckpt=1 samples=480000 encode_ms=5000 wait_ms=0 result=ok");
  EXPECT_EQ(lines[1].level, LogLevel::Warn);
  EXPECT_EQ(lines[1].message, "[SAVE] ch=mic ckpt=2 samples=480000 encode_ms=5001 wait_ms=0 result=ok");
  EXPECT_EQ(lines[2].message, "[SAVE] ch=mic ckpt=4 samples=480000 encode_ms=10 wait_ms=0 result=failed suppressed=1");

  // The next recording's first failure is logged even within the interval.
  reset_save_warnings();
  log_save(SaveChannel::Mic, 1, 480'000, 10, false, 12'001);
  ASSERT_EQ(logs.lines().size(), 4u);
  EXPECT_EQ(logs.lines()[3].message, "[SAVE] ch=mic ckpt=1 samples=480000 encode_ms=10 wait_ms=0 result=failed");
}

TEST(SaveLedgerTest, SaverCountersKeepTheFinalEncodeApart) {
  auto counters = SaverCounters::create(SaveChannel::Sys);
  counters->sample_rate.store(RATE);
  counters->record_received(0, 5);
  counters->record_received(160, 7);
  counters->record_encode(3);
  counters->record_encode(100);
  // The flag has to be set before the encode is recorded: it sends the 900 ms to final_encode_ms,
  // so the maximum and the 95th percentile stay at 100.
  counters->final_checkpoint.store(true);
  counters->record_encode(900);
  const auto stats = counters->stats();
  EXPECT_EQ(stats.first_audio_ms, 7u);
  EXPECT_EQ(stats.samples_received, 160u);
  EXPECT_EQ(stats.encode.max_ms, 100u);
  EXPECT_EQ(stats.encode.final_encode_ms, 900u);
  EXPECT_EQ(stats.encode.p95_ms, 100u);
  EXPECT_EQ(counters->save_channel(), SaveChannel::Sys);
  EXPECT_FALSE(SaverCounters::create()->save_channel());
}

TEST(SaveLedgerTest, EmitAtStopLogsEnabledChannelsAndTheHighWaterAndKeepsTheReport) {
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1)};
  std::uint64_t metrics = 10'000;
  session::StateClock clock;
  // The lambdas read the locals by reference, so both clocks move when the test adds to them. They
  // have to advance together, or the wall time and the millisecond stamps would disagree.
  clock.mono = [&] { return mono; };
  clock.metrics_ms = [&] { return metrics; };
  auto state = session::RecordingState::create(clock);
  state->start_recording();
  mono += 60s;
  metrics += 60'000;
  state->stop_recording();

  CaptureGapRegistry capture;
  TapRegistry tap;
  QueueGauges gauges;
  QueueReporter queues;
  queues.begin_recording(gauges, state, 10'000);
  auto mic_counter = CaptureCounter::create(10'000);
  mic_counter->add_samples(RATE * 60, 12'000);  // first audio 2 s after the start
  mic_counter->record_end(70'000);
  capture.register_with(state, SOURCE_MIC, mic_counter, RATE, 1);
  const LedgerSources sources{&capture, &tap, &queues, &gauges, 70'000, 0};

  util::testing::LogCapture logs;
  EXPECT_FALSE(emit_at_stop(*state, {}, sources));
  EXPECT_TRUE(logs.lines().empty());

  auto mic = SaverCounters::create(SaveChannel::Mic);
  mic->sample_rate.store(RATE);
  mic->record_received(RATE * 58, 12'000);
  mic->samples_saved.store(RATE * 58);
  mic->finalized.store(true);
  auto report = emit_at_stop(*state, {{SaveChannel::Mic, mic}}, sources);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->losses[1].status, ChannelStatus::Ok);
  EXPECT_EQ(report->losses[0].status, ChannelStatus::Disabled);
  EXPECT_DOUBLE_EQ(*report->losses[1].startup_s, 1.0);  // the counter's startup caps at 1 s
  // 60 s of wall time less 58 s received and 1 s of startup leave 1 s.
  EXPECT_NEAR(report->losses[1].judged_s, 1.0, 1e-9);
  ASSERT_EQ(report->lines.size(), 3u);
  EXPECT_TRUE(report->lines[0].starts_with("[SAVE_LOSS] ch=mic wall_s=60.00"));
  EXPECT_TRUE(report->lines[1].starts_with("[SAVE_SUMMARY] ch=mic"));
  EXPECT_TRUE(report->lines[2].starts_with("[QUEUES] high_water "));
  EXPECT_EQ(logs.count_containing("[SAVE_LOSS] ch=mic"), 1u);

  // An empty saver list gives no report and does not replace the kept one.
  EXPECT_FALSE(emit_at_stop(*state, {}, sources));
  auto kept = last_report();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->lines, report->lines);
  auto view = notice_view(*kept);
  EXPECT_FALSE(view.mixed);
  ASSERT_TRUE(view.mic);
  EXPECT_NEAR(view.mic->judged_s, 1.0, 1e-9);
}

}  // namespace
}  // namespace corvane::audio::recording
