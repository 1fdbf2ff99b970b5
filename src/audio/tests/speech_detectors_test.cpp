/*
 * Feeds numbered audio to the smoothed and the continuous voice detector, with a scripted runner
 * in place of a model, and checks which chunks end up in which segment. The script decides at
 * which chunk speech starts, ends or fails; the sample values then tell where a segment was cut
 * from. A chunk is 480 samples, or 30 ms at 16 kHz, so the expected times are chunk numbers times
 * 30. The last test covers the conversion from 48 kHz.
 */
#include <gtest/gtest.h>

#include <map>

#include "audio/pipeline/continuous_vad.h"
#include "audio/pipeline/smoothed_vad.h"
#include "audio/tests/scripted_vad_runner.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::pipeline {
namespace {
using testing::numbered_chunks;
using testing::scripted_factory;
using testing::speech_between;

constexpr SmoothedVadSettings SETTINGS{.prefill_frames = 14, .onset_frames = 1, .hangover_frames = 14};

SmoothedVadProcessor smoothed(testing::Script script) {
  auto d = SmoothedVadProcessor::create(16000, 500, SETTINGS, scripted_factory(std::move(script)));
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

// The chunk numbers (0-based) that a segment's samples hold, given numbered_chunks audio.
std::vector<int> chunks_of(const SpeechSegment& s) {
  std::vector<int> out;
  // Chunk n is filled with the value n + 1, so the first sample of each chunk, less one, gives its
  // number.
  for (std::size_t i = 0; i < s.samples.size(); i += VAD_CHUNK) out.push_back(static_cast<int>(s.samples[i]) - 1);
  return out;
}

std::vector<int> range(int first, int last) {
  std::vector<int> out;
  for (int i = first; i <= last; ++i) out.push_back(i);
  return out;
}

TEST(SmoothedVad, OnsetPrefillAndHangoverInOneCallOrChunkByChunk) {
  const auto audio = numbered_chunks(60);
  // Runner speech from chunk 20 to chunk 30 (silent again from 30): Onset at 20, Speech at 21, Hangover from 30,
  // the end after 14 hangover chunks (chunk 43).
  auto one_call = smoothed(speech_between(20, 30));
  auto all = one_call.process_audio(audio);
  ASSERT_TRUE(all.has_value());

  // The same audio in single chunks must give the same segment, and it lets the state be looked at
  // between chunks.
  auto chunked = smoothed(speech_between(20, 30));
  std::vector<SpeechSegment> by_chunk;
  for (std::size_t i = 0; i < 60; ++i) {
    auto out = chunked.process_audio(std::span(audio).subspan(i * VAD_CHUNK, VAD_CHUNK));
    ASSERT_TRUE(out.has_value());
    by_chunk.insert(by_chunk.end(), out->begin(), out->end());
    const std::map<std::size_t, VadState> expected = {
        {19, VadState::Idle}, {20, VadState::OnsetDetection}, {21, VadState::Speech}, {30, VadState::Hangover}};
    if (auto it = expected.find(i); it != expected.end()) {
      EXPECT_EQ(chunked.state(), it->second) << "chunk " << i;
    }
  }
  for (const auto* segments : {&*all, &by_chunk}) {
    ASSERT_EQ(segments->size(), 1u);
    const SpeechSegment& s = segments->front();
    // Speech is confirmed at chunk 21, and the 14 prefill chunks ending there are 8..21. The
    // hangover 30..43 stays in the segment, so it ends where chunk 43 does, at 44 * 30 = 1320 ms.
    EXPECT_EQ(chunks_of(s), range(8, 43));
    EXPECT_DOUBLE_EQ(s.start_ms, 8 * 30.0);  // chunk 8's time
    EXPECT_DOUBLE_EQ(s.end_ms, 44 * 30.0);
    EXPECT_FLOAT_EQ(s.confidence, 0.9f);
  }
  EXPECT_EQ(chunked.state(), VadState::Idle);
}

TEST(SmoothedVad, LongSpeechIsCutAt666ChunksAndNeedsANewOnset) {
  auto d = smoothed(speech_between(0, 100000));
  auto out = d.process_audio(numbered_chunks(1400));
  ASSERT_TRUE(out.has_value());
  // A third stretch begins with a new onset at chunk 1320 and is still open when the 1400 chunks
  // run out, so it is not among the results.
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(chunks_of((*out)[0]), range(0, 665));
  EXPECT_DOUBLE_EQ((*out)[0].start_ms, 0.0);
  // After the cut: Onset at 666, Speech at 667 with the 14 prefill chunks 654..667.
  EXPECT_EQ(chunks_of((*out)[1]).front(), 654);
  // The prefill counts towards the limit: 654..1319 is again 666 chunks. Chunks 654..665 therefore
  // appear in both segments.
  EXPECT_EQ((*out)[1].samples.size(), 666 * VAD_CHUNK);
  EXPECT_DOUBLE_EQ((*out)[1].start_ms, 654 * 30.0);
}

TEST(SmoothedVad, FlushCases) {
  {  // An onset never confirmed comes out as the prefill.
    auto d = smoothed(speech_between(20, 100000));
    ASSERT_TRUE(d.process_audio(numbered_chunks(21))->empty());
    ASSERT_EQ(d.state(), VadState::OnsetDetection);
    auto out = d.flush();
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 1u);
    // Chunks 0..20 have been heard, and the prefill holds the last 14 of them, 7..20.
    EXPECT_EQ(chunks_of((*out)[0]), range(7, 20));
    EXPECT_DOUBLE_EQ((*out)[0].start_ms, 7 * 30.0);
    EXPECT_EQ(d.state(), VadState::Idle);
  }
  {  // Speech under way is closed, including the padded remainder.
    auto d = smoothed(speech_between(2, 100000));
    auto audio = numbered_chunks(10);
    // These 100 samples do not fill a chunk, so they wait until flush pads them with zeros to an
    // eleventh one. Sample 99 of it is still audio, sample 100 is padding.
    audio.resize(audio.size() + 100, 99.0f);
    ASSERT_TRUE(d.process_audio(audio)->empty());
    auto out = d.flush();
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0].samples.size(), 11 * VAD_CHUNK);
    EXPECT_EQ((*out)[0].samples[10 * VAD_CHUNK + 99], 99.0f);
    EXPECT_EQ((*out)[0].samples[10 * VAD_CHUNK + 100], 0.0f);
  }
}

TEST(SmoothedVad, StartAndEndInOneChunkGiveNothing) {
  auto d = smoothed([](std::size_t i, std::span<const float>) -> util::Result<std::vector<VadTransition>> {
    // The end arrives while the onset is still unconfirmed, so the onset is dropped and flush has
    // no prefill to give out either.
    if (i == 20) return std::vector<VadTransition>{testing::start_at(20), testing::end_at(20, 20)};
    return std::vector<VadTransition>{};
  });
  EXPECT_TRUE(d.process_audio(numbered_chunks(60))->empty());
  EXPECT_TRUE(d.flush()->empty());
  EXPECT_EQ(d.state(), VadState::Idle);
}

TEST(SmoothedVad, SegmentsFinishedBeforeAnErrorComeOutWithTheNextCall) {
  auto d = smoothed(speech_between(5, 10, {30}));
  auto failed = d.process_audio(numbered_chunks(40));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "VAD processing failed: scripted failure");
  // The speech from chunk 5 ends with its hangover at chunk 23, before the failure at 30. The
  // failed call can answer just the error, so the finished segment is kept, and a call without
  // audio is enough to fetch it.
  auto next = d.process_audio({});
  ASSERT_TRUE(next.has_value());
  ASSERT_EQ(next->size(), 1u);
  EXPECT_DOUBLE_EQ((*next)[0].start_ms, 0.0);  // chunks 0..23 (prefill reaches back to the first chunk)
}

TEST(SmoothedVad, RunnerCreationFailureIsReported) {
  auto d = SmoothedVadProcessor::create(16000, 500, SETTINGS, [](const VadRunnerSettings&) {
    return util::Result<std::unique_ptr<VadRunner>>(util::fail("no model"));
  });
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "Failed to create VAD session: no model");
}

ContinuousVadProcessor continuous(testing::Script script, std::uint32_t rate = 16000) {
  auto d = ContinuousVadProcessor::new_with_params(rate, 2000, 250, 0.3f, 0.2f, scripted_factory(std::move(script)));
  EXPECT_TRUE(d.has_value());
  return std::move(*d);
}

TEST(ContinuousVad, EndWithoutSamplesUsesItsOwnBufferAndFlushForcesTheLast) {
  auto d = continuous([](std::size_t i, std::span<const float>) -> util::Result<std::vector<VadTransition>> {
    if (i == 2 || i == 10) return std::vector<VadTransition>{testing::start_at(i)};
    if (i == 6) return std::vector<VadTransition>{testing::end_at(2, 6)};
    return std::vector<VadTransition>{};
  });
  auto out = d.process_audio(numbered_chunks(14));
  ASSERT_EQ(out->size(), 1u);
  // The chunk that brings the end is not part of the segment: it holds 2..5 and ends at 6 * 30 =
  // 180 ms.
  EXPECT_EQ(chunks_of((*out)[0]), range(2, 5));
  EXPECT_DOUBLE_EQ((*out)[0].start_ms, 60.0);
  EXPECT_DOUBLE_EQ((*out)[0].end_ms, 180.0);
  auto tail = d.flush();
  ASSERT_EQ(tail->size(), 1u);
  // The speech that began at chunk 10 got no end from the runner, so flush closes it at the end of
  // the audio, 14 * 30 = 420 ms.
  EXPECT_EQ(chunks_of((*tail)[0]), range(10, 13));
  EXPECT_FLOAT_EQ((*tail)[0].confidence, 0.8f);
  EXPECT_DOUBLE_EQ((*tail)[0].end_ms, 14 * 480 / 16.0);
}

TEST(ContinuousVad, RunnerSamplesWinAndNoSegmentIsLostToAnError) {
  auto d = continuous([](std::size_t i, std::span<const float>) -> util::Result<std::vector<VadTransition>> {
    if (i == 1) return std::vector<VadTransition>{testing::start_at(1)};
    if (i == 3) {
      VadTransition end = testing::end_at(1, 3);
      // These values differ from the numbered audio of the chunks between start and end, so the
      // result shows which source was used.
      end.samples = {7.0f, 8.0f};
      return std::vector<VadTransition>{end};
    }
    if (i == 5) return util::fail("boom");
    return std::vector<VadTransition>{};
  });
  auto failed = d.process_audio(numbered_chunks(8));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "VAD processing failed: boom");
  auto next = d.process_audio({});
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].samples, (std::vector<float>{7.0f, 8.0f}));
}

TEST(VadInput, FortyEightKilohertzBecomesFiveTapAveragesAtEveryThirdSample) {
  std::vector<float> ramp(48000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 1000);
  const auto out = to_vad_rate(ramp, 48000, "");
  ASSERT_EQ(out.size(), 16000u);
  EXPECT_FLOAT_EQ(out[1], 3.0f);  // mean of 1..5
  // Output i is centred on input 3 * i. At the edge the missing neighbours are left out and the
  // divisor shrinks to 3; counting them as zeros would give 0.6.
  EXPECT_FLOAT_EQ(out[0], 1.0f);  // mean of 0, 1, 2 at the edge
  // Next to a wrap of the ramp (999 -> 0) the average mixes both sides.
  EXPECT_FLOAT_EQ(out[333], (997 + 998 + 999 + 0 + 1) / 5.0f);
  auto d = continuous(speech_between(1000, 1001), 48000);
  EXPECT_TRUE(d.process_audio({})->empty());
}

}  // namespace
}  // namespace corvane::audio::pipeline
