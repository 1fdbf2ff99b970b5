/*
 * Feeds rendered tone audio at 16 kHz to SegmentorPrecomputeSession and checks its counters,
 * staged embeddings and final turns. Pushed samples collect until a chunk of 480000 (30 s) is
 * full; the push then segments and embeds it, stages the embeddings, and the next chunk starts
 * 336000 samples (21 s) later. finalize() runs the rest as one tail chunk and clusters what is
 * staged. A successful finalize closes the session, while a cancelled one leaves it open. The
 * tests share one recording, rendered once for the suite.
 */
#include "diarize_core/precompute_session.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "diarize_core/chunk_embeddings.h"
#include "diarize_core/segmentation.h"
#include "fixture_support.h"
#include "tone_support.h"

namespace corvane::diarize_core {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::E2eModels;

// The same models value names the files and builds the config, so the two agree. A failed creation
// throws because ASSERT_TRUE cannot be used in a function that returns a value; GoogleTest reports
// the exception as a test failure.
SegmentorPrecomputeSession open_session(const E2eModels& models = {}) {
  const auto dir = testing::test_models();
  auto session = SegmentorPrecomputeSession::create(dir / models.seg, dir / models.embedding,
                                                    dir / "e2e_plda/plda.npz", dir / "e2e_plda/xvec_transform.npz",
                                                    testing::e2e_config(models), [] { return 2u; });
  if (!session) throw std::runtime_error(session.error().chain());
  return std::move(*session);
}

class PrecomputeSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    turns_ = new std::vector<testing::Turn>(testing::alternating_turns(60.0));
    audio_ = new std::vector<float>(testing::render_turns(*turns_, 60.0));
  }
  static void TearDownTestSuite() {
    delete turns_;
    delete audio_;
  }
  // The span does not own the samples. from + count must stay within 960000, since subspan does
  // not check it, so a non-zero from needs its own count.
  static std::span<const float> audio(std::size_t from = 0, std::size_t count = 960000) {
    return std::span<const float>(*audio_).subspan(from, count);
  }
  static const std::vector<testing::Turn>& turns() { return *turns_; }

  // A finalize that processes the tail and then stops before the clustering, so the staged list can be seen.
  static DiarizeResult<DiarizationResult> stop_after_tail(SegmentorPrecomputeSession& session) {
    // The callback answers true to go on. Checks 1 and 2 pass and check 3 stops the call, when the
    // tail is staged but not yet clustered. If finalize gains or loses a check before that point,
    // the 3 must change with it.
    int checks = 0;
    return session.finalize_cancellable([&] { return ++checks < 3; });
  }

  static std::vector<std::size_t> staged_windows(const SegmentorPrecomputeSession& session) {
    std::vector<std::size_t> windows;
    for (const auto& e : session.staged()) windows.push_back(e.global_window);
    windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
    return windows;
  }

 private:
  inline static std::vector<testing::Turn>* turns_ = nullptr;
  inline static std::vector<float>* audio_ = nullptr;
};

// The 9600-sample pieces fill the first chunk at piece 50 (480000) and the second at piece 85
// (816000). A third would run from 672000 to 1152000, past the 960000 pushed, so it is left to
// finalize as the tail.
TEST_F(PrecomputeSessionTest, TwoTonesFedInPiecesGiveTheBatchRunsTurns) {
  auto session = open_session();
  for (std::size_t at = 0; at < 960000; at += 9600) {
    ASSERT_TRUE(session.push_audio_16k_mono(audio(at, 9600)));
    // Memory must not grow with the recording: the buffer may hold one full chunk plus the piece
    // just pushed.
    EXPECT_LE(session.retained_samples(), 480000u + 9600u) << at;
  }
  EXPECT_EQ(session.chunks_processed(), 2u);
  auto result = session.finalize();
  ASSERT_TRUE(result) << result.error().chain();
  testing::expect_turns(*result, turns(), 0.1);
  EXPECT_EQ(result->duration, 60.0);
  EXPECT_TRUE(session.finalized());
}

// The session segments a chunk on all three of its segmentation sessions at once, with the backbone beside them:
// it stages, value for value, what one session and the backbone make of the chunk one after the other.
TEST_F(PrecomputeSessionTest, AChunkOnThreeSegmentationSessionsStagesWhatOneSessionMakes) {
  const auto dir = testing::test_models();
  auto session = SegmentorPrecomputeSession::create(dir / "e2e_seg.onnx", dir / "e2e_embedding.onnx",
                                                    dir / "e2e_plda/plda.npz", dir / "e2e_plda/xvec_transform.npz",
                                                    testing::e2e_config({}, 3), [] { return 2u; });
  ASSERT_TRUE(session) << session.error().chain();
  // 500000 samples complete the chunk at 0, and the 20000 beyond it complete nothing more, so the
  // staged list can be compared index by index with one chunk's embeddings.
  ASSERT_TRUE(session->push_audio_16k_mono(audio(0, 500000)));
  ASSERT_EQ(session->chunks_processed(), 1u);

  SegmentorDiarizer engine = testing::e2e_engine({}, 3);
  const auto chunk = audio(0, CHUNK_SAMPLES);
  auto seg = segment_30s_chunk(engine.seg_sessions.front(), chunk, 0, CHUNK_SAMPLES);
  ASSERT_TRUE(seg) << seg.error().chain();
  auto expected = embed_30s_chunk(engine.backbone_sessions.front(), *engine.fc_weight, *engine.fc_bias, chunk, *seg,
                                  0, CHUNK_HOP_SECONDS, CHUNK_SAMPLES);
  ASSERT_TRUE(expected) << expected.error().chain();
  const auto& staged = session->staged();
  ASSERT_EQ(staged.size(), expected->size());
  ASSERT_FALSE(staged.empty());
  for (std::size_t i = 0; i < staged.size(); ++i) {
    EXPECT_EQ(staged[i].embedding, (*expected)[i].embedding) << i;
    EXPECT_EQ(staged[i].activity, (*expected)[i].activity) << i;
    EXPECT_EQ(staged[i].clean_ratio, (*expected)[i].clean_ratio) << i;
    EXPECT_EQ(staged[i].global_window, (*expected)[i].global_window) << i;
    EXPECT_EQ(staged[i].local_speaker, (*expected)[i].local_speaker) << i;
  }
}

TEST_F(PrecomputeSessionTest, ChunksProcessedInThePushAndTheTailInFinalize) {
  struct Case {
    std::size_t pushed;
    std::size_t chunks_in_push;
    std::size_t tail_start;
    std::size_t retained_start_after_push;
  };
  // A chunk runs as soon as its last sample is in: 480000 fills the one at 0, and 816000 = 336000
  // + 480000 just fills the one at 336000. In both cases 144000 samples stay, because the next
  // chunk overlaps the last one. 160000 fills none, so its tail starts at 0.
  for (const Case c : {Case{160000, 0, 0, 0}, Case{480000, 1, 336000, 336000}, Case{816000, 2, 672000, 672000}}) {
    SCOPED_TRACE(c.pushed);
    auto session = open_session();
    ASSERT_TRUE(session.push_audio_16k_mono(audio(0, c.pushed)));  // one call, cut into pieces of 480000
    EXPECT_EQ(session.chunks_processed(), c.chunks_in_push);
    EXPECT_EQ(session.next_chunk_start(), c.tail_start);
    EXPECT_EQ(session.retained_start(), c.retained_start_after_push);
    EXPECT_EQ(session.retained_samples(), c.pushed - c.retained_start_after_push);
    const std::size_t staged_before = session.staged().size();

    auto stopped = stop_after_tail(session);
    ASSERT_FALSE(stopped);
    ASSERT_TRUE(stopped.error().is_cancelled());
    EXPECT_EQ(session.chunks_processed(), c.chunks_in_push + 1);
    EXPECT_EQ(session.next_chunk_start(), c.tail_start + 336000);
    // The tail's windows are placed on the recording's grid from the tail's start.
    std::vector<std::size_t> tail_windows;
    for (std::size_t i = staged_before; i < session.staged().size(); ++i) {
      tail_windows.push_back(session.staged()[i].global_window);
    }
    ASSERT_FALSE(tail_windows.empty());
    // Windows are numbered in whole seconds of the recording: a tail at 336000 may not stage a
    // window below 21, nor one at 672000 a window below 42.
    EXPECT_GE(*std::min_element(tail_windows.begin(), tail_windows.end()), c.tail_start / 16000);
  }
}

TEST_F(PrecomputeSessionTest, TenSecondsAreOneTailChunkFromZero) {
  auto session = open_session();
  ASSERT_TRUE(session.push_audio_16k_mono(audio(0, 160000)));
  auto result = session.finalize();
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(result->duration, 10.0);
  // The tail is padded to 30 s, but its windows start only within the 10 s of audio.
  testing::expect_turns(*result, testing::alternating_turns(10.0), 0.1);
}

TEST_F(PrecomputeSessionTest, NothingPushedGivesAnEmptyResult) {
  auto session = open_session();
  auto result = session.finalize();
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_TRUE(result->segments.empty());
  EXPECT_EQ(result->duration, 0.0);
  EXPECT_EQ(session.chunks_processed(), 0u);
}

TEST_F(PrecomputeSessionTest, AfterFinalizeNeitherPushNorFinalize) {
  auto session = open_session();
  ASSERT_TRUE(session.push_audio_16k_mono(audio(0, 200000)));
  ASSERT_TRUE(session.finalize());
  // The first call closed the session because it succeeded; a cancelled call does not. Both later
  // calls return an error value and do not throw.
  auto second = session.finalize();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "SegmentorPrecomputeSession::finalize() may only be called once");
  auto push = session.push_audio_16k_mono(audio(0, 10));
  ASSERT_FALSE(push);
  EXPECT_EQ(push.error().message(), "SegmentorPrecomputeSession cannot accept audio after finalize");
}

TEST_F(PrecomputeSessionTest, PerSignalSettingsAreRefused) {
  const auto dir = testing::test_models();
  const E2eModels per_signal{.backbone = ""};
  auto session = SegmentorPrecomputeSession::create(dir / per_signal.seg, dir / per_signal.embedding,
                                                    dir / "e2e_plda/plda.npz", dir / "e2e_plda/xvec_transform.npz",
                                                    testing::e2e_config(per_signal), [] { return 2u; });
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "SegmentorPrecomputeSession requires shared-backbone diarization config");
}

TEST_F(PrecomputeSessionTest, ACancelledFinalizeCanBeRepeatedWithTheSameEmbeddings) {
  auto session = open_session();
  ASSERT_TRUE(session.push_audio_16k_mono(audio(0, 600000)));
  // Each round lets one more check pass before the stop, so finalize is left at four different
  // points. Once two have passed the tail is already staged, and the next call has to continue
  // from there.
  for (int yes : {0, 1, 2, 3}) {
    int checks = 0;
    auto stopped = session.finalize_cancellable([&] { return checks++ < yes; });
    ASSERT_FALSE(stopped) << yes;
    EXPECT_TRUE(stopped.error().is_cancelled()) << yes;
    EXPECT_FALSE(session.finalized());
  }
  const std::size_t staged = session.staged().size();
  ASSERT_GT(staged, 0u);
  auto result = session.finalize();
  ASSERT_TRUE(result) << result.error().chain();
  // The staged count was read after the last stop, so equality shows that the completing call did
  // not stage the tail a second time.
  EXPECT_EQ(result->total_embeddings, staged);
  EXPECT_EQ(result->speaker_count, 2u);
}

TEST_F(PrecomputeSessionTest, AFailedChunkStaysFirstInLine) {
  auto session = open_session({.backbone = "e2e_backbone_click.onnx"});
  // Both iterators point into the one shared recording, so the two temporary spans give a valid
  // range. Working on a copy keeps the click, at sample 88000 and so in the first chunk, out of
  // the other tests' audio.
  std::vector<float> clicked(audio(0, 480000).begin(), audio(0, 480000).end());
  testing::add_click(clicked, 5.5);
  auto first = session.push_audio_16k_mono(clicked);
  ASSERT_FALSE(first);
  EXPECT_FALSE(first.error().is_cancelled());
  EXPECT_EQ(session.total_samples(), 480000u);  // what was appended before the failure is kept
  EXPECT_EQ(session.chunks_processed(), 0u);
  // These samples carry no click, yet the push fails with the same chain: the chunk at 0 is tried
  // again before a later one, and finalize meets it too.
  auto again = session.push_audio_16k_mono(audio(480000, 16000));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), first.error().chain());
  EXPECT_EQ(session.next_chunk_start(), 0u);
  auto finalized = session.finalize();
  ASSERT_FALSE(finalized);
  EXPECT_EQ(finalized.error().chain(), first.error().chain());
}

TEST_F(PrecomputeSessionTest, ReleasingWarnsOnlyAboutStagedUnfinalizedEmbeddings) {
  testing::PrintCapture prints;
  const auto warnings = [&] {
    std::vector<std::string> out;
    // take() must hand over the captured lines and forget them, or the final check would see the
    // first block's warning again.
    for (auto& line : prints.take()) {
      if (line.find("WARNING") != std::string::npos) out.push_back(line);
    }
    return out;
  };
  std::size_t staged = 0;
  {
    auto session = open_session();
    ASSERT_TRUE(session.push_audio_16k_mono(audio(0, 480000)));
    staged = session.staged().size();
    ASSERT_GT(staged, 0u);
    // Both objects are destroyed at the end of this block, but exactly one warning is expected,
    // with the count read before the move.
    auto moved = std::move(session);  // the moved-from session holds nothing and says nothing
  }
  EXPECT_THAT(warnings(), ElementsAre(fmt::format("[segmentor] WARNING: SegmentorPrecomputeSession dropped with {} "
                                                  "staged embeddings without finalize() being called - results "
                                                  "discarded",
                                                  staged)));
  {
    auto session = open_session();
    ASSERT_TRUE(session.push_audio_16k_mono(audio(0, 480000)));
    ASSERT_TRUE(session.finalize());
  }
  {
    auto session = open_session();
    ASSERT_TRUE(session.push_audio_16k_mono(audio(0, 100000)));  // nothing staged yet
  }
  EXPECT_TRUE(warnings().empty());
}

}  // namespace
}  // namespace corvane::diarize_core
