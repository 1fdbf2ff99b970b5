/*
 * Runs small backbone models over synthetic noise and hand-made segmentations and compares the
 * speaker embeddings with golden numbers, exact expected values or a plain version of the pooling.
 * Most tests mark speech frames in a silent activity grid, let segmentation_of derive overlap and
 * counts from it, and pass that to embed_30s_chunk with the audio and the fully connected weight
 * and bias. The side-by-side test enters later, at pool_chunk_embeddings, with random features in
 * place of a backbone output. The golden helpers follow fixed formulas, and the stored table
 * matches only those inputs.
 */
#include "diarize_core/chunk_embeddings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "fixture_support.h"
#include "model_support.h"

namespace corvane::diarize_core {
namespace {

using testing::session_of;

// The chunk of make_embedding_golden.py: seeded noise whose loudness changes every second, zeros after `valid`.
std::vector<float> noise_chunk(std::size_t valid) {
  std::vector<float> x(CHUNK_SAMPLES, 0.0f);
  std::uint64_t state = 12345;
  for (std::size_t i = 0; i < valid; ++i) {
    // The state stays below 2^31, so the product fits in 64 bits. state >> 7 is then a 24-bit
    // number, which a float holds exactly, and the noise before scaling lies in [-0.5, 0.5).
    state = (state * 1103515245u + 12345u) % (std::uint64_t{1} << 31);
    // i / 16000 is the second: seconds 0, 1, 2 and 3 get the amplitudes 0.02, 0.16, 0.30 and 0.09.
    const float amp = 0.02f + 0.07f * static_cast<float>((7 * (i / 16000)) % 5);
    x[i] = (static_cast<float>(state >> 7) / 16777216.0f - 0.5f) * amp;
  }
  return x;
}

// A chunk segmentation from its activity alone: overlap where two speakers talk, active frames counted.
ChunkSegOutput segmentation_of(std::vector<std::vector<SpeakerRow>> activity) {
  ChunkSegOutput seg;
  for (auto& window : activity) {
    std::vector<float> overlap(SEG_FRAMES, 0.0f);
    SpeakerRow active{};
    for (std::size_t k = 0; k < SEG_FRAMES; ++k) {
      float talking = 0.0f;
      for (std::size_t s = 0; s < LOCAL_SPEAKERS; ++s) {
        // Counts every active frame, overlapped ones included, so this is not the number of clean
        // frames.
        active[s] += window[k][s];
        talking += window[k][s];
      }
      overlap[k] = talking >= 2.0f ? 1.0f : 0.0f;
    }
    // The window is copied here and moved only in the last push, so the order of the pushes
    // matters. The probabilities are the same values as the activity.
    seg.speaker_probs.push_back(window);
    seg.overlap.push_back(std::move(overlap));
    seg.active_frames.push_back(active);
    seg.activity.push_back(std::move(window));
  }
  return seg;
}

// The golden segmentation: speakers 0 and 1 in bands of 60 frames, speaker 2 in 3 frames (w % 3 == 0) or 2.
ChunkSegOutput golden_segmentation(std::size_t windows) {
  std::vector<std::vector<SpeakerRow>> activity(windows, std::vector<SpeakerRow>(SEG_FRAMES));
  for (std::size_t w = 0; w < windows; ++w) {
    for (std::size_t k = 0; k < SEG_FRAMES; ++k) {
      // In window 0, speaker 0 talks in frames 0-59, 180-239 and so on, and speaker 1 in 0-42,
      // 163-222 and so on. Frames 0-42 are thus overlap and 43-59 are clean for speaker 0. The 41
      // * w shift moves the bands from window to window.
      for (std::size_t j = 0; j < 2; ++j) activity[w][k][j] = ((k + 41 * w + 197 * j) / 60) % 3 == 0 ? 1.0f : 0.0f;
    }
    // Speaker 2 is silent when w % 3 == 2, and its 2 frames when w % 3 == 1 are too few for an
    // embedding.
    const std::size_t frames = w % 3 == 0 ? 3 : w % 3 == 1 ? 2 : 0;
    for (std::size_t k = 300; k < 300 + frames; ++k) activity[w][k][2] = 1.0f;
  }
  return segmentation_of(std::move(activity));
}

std::vector<float> golden_weight() {
  // Row o holds the 160 factors of output o: 80 for the means of the backbone features, then 80
  // for their deviations. Entry 1 * 160 + 2, for example, is ((13 + 14) % 17) / 200 = 0.05.
  std::vector<float> weight(16 * 160);
  for (std::size_t o = 0; o < 16; ++o) {
    for (std::size_t k = 0; k < 160; ++k) weight[o * 160 + k] = static_cast<float>((13 * o + 7 * k) % 17) / 200.0f;
  }
  return weight;
}

std::vector<float> golden_bias() {
  // The 16 entries also set the length of each embedding.
  std::vector<float> bias(16);
  for (std::size_t o = 0; o < 16; ++o) bias[o] = (static_cast<float>(o) - 8.0f) / 10.0f;
  return bias;
}

std::vector<std::vector<SpeakerRow>> silent_windows(std::size_t windows) {
  return std::vector<std::vector<SpeakerRow>>(windows, std::vector<SpeakerRow>(SEG_FRAMES, SpeakerRow{}));
}
// Speaker `s` of window `w` talks in frames [first, first + count).
void activate(std::vector<std::vector<SpeakerRow>>& activity, std::size_t w, std::size_t s, std::size_t first,
              std::size_t count) {
  // There is no bounds check: first + count must not exceed SEG_FRAMES.
  for (std::size_t k = first; k < first + count; ++k) activity[w][k][s] = 1.0f;
}

TEST(ChunkEmbeddings, MatchTheNumpyGolden) {
  // For each case in turn the table has a row with the number of embeddings, then one row for each
  // embedding: global window, local speaker, clean ratio and 16 values. The cursor `line` runs on
  // across the cases, so their order must match the table.
  const auto table = testing::read_table(testing::golden_dir() / "chunk_embeddings.txt");
  struct Case {
    const char* model;
    std::size_t valid;
    std::size_t windows;
    std::uint32_t chunk_index;
  };
  const std::vector<Case> cases = {{"backbone.onnx", 480000, 21, 2},
                                   {"backbone_s2.onnx", 480000, 21, 2},
                                   {"backbone.onnx", 240000, 15, 0}};
  const std::vector<float> weight = golden_weight(), bias = golden_bias();
  std::size_t line = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.valid));
    ASSERT_LT(line, table.size());
    const auto expected_count = static_cast<std::size_t>(table[line++][0]);
    OrtSession backbone = session_of(c.model);
    auto results = embed_30s_chunk(backbone, weight, bias, noise_chunk(c.valid), golden_segmentation(c.windows),
                                   c.chunk_index, CHUNK_HOP_SECONDS, c.valid);
    ASSERT_TRUE(results) << results.error().chain();
    // With a different count the loop would read rows of the next case or run past the table.
    ASSERT_EQ(results->size(), expected_count);
    for (const SpeakerEmbResult& r : *results) {
      const std::vector<float>& row = table[line++];
      ASSERT_EQ(row.size(), 3u + 16u);
      EXPECT_EQ(r.global_window, static_cast<std::size_t>(row[0]));
      EXPECT_EQ(r.local_speaker, static_cast<std::size_t>(row[1]));
      EXPECT_NEAR(r.clean_ratio, row[2], 1e-7);
      ASSERT_EQ(r.embedding.size(), 16u);
      for (std::size_t o = 0; o < 16; ++o) EXPECT_NEAR(r.embedding[o], row[3 + o], 1e-3) << r.global_window << " " << o;
      ASSERT_EQ(r.activity.size(), SEG_FRAMES);
    }
  }
}

TEST(ChunkEmbeddings, WindowsOfTheValidAudioOnTheRecordingGrid) {
  OrtSession backbone = session_of("backbone.onnx");
  const std::vector<float> weight = golden_weight(), bias = golden_bias();
  auto windows_of = [&](std::size_t valid, std::size_t windows, std::uint32_t chunk) {
    auto activity = silent_windows(windows);
    // One speaker with 50 clean frames in each window gives one embedding for each window that is
    // kept, so the returned list shows which windows those are.
    for (std::size_t w = 0; w < windows; ++w) activate(activity, w, 0, 100, 50);
    auto results = embed_30s_chunk(backbone, weight, bias, noise_chunk(valid), segmentation_of(activity), chunk,
                                   CHUNK_HOP_SECONDS, valid);
    EXPECT_TRUE(results) << results.error().chain();
    std::vector<std::size_t> global;
    for (const auto& r : *results) global.push_back(r.global_window);
    return global;
  };
  auto range = [](std::size_t first, std::size_t last) {
    std::vector<std::size_t> out;
    for (std::size_t w = first; w <= last; ++w) out.push_back(w);
    return out;
  };
  EXPECT_EQ(windows_of(480000, 21, 0), range(0, 20));
  EXPECT_EQ(windows_of(400000, 21, 0), range(0, 16));  // 25 s: w + 10 ≤ 26
  // Windows are numbered from the start of the recording, so chunk 2 begins at 2 × 21 = 42.
  EXPECT_EQ(windows_of(480000, 21, 2), range(42, 62));  // chunk 2, window 5 is 47
  // Shorter last chunks keep their windows at their real seconds: 15 s (15 windows, step 20/14 s) embeds
  // windows 0 … 4, window 4 at second 4; 10 s embeds 0 and 1.
  EXPECT_EQ(windows_of(240000, 15, 0), range(0, 4));
  // Chunk 1 begins at window 21, so its windows 0 and 1 come out as 21 and 22.
  EXPECT_EQ(windows_of(160000, 10, 1), range(21, 22));
}

TEST(ChunkEmbeddings, SpeakersNeedThreeCleanFrames) {
  OrtSession backbone = session_of("backbone.onnx");
  const std::vector<float> weight = golden_weight(), bias = golden_bias();
  auto activity = silent_windows(21);
  activate(activity, 0, 0, 10, 2);   // 2 frames: not considered
  activate(activity, 0, 1, 20, 3);   // 3 frames: embedded
  activate(activity, 1, 0, 100, 80);  // speakers 0 and 2 talk over each other only: no clean frame
  activate(activity, 1, 2, 100, 80);
  auto results = embed_30s_chunk(backbone, weight, bias, noise_chunk(CHUNK_SAMPLES), segmentation_of(activity), 0,
                                 CHUNK_HOP_SECONDS, CHUNK_SAMPLES);
  ASSERT_TRUE(results) << results.error().chain();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].global_window, 0u);
  EXPECT_EQ((*results)[0].local_speaker, 1u);
  // The ratio is taken over all 589 frames of the window; over the active frames alone it would be
  // 1.
  EXPECT_FLOAT_EQ((*results)[0].clean_ratio, 3.0f / 589.0f);
  // The result carries the speaker's own activity, frames 20 to 22; frame 23 is the first silent
  // one after them.
  EXPECT_EQ((*results)[0].activity[20], 1.0f);
  EXPECT_EQ((*results)[0].activity[23], 0.0f);
}

TEST(ChunkEmbeddings, OneBackboneFrameHasNoSpread) {
  // T = 1: the whole mask falls on one frame, W = 1 and the variance is S / W = 0 (no W / (W − 1) factor).
  OrtSession backbone = session_of("backbone_one.onnx");
  // Two outputs, each with 80 factors for the means followed by 80 for the deviations.
  std::vector<float> weight(2 * 80 * 2, 0.0f);
  for (std::size_t k = 80; k < 160; ++k) weight[k] = 1.0f;  // output 0: the sum of the deviations
  weight[160] = 1.0f;                                        // output 1: the first mean
  const std::vector<float> bias = {0.5f, 0.0f};
  auto activity = silent_windows(21);
  activate(activity, 3, 0, 0, 300);
  auto results = embed_30s_chunk(backbone, weight, bias, noise_chunk(CHUNK_SAMPLES), segmentation_of(activity), 0,
                                 CHUNK_HOP_SECONDS, CHUNK_SAMPLES);
  ASSERT_TRUE(results) << results.error().chain();
  ASSERT_EQ(results->size(), 1u);
  const auto& e = (*results)[0].embedding;
  // All 80 deviations are exactly 0, which leaves only the bias. With the count correction, 0 * 1
  // / 0 would make this NaN.
  EXPECT_EQ(e[0], 0.5f);
  EXPECT_TRUE(std::isfinite(e[1]));
  EXPECT_NE(e[1], 0.0f);
}

TEST(ChunkEmbeddings, TheEmbeddingIsAsLongAsTheBias) {
  OrtSession backbone = session_of("backbone.onnx");
  auto activity = silent_windows(21);
  activate(activity, 0, 0, 0, 100);
  // An empty bias means zero outputs, for which an empty weight is long enough. The speaker still
  // gets a result, with nothing in its embedding.
  auto results = embed_30s_chunk(backbone, {}, {}, noise_chunk(CHUNK_SAMPLES), segmentation_of(activity), 0,
                                 CHUNK_HOP_SECONDS, CHUNK_SAMPLES);
  ASSERT_TRUE(results) << results.error().chain();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE((*results)[0].embedding.empty());
}

TEST(ChunkEmbeddings, TooLittleAudioGivesNothing) {
  OrtSession backbone = session_of("backbone.onnx");
  auto activity = silent_windows(1);
  activate(activity, 0, 0, 0, 100);
  // 1 + (1680 - 400) / 160 = 9. The speaker has 100 clean frames, so the empty list comes from the
  // short audio, and it is reported as a success, not as an error.
  const std::vector<float> short_chunk(400 + 8 * 160, 0.1f);  // 9 filterbank rows
  auto results =
      embed_30s_chunk(backbone, golden_weight(), golden_bias(), short_chunk, segmentation_of(activity), 0, 21,
                      short_chunk.size());
  ASSERT_TRUE(results) << results.error().chain();
  EXPECT_TRUE(results->empty());
}

// The pooling one embedding at a time, as plainly written: each sum in its own order, the oracle of the
// side-by-side pooling, which must give every embedding the same bits.
std::vector<float> one_at_a_time(const ChunkBackboneFeatures& x, const ChunkSegOutput& seg, std::size_t w,
                                 std::size_t s, std::span<const float> fc_weight, std::span<const float> fc_bias) {
  // Precondition: speaker s has at least one clean frame of window w inside the mask. Otherwise
  // the weight is 0 and the means become 0 / 0.
  const std::size_t frames = x.frames, d = x.features;
  std::vector<float> mask(CHUNK_MASK_FRAMES, 0.0f);
  // Each window starts 58.9 mask frames after the one before, cut to a whole frame: window 3
  // starts at 176.7, so at 176.
  const auto offset = static_cast<std::size_t>(58.9 * static_cast<double>(w));
  for (std::size_t k = 0; k < SEG_FRAMES; ++k) {
    // 1 where the speaker is active and no overlap is marked, otherwise 0.
    const float value = (seg.activity[w][k][s] > 0.5f ? 1.0f : 0.0f) * (1.0f - seg.overlap[w][k]);
    if (offset + k < CHUNK_MASK_FRAMES) mask[offset + k] = std::max(mask[offset + k], value);
  }
  std::vector<float> u(frames, 0.0f);
  for (std::size_t m = 0; m < CHUNK_MASK_FRAMES; ++m) {
    if (!(mask[m] > 0.0f)) continue;
    // Maps mask frame m to a backbone frame. The maximum keeps u at 0 or 1 however many mask
    // frames land on the same one; a sum would weight frames by how many did.
    const std::size_t t = std::min(frames - 1, m * frames / CHUNK_MASK_FRAMES);
    u[t] = std::max(u[t], mask[m]);
  }
  float weight = 0.0f;
  // As u holds only 0 and 1, this is the number of backbone frames used.
  for (float value : u) weight += value;
  std::vector<float> pooled(2 * d);
  for (std::size_t i = 0; i < d; ++i) {
    // The values lie feature by feature, so the frames of feature i follow each other from i *
    // frames on.
    const float* row = x.values.data() + i * frames;
    float sum = 0.0f;
    // Frames with u[t] = 0 stay in the sum: infinity times 0 is NaN, so skipping them could change
    // the result.
    for (std::size_t t = 0; t < frames; ++t) sum += row[t] * u[t];
    const float mean = sum / weight;
    float spread = 0.0f;
    for (std::size_t t = 0; t < frames; ++t) {
      const float diff = row[t] - mean;
      spread += u[t] * (diff * diff);
    }
    float variance = spread / weight;
    // Divides by the count less one: a spread of 6 at weight 4 gives 1.5, then 1.5 * 4 / 3 = 2.
    // Weight 1 is excluded because it would divide by 0.
    if (weight > 1.0f) variance = variance * weight / (weight - 1.0f);
    pooled[i] = mean;
    pooled[d + i] = std::sqrt(variance);
  }
  std::vector<float> embedding(fc_bias.size());
  for (std::size_t o = 0; o < fc_bias.size(); ++o) {
    // Starts from the bias and adds the products by rising k. Float sums depend on their order, so
    // adding the bias last could change the lowest bits.
    float acc = fc_bias[o];
    for (std::size_t k = 0; k < 2 * d; ++k) acc += fc_weight[o * 2 * d + k] * pooled[k];
    embedding[o] = acc;
  }
  return embedding;
}

TEST(ChunkEmbeddings, PooledSideBySideKeepTheOneAtATimeBits) {
  struct Case {
    const char* name;
    std::size_t features, frames, windows;
    bool odd_values;  // infinities, NaN, negative zeros and subnormals among the features
  };
  // 63 embeddings span two lane groups; one frame gives weight 1 (no count correction).
  const Case cases[] = {{"real widths", 2560, 375, 21, false},
                        {"odd values", 40, 375, 21, true},
                        {"one frame", 16, 1, 21, false},
                        {"few windows", 24, 50, 3, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t state = 99;
    auto next = [&] {
      // The generator relies on unsigned arithmetic wrapping at 2^64. Its top 24 bits fit a float
      // exactly.
      state = state * 6364136223846793005u + 1442695040888963407u;
      return static_cast<float>(state >> 40) / 16777216.0f - 0.5f;
    };
    ChunkBackboneFeatures x{std::vector<float>(c.features * c.frames), c.features, c.frames};
    for (float& v : x.values) v = 3.0f * next();
    if (c.odd_values) {
      const float odd[] = {INFINITY, -INFINITY, NAN, -0.0f, 1e-40f, -3e-39f};
      // Every 37th value is replaced, going through the six in turn: index 0 becomes infinity, 37
      // negative infinity, 74 NaN, and 222 infinity again.
      for (std::size_t k = 0; k < x.values.size(); k += 37) x.values[k] = odd[(k / 37) % 6];
    }
    // Every speaker of every window talks in random stretches, so the masks, weights and overlaps all differ.
    auto activity = silent_windows(c.windows);
    for (std::size_t w = 0; w < c.windows; ++w) {
      for (std::size_t s = 0; s < LOCAL_SPEAKERS; ++s) {
        // first is at most 399 and the count below at most 184, so a stretch ends by frame 583,
        // within the 589 of a window.
        const auto first = static_cast<std::size_t>((next() + 0.5f) * 400.0f);
        activate(activity, w, s, first, 5 + static_cast<std::size_t>((next() + 0.5f) * 180.0f));
      }
    }
    const ChunkSegOutput seg = segmentation_of(std::move(activity));
    const std::size_t outputs = 7;
    std::vector<float> weight(outputs * 2 * c.features), bias(outputs);
    for (float& v : weight) v = next();
    for (float& v : bias) v = next();

    auto results = pool_chunk_embeddings(x, weight, bias, seg, 1, CHUNK_HOP_SECONDS, CHUNK_SAMPLES);
    ASSERT_TRUE(results) << results.error().chain();
    // An empty list would pass the loop below without a single comparison.
    ASSERT_GT(results->size(), c.windows);
    for (const SpeakerEmbResult& r : *results) {
      // The chunk index is 1, so global_window is w + CHUNK_HOP_SECONDS; the oracle needs w itself
      // to index the segmentation.
      const std::vector<float> expected =
          one_at_a_time(x, seg, r.global_window - CHUNK_HOP_SECONDS, r.local_speaker, weight, bias);
      ASSERT_EQ(r.embedding.size(), expected.size());
      // memcmp tells -0.0 from 0.0, which == would take for equal.
      for (std::size_t o = 0; o < outputs; ++o) {
        // Bits, apart from which NaN: a NaN embedding is dropped whatever its payload.
        const bool same = std::isnan(expected[o]) ? std::isnan(r.embedding[o])
                                                  : std::memcmp(&r.embedding[o], &expected[o], sizeof(float)) == 0;
        EXPECT_TRUE(same) << "window " << r.global_window << " speaker " << r.local_speaker << " output " << o << ": "
                          << r.embedding[o] << " vs " << expected[o];
      }
    }
  }
}

TEST(ChunkEmbeddings, BrokenModelsAndWeightsAreErrors) {
  auto activity = silent_windows(21);
  activate(activity, 0, 0, 0, 100);
  // Each case below spoils one input and keeps the others valid, so that the error points at the
  // spoiled one.
  const ChunkSegOutput seg = segmentation_of(activity);
  const std::vector<float> chunk = noise_chunk(CHUNK_SAMPLES);

  OrtSession three_d = session_of("backbone_3d.onnx");
  auto shape = embed_30s_chunk(three_d, golden_weight(), golden_bias(), chunk, seg, 0, 21, CHUNK_SAMPLES);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().message(), "backbone output has shape [1, 80, 2998]; expected four dimensions [1, C, F, T]");

  OrtSession backbone = session_of("backbone.onnx");
  std::vector<float> weight = golden_weight();
  // One value short of the 16 × 160 = 2560 needed.
  weight.pop_back();
  auto short_weight = embed_30s_chunk(backbone, weight, golden_bias(), chunk, seg, 0, 21, CHUNK_SAMPLES);
  ASSERT_FALSE(short_weight);
  EXPECT_EQ(short_weight.error().message(), "FC weight holds 2559 values, fewer than 16 outputs × 160 pooled values");

  ChunkSegOutput uneven = seg;
  uneven.overlap.pop_back();
  auto bad_seg = embed_30s_chunk(backbone, golden_weight(), golden_bias(), chunk, uneven, 0, 21, CHUNK_SAMPLES);
  ASSERT_FALSE(bad_seg);
  EXPECT_THAT(bad_seg.error().message(), ::testing::HasSubstr("21 activity, 20 overlap"));
}

}  // namespace
}  // namespace corvane::diarize_core
