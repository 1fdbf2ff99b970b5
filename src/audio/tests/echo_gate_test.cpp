/*
 * Checks when microphone speech that coincides with system speech is dropped, and how the
 * two-channel detector reports segments and unfinished system speech. The gate tests work on bare
 * time spans: system speech arrives either as finished segments, which the gate remembers between
 * filter calls, or as a span still under way. The detector tests use scripted runners, so the
 * expected times follow from the script and the 30 ms chunks.
 */
#include "audio/pipeline/echo_gate.h"

#include <gtest/gtest.h>

#include "audio/tests/scripted_vad_runner.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::pipeline {
namespace {

// Samples stay empty because the expected decisions rest on side and times alone.
TaggedSpeechSegment seg(Side side, double start, double end) {
  return {SpeechSegment{.samples = {}, .start_ms = start, .end_ms = end}, side};
}

// Uses a new gate for each case, so no system speech leaks between rows. The first filter call
// only stores the earlier segments and its result is ignored; the second judges the microphone
// segment alone, giving 1 if kept and 0 if dropped.
std::size_t kept_after(std::vector<TaggedSpeechSegment> earlier, TaggedSpeechSegment mic,
                       std::optional<SpeechSpan> current = std::nullopt) {
  EchoGate gate;
  gate.filter(std::move(earlier), std::nullopt);
  return gate.filter({std::move(mic)}, current).size();
}

// The overlap is divided by the microphone segment's length, not the system's: 1400 to 2000 covers
// 600 of 1000 ms, giving 0.6. The threshold is inclusive, so 500 of 1000 ms is already dropped.
TEST(EchoGate, DecisionsForMicrophoneSegments) {
  struct Case {
    const char* what;
    std::vector<TaggedSpeechSegment> system;
    TaggedSpeechSegment mic;
    // System speech that has not ended yet; empty when there is none.
    std::optional<SpeechSpan> current;
    std::size_t kept;
  } cases[] = {
      {"overlap 0.6 dropped", {seg(Side::System, 1400, 3000)}, seg(Side::Microphone, 1000, 2000), {}, 0},
      {"overlap 0.4 kept", {seg(Side::System, 1600, 3000)}, seg(Side::Microphone, 1000, 2000), {}, 1},
      {"50 ms after the system end dropped", {seg(Side::System, 0, 1000)}, seg(Side::Microphone, 1050, 2000), {}, 0},
      {"100 ms after the system end kept", {seg(Side::System, 0, 1000)}, seg(Side::Microphone, 1100, 2000), {}, 1},
      {"inside the system speech under way dropped", {}, seg(Side::Microphone, 50000, 51000),
       SpeechSpan{49500, 51200}, 0},
      {"half inside the system speech under way dropped", {}, seg(Side::Microphone, 1000, 2000),
       SpeechSpan{1500, 2100}, 0},
      // An 8.15 s utterance answered at once: the answer's prefill reaches 400 ms back into it (5 %).
      {"the other side answering at once keeps the user's words", {}, seg(Side::Microphone, 0, 8150),
       SpeechSpan{7750, 8600}, 1},
      {"system speech under way elsewhere kept", {}, seg(Side::Microphone, 1000, 2000), SpeechSpan{5000, 9000}, 1},
      {"zero-length has no overlap to divide: kept", {seg(Side::System, 0, 5000)}, seg(Side::Microphone, 3000, 3000),
       {}, 1},
      {"nothing stored kept", {}, seg(Side::Microphone, 1000, 2000), {}, 1},
  };
  for (auto& c : cases) EXPECT_EQ(kept_after(c.system, c.mic, c.current), c.kept) << c.what;
}

// The microphone segment comes first in the batch, yet system segments listed after it still count
// against it.
TEST(EchoGate, SameBatchSystemSpeechCountsAndSystemSegmentsPass) {
  EchoGate gate;
  util::testing::LogCapture logs;
  auto out = gate.filter({seg(Side::Microphone, 1000, 2000), seg(Side::System, 1400, 3000), seg(Side::System, 5000, 6000)},
                         std::nullopt);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].side, Side::System);
  EXPECT_EQ(logs.count_containing("overlap ratio 0.60 >= threshold 0.50"), 1u);
  // The latest system end (6000) holds off a microphone start at 6050.
  EXPECT_TRUE(gate.filter({seg(Side::Microphone, 6050, 7000)}, std::nullopt).empty());
}

TEST(ChannelVad, EqualStartsComeOutMicrophoneFirst) {
  const auto audio = testing::numbered_chunks(30);
  auto d2 = ChannelVadProcessor::create(16000, 500, SmoothedVadSettings{},
                                        testing::scripted_factory(testing::speech_between(2, 5)));
  ASSERT_TRUE(d2.has_value());
  auto out = d2->process_channels(audio, audio);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ((*out)[0].side, Side::Microphone);
  EXPECT_EQ((*out)[1].side, Side::System);
  EXPECT_DOUBLE_EQ((*out)[0].segment.start_ms, (*out)[1].segment.start_ms);
}

// The script keeps speech open beyond the 40 chunks fed, so the span's end follows the audio
// received: 30 chunks give 900 ms, 10 more give 1200 ms. Flushing closes the speech and clears the
// span.
TEST(ChannelVad, TheSystemSpeechUnderWayRunsFromItsStartToNow) {
  auto d = ChannelVadProcessor::create(16000, 500, SmoothedVadSettings{},
                                       testing::scripted_factory(testing::speech_between(2, 1000)));
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->system_speech());
  const auto audio = testing::numbered_chunks(30);  // 30 chunks of 30 ms
  ASSERT_TRUE(d->process_channels({}, audio).has_value());
  auto span = d->system_speech();
  ASSERT_TRUE(span);
  EXPECT_DOUBLE_EQ(span->start_ms, 0.0);  // the prefill reaches back to the first chunk
  EXPECT_DOUBLE_EQ(span->end_ms, 900.0);
  ASSERT_TRUE(d->process_channels({}, testing::numbered_chunks(10)).has_value());
  EXPECT_DOUBLE_EQ(d->system_speech()->end_ms, 1200.0);
  ASSERT_TRUE(d->flush().has_value());
  EXPECT_FALSE(d->system_speech());
}

// The microphone segment found during the failing call is not lost: the next call delivers it,
// even with no new audio.
TEST(ChannelVad, MicrophoneSegmentsSurviveASystemError) {
  int created = 0;
  auto factory = [&](const VadRunnerSettings&) -> util::Result<std::unique_ptr<VadRunner>> {
    // Relies on creation order: the second runner requested serves the system side and gets the
    // failing script.
    const bool system = created++ == 1;
    return std::unique_ptr<VadRunner>(std::make_unique<testing::ScriptedVadRunner>(
        system ? testing::speech_between(1000, 1001, {3}) : testing::speech_between(2, 5)));
  };
  auto d = ChannelVadProcessor::create(16000, 500, SmoothedVadSettings{}, factory);
  ASSERT_TRUE(d.has_value());
  const auto audio = testing::numbered_chunks(30);
  auto failed = d->process_channels(audio, audio);
  ASSERT_FALSE(failed.has_value());
  auto next = d->process_channels({}, {});
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].side, Side::Microphone);
  EXPECT_FALSE(d->system_active());
}

}  // namespace
}  // namespace corvane::audio::pipeline
