#include "diarize_core/segmentation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model_support.h"

namespace corvane::diarize_core {
namespace {

using testing::session_of;

// Writes the class scores of window frames into a recording, as the stand-in model reads them: frame f of the
// window starting at `start` (model reading from `offset`) takes its scores from samples start + offset + 7f ….
void put_scores(std::vector<float>& samples, std::size_t start, std::size_t frame, const std::array<float, 7>& scores,
                std::size_t offset = 0) {
  for (std::size_t k = 0; k < 7; ++k) samples[start + offset + 7 * frame + k] = scores[k];
}

TEST(Powerset, DecodesTheSpeakersOfEachClass) {
  const std::array<float, 7> equal{};
  const SpeakerRow probs = decode_powerset(equal);
  for (float p : probs) EXPECT_NEAR(p, 3.0f / 7.0f, 1e-6f);
  // Only class 5 (speakers 0 and 2) scores: its probability counts for both of them.
  const SpeakerRow five = decode_powerset(std::array<float, 7>{0, 0, 0, 0, 0, 40, 0});
  EXPECT_NEAR(five[0], 1.0f, 1e-6f);
  EXPECT_NEAR(five[1], 0.0f, 1e-6f);
  EXPECT_NEAR(five[2], 1.0f, 1e-6f);
}

TEST(Segmentation, ClassesActivityAndOverlapOfAWindow) {
  OrtSession session = session_of("seg.onnx");
  std::vector<float> samples(SEG_WINDOW_SAMPLES, 0.0f);
  put_scores(samples, 0, 0, {0, 0, 5, 0, 5, 0, 0});  // classes 2 and 4 tie: the later wins
  put_scores(samples, 0, 1, {1, 1, 0, 0, 0, 0, 0});  // 0 and 1 tie: class 1
  put_scores(samples, 0, 2, {2, 0, 0, 0, 0, 0, 0});  // silence
  put_scores(samples, 0, 3, {0, 0, 0, 3, 0, 0, 0});  // speaker 2 alone
  // Every later frame scores all seven classes equal: class 6.

  auto window = segment_one_chunk(session, samples, 0, samples.size());
  ASSERT_TRUE(window) << window.error().chain();
  ASSERT_EQ(window->classes.size(), SEG_FRAMES);
  EXPECT_EQ(window->classes[0], 4);
  EXPECT_EQ(window->classes[1], 1);
  EXPECT_EQ(window->classes[2], 0);
  EXPECT_EQ(window->classes[3], 3);
  EXPECT_EQ(window->classes[4], 6);
  EXPECT_EQ(window->classes[588], 6);
  for (float p : window->speaker_probs[588]) EXPECT_NEAR(p, 3.0f / 7.0f, 1e-6f);

  auto chunk = segment_30s_chunk(session, samples, 0, SEG_WINDOW_SAMPLES);
  ASSERT_TRUE(chunk) << chunk.error().chain();
  ASSERT_EQ(chunk->window_count(), 10u);  // starts 0 … 9 s lie before the limit
  EXPECT_EQ(chunk->activity[0][0], (SpeakerRow{1, 1, 0}));
  EXPECT_EQ(chunk->overlap[0][0], 1.0f);
  EXPECT_EQ(chunk->activity[0][1], (SpeakerRow{1, 0, 0}));
  EXPECT_EQ(chunk->overlap[0][1], 0.0f);
  EXPECT_EQ(chunk->activity[0][2], (SpeakerRow{0, 0, 0}));
  EXPECT_EQ(chunk->activity[0][3], (SpeakerRow{0, 0, 1}));
  EXPECT_EQ(chunk->activity[0][4], (SpeakerRow{0, 1, 1}));
  EXPECT_EQ(chunk->overlap[0][4], 1.0f);
  // Frames 4 … 588 are class 6; frames 0 (class 4), 1 (class 1) and 3 (class 3) add theirs.
  EXPECT_EQ(chunk->active_frames[0], (SpeakerRow{2, 586, 586}));
  EXPECT_EQ(chunk->speaker_probs[0][0], window->speaker_probs[0]);
}

TEST(Segmentation, AudioPastTheLimitReadsAsSilence) {
  // The model reads its scores from the window's second half.
  OrtSession late = session_of("seg_late.onnx");
  const std::size_t limit = 400000;
  std::vector<float> samples(limit + SEG_WINDOW_SAMPLES, 0.0f);
  const std::size_t start = limit - 80000;  // 5 s of audio, then the limit
  const std::size_t earlier = start - 7 * 11428;  // a window whose scores lie before the limit, same alignment
  for (std::size_t f = 0; f < SEG_FRAMES; ++f) {
    put_scores(samples, start, f, {0, 4, 0, 0, 0, 0, 0}, 80000);   // beyond the limit: must not be seen
    put_scores(samples, earlier, f, {0, 4, 0, 0, 0, 0, 0}, 80000);
  }
  auto padded = segment_one_chunk(late, samples, start, limit);
  ASSERT_TRUE(padded) << padded.error().chain();
  EXPECT_EQ(std::count(padded->classes.begin(), padded->classes.end(), 6), static_cast<long>(SEG_FRAMES));
  auto real = segment_one_chunk(late, samples, earlier, limit);
  ASSERT_TRUE(real);
  EXPECT_EQ(std::count(real->classes.begin(), real->classes.end(), 1), static_cast<long>(SEG_FRAMES));
}

TEST(Segmentation, AShortOutputReadsAsZeros) {
  OrtSession session = session_of("seg_100.onnx");
  std::vector<float> samples(SEG_WINDOW_SAMPLES, 0.0f);
  for (std::size_t f = 0; f < SEG_FRAMES; ++f) put_scores(samples, 0, f, {0, 0, 9, 0, 0, 0, 0});
  auto window = segment_one_chunk(session, samples, 0, samples.size());
  ASSERT_TRUE(window) << window.error().chain();
  EXPECT_EQ(std::count(window->classes.begin(), window->classes.begin() + 100, 2), 100);
  EXPECT_EQ(std::count(window->classes.begin() + 100, window->classes.end(), 6), 489);
}

// Also over three sessions at once, which must give the one session's windows in their order.
TEST(Segmentation, TheLastChunkRunsTheWindowsBeforeItsEnd) {
  std::vector<OrtSession> sessions;
  for (int i = 0; i < 3; ++i) sessions.push_back(session_of("seg.onnx"));
  const std::size_t chunk_start = 336000;
  std::vector<float> samples(chunk_start + 480000, 0.0f);
  // Every window its own class in its first frame.
  for (std::size_t w = 0; w < CHUNK_WINDOWS; ++w) {
    std::array<float, 7> scores{};
    scores[w % 7] = 5.0f;
    put_scores(samples, chunk_start + CHUNK_WINDOW_STEP * w, 0, scores);
  }
  struct Case {
    std::size_t real_samples;
    std::size_t windows;
  };
  for (const Case& c : {Case{400000, 21}, Case{40000, 3}, Case{16000, 1}, Case{480000, 21}}) {
    auto chunk = segment_30s_chunk(sessions[0], samples, chunk_start, chunk_start + c.real_samples);
    ASSERT_TRUE(chunk) << chunk.error().chain();
    EXPECT_EQ(chunk->window_count(), c.windows) << c.real_samples;
    EXPECT_EQ(chunk->speaker_probs.size(), c.windows);
    EXPECT_EQ(chunk->active_frames.size(), c.windows);
    EXPECT_EQ(chunk->overlap.size(), c.windows);
    auto spread = segment_30s_chunk(std::span<OrtSession>(sessions), samples, chunk_start, chunk_start + c.real_samples);
    ASSERT_TRUE(spread) << spread.error().chain();
    EXPECT_EQ(spread->activity, chunk->activity) << c.real_samples;
    EXPECT_EQ(spread->speaker_probs, chunk->speaker_probs);
    EXPECT_EQ(spread->active_frames, chunk->active_frames);
    EXPECT_EQ(spread->overlap, chunk->overlap);
  }
}

TEST(Segmentation, BatchKeepsTheOrderOfItsStarts) {
  OrtSession session = session_of("seg.onnx");
  std::vector<float> samples(3 * SEG_WINDOW_SAMPLES, 0.0f);
  put_scores(samples, 0, 0, {0, 5, 0, 0, 0, 0, 0});
  put_scores(samples, 2 * SEG_WINDOW_SAMPLES, 0, {0, 0, 0, 5, 0, 0, 0});
  const std::vector<std::size_t> starts = {2 * SEG_WINDOW_SAMPLES, 0};
  auto windows = segment_batch(session, samples, samples.size(), starts);
  ASSERT_TRUE(windows) << windows.error().chain();
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0].classes[0], 3);
  EXPECT_EQ((*windows)[1].classes[0], 1);
}

TEST(Segmentation, ARuntimeFailureCarriesTheRuntimeText) {
  OrtSession session = session_of("seg_renamed.onnx");
  std::vector<float> samples(SEG_WINDOW_SAMPLES, 0.0f);
  auto window = segment_one_chunk(session, samples, 0, samples.size());
  ASSERT_FALSE(window);
  EXPECT_THAT(window.error().message(), ::testing::HasSubstr("waveform"));
  EXPECT_EQ(window.error().cause(), nullptr);
  const std::vector<std::size_t> starts = {0, 16000};
  auto batch = segment_batch(session, samples, samples.size(), starts);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().message(), window.error().message());
  EXPECT_FALSE(segment_30s_chunk(session, samples, 0, samples.size()));
  std::vector<OrtSession> two;
  two.push_back(session_of("seg_renamed.onnx"));
  two.push_back(session_of("seg_renamed.onnx"));
  auto spread = segment_30s_chunk(std::span<OrtSession>(two), samples, 0, samples.size());
  ASSERT_FALSE(spread);
  EXPECT_EQ(spread.error().message(), window.error().message());
}

}  // namespace
}  // namespace corvane::diarize_core
