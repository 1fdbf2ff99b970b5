/*
 * Cuts per-speaker signals out of synthetic windows and checks which are kept and which samples
 * they hold. The tests build an activity with window_with, cut it from a ramp whose values reveal
 * their position, and compare lengths with samples_of_frames. That helper counts in the same frame
 * table that extract_chunk_signals receives, so the table is checked by itself against fixed
 * values.
 */
#include "diarize_core/speaker_signals.h"

#include <gtest/gtest.h>

#include <numeric>

namespace corvane::diarize_core {
namespace {

// Each span is {speaker, first frame, frame count}; spans may overlap to make speakers talk at
// once. first + count must not pass SEG_FRAMES, as the writes are unchecked.
std::vector<SpeakerRow> window_with(std::initializer_list<std::tuple<std::size_t, std::size_t, std::size_t>> spans) {
  std::vector<SpeakerRow> activity(SEG_FRAMES, SpeakerRow{});
  for (auto [speaker, first, count] : spans) {
    for (std::size_t k = first; k < first + count; ++k) activity[k][speaker] = 1.0f;
  }
  return activity;
}

// The samples of a window whose frame lies in [first, first + count).
std::size_t samples_of_frames(std::size_t first, std::size_t count) {
  // With 160000 samples over 589 frames, a frame holds 271 or 272 samples, so lengths are counted
  // rather than multiplied.
  const auto table = sample_to_frame_table();
  return static_cast<std::size_t>(std::count_if(table.begin(), table.end(),
                                                [&](std::size_t f) { return f >= first && f < first + count; }));
}

std::vector<float> ramp(std::size_t n) {
  std::vector<float> samples(n);
  // Sample i holds i + 1: no real sample is 0, which sets it apart from padding, and float holds
  // values of this size exactly.
  std::iota(samples.begin(), samples.end(), 1.0f);
  return samples;
}

TEST(SpeakerSignals, TheFrameTable) {
  const auto table = sample_to_frame_table();
  ASSERT_EQ(table.size(), SEG_WINDOW_SAMPLES);
  EXPECT_EQ(table[0], 0u);
  EXPECT_EQ(table[271], 0u);
  // Agrees with floor(i * 589 / 160000): 271 gives 0.998, 272 gives 1.001.
  EXPECT_EQ(table[272], 1u);
  EXPECT_EQ(table[159999], 588u);
}

TEST(SpeakerSignals, AFifthOfTheWindowIsNeeded) {
  const auto table = sample_to_frame_table();
  const std::vector<float> samples = ramp(3 * SEG_WINDOW_SAMPLES);
  // A fifth of 589 frames is 117.8, so 117 fall short and 118 suffice.
  for (auto [frames, kept] : {std::pair<std::size_t, bool>{117, false}, {118, true}}) {
    const auto activity = window_with({{1, 0, frames}});
    const ChunkSignals out = extract_chunk_signals(samples, activity, 1, 16000, samples.size(), MIN_SIGNAL_SAMPLES,
                                                   MIN_ACTIVE_FRAMES, table);
    ASSERT_EQ(out.signals.size(), kept ? 1u : 0u) << frames;
    if (!kept) continue;
    EXPECT_EQ(out.keys[0], (SignalKey{1, 1}));
    // The speaker's samples of the window at 16000, in order.
    ASSERT_EQ(out.signals[0].size(), samples_of_frames(0, 118));
    EXPECT_EQ(out.signals[0].front(), samples[16000]);
    EXPECT_EQ(out.signals[0].back(), samples[16000 + out.signals[0].size() - 1]);
  }
}

TEST(SpeakerSignals, FewCleanFramesFallBackToTheFullActivity) {
  const auto table = sample_to_frame_table();
  const std::vector<float> samples = ramp(SEG_WINDOW_SAMPLES);
  // Speaker 0 talks in frames 0 … 199, alone only in 0 … 27; speaker 2 alone in 300 … 499.
  const auto activity = window_with({{0, 0, 200}, {1, 28, 172}, {2, 300, 200}});
  const ChunkSignals out =
      extract_chunk_signals(samples, activity, 0, 16000, samples.size(), MIN_SIGNAL_SAMPLES, MIN_ACTIVE_FRAMES, table);
  // Speaker 1 is never alone, as speaker 0 covers all of 28 … 199, so it too gets its full 172
  // frames.
  ASSERT_EQ(out.keys, (std::vector<SignalKey>{{0, 0}, {0, 1}, {0, 2}}));
  EXPECT_EQ(out.signals[0].size(), samples_of_frames(0, 200));
  EXPECT_EQ(out.signals[1].size(), samples_of_frames(28, 172));
  EXPECT_EQ(out.signals[2].size(), samples_of_frames(300, 200));
  const auto first_of_300 = std::find(table.begin(), table.end(), 300u) - table.begin();
  EXPECT_EQ(out.signals[2].front(), samples[static_cast<std::size_t>(first_of_300)]);
}

TEST(SpeakerSignals, TheLastWindowIsZeroPadded) {
  const auto table = sample_to_frame_table();
  const std::vector<float> samples = ramp(SEG_WINDOW_SAMPLES + 50000);
  const auto activity = window_with({{0, 0, 300}});
  const ChunkSignals out = extract_chunk_signals(samples, activity, 1, SEG_WINDOW_SAMPLES, samples.size(),
                                                 MIN_SIGNAL_SAMPLES, MIN_ACTIVE_FRAMES, table);
  ASSERT_EQ(out.signals.size(), 1u);
  const auto& signal = out.signals[0];
  ASSERT_EQ(signal.size(), samples_of_frames(0, 300));
  // Window 1 starts at SEG_WINDOW_SAMPLES, leaving 50000 real samples; frames 0 … 299 span more
  // than that, so the rest is padding.
  EXPECT_EQ(signal[49999], samples.back());
  EXPECT_EQ(signal[50000], 0.0f);
  EXPECT_EQ(signal.back(), 0.0f);
}

TEST(SpeakerSignals, ASignalShorterThanTheLimitIsDropped) {
  const auto table = sample_to_frame_table();
  const std::vector<float> samples = ramp(SEG_WINDOW_SAMPLES);
  const auto activity = window_with({{0, 0, 118}});
  // 118 frames pass the activity check, so the length limit alone decides; a length equal to it is
  // kept.
  const std::size_t length = samples_of_frames(0, 118);
  for (auto [limit, kept] : {std::pair<std::size_t, bool>{length + 1, false}, {length, true}}) {
    const ChunkSignals out =
        extract_chunk_signals(samples, activity, 0, 16000, samples.size(), limit, MIN_ACTIVE_FRAMES, table);
    EXPECT_EQ(out.signals.size(), kept ? 1u : 0u) << limit;
  }
}

}  // namespace
}  // namespace corvane::diarize_core
