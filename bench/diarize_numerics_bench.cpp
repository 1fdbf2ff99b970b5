// The numeric front of the diarization engine. The filterbank of a 30 s chunk runs once per chunk of every
// recording: goal under 30 ms on one core (each mel filter sums only its non-zero span; all 257 terms per filter
// would cost about three times as much). The pooling of a chunk's backbone features into its embeddings (the
// real sizes: 2560 features × 375 frames, 21 windows of two talking speakers, FC 256 × 5120) runs on the
// backbone's thread after every chunk, so its time adds to the backbone's. The uncached PLDA set-up (256 → 128) runs when an engine finds no
// valid cache beside its model files.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "diarize_core/chunk_embeddings.h"
#include "diarize_core/fbank.h"
#include "diarize_core/clustering/plda_setup.h"

namespace {

using namespace corvane::diarize_core;

void BM_FbankOf30sChunk(benchmark::State& state) {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> samples(480000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = 0.2f * std::sin(0.05f * static_cast<float>(i)) + noise(rng);
  }
  for (auto _ : state) {
    FbankFeatures rows = compute_fbank(samples);
    benchmark::DoNotOptimize(rows.data());
    if (rows.size() != 2998) state.SkipWithError("wrong row count");
  }
}
BENCHMARK(BM_FbankOf30sChunk)->Unit(benchmark::kMillisecond);

void BM_PoolChunkEmbeddings(benchmark::State& state) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  ChunkBackboneFeatures features{std::vector<float>(2560 * 375), 2560, 375};
  for (float& v : features.values) v = std::max(0.0f, normal(rng));
  std::vector<float> weight(256 * 5120), bias(256, 0.0f);
  for (float& v : weight) v = normal(rng) / 64.0f;
  // Two speakers taking turns of 60 frames with a frame of overlap at each change, the third silent.
  ChunkSegOutput seg;
  for (std::size_t w = 0; w < CHUNK_WINDOWS; ++w) {
    std::vector<SpeakerRow> activity(SEG_FRAMES);
    std::vector<float> overlap(SEG_FRAMES, 0.0f);
    SpeakerRow active{};
    for (std::size_t k = 0; k < SEG_FRAMES; ++k) {
      const std::size_t turn = (k + 59 * w) / 60;
      activity[k][turn % 2] = 1.0f;
      if ((k + 59 * w) % 60 == 0 && k > 0) {
        activity[k][1 - turn % 2] = 1.0f;
        overlap[k] = 1.0f;
      }
      for (std::size_t s = 0; s < LOCAL_SPEAKERS; ++s) active[s] += activity[k][s];
    }
    seg.speaker_probs.push_back(activity);
    seg.activity.push_back(std::move(activity));
    seg.overlap.push_back(std::move(overlap));
    seg.active_frames.push_back(active);
  }
  const std::optional<ChunkBackboneFeatures> held(std::move(features));
  for (auto _ : state) {
    auto results = pool_chunk_embeddings(held, weight, bias, seg, 0, CHUNK_HOP_SECONDS, CHUNK_SAMPLES);
    if (!results || results->size() != 2 * CHUNK_WINDOWS) state.SkipWithError("wrong embeddings");
    benchmark::DoNotOptimize(results);
  }
}
BENCHMARK(BM_PoolChunkEmbeddings)->Unit(benchmark::kMillisecond);

// A consistent 256 → 128 pair: an orthogonal basis scaled by 1 … 4 (condition 4), variances 0.5 … 64.
PldaModelArrays model_arrays() {
  constexpr int d1 = 256, d2 = 128;
  std::mt19937 rng(2);
  std::normal_distribution<float> normal;
  PldaModelArrays a;
  for (int i = 0; i < d1; ++i) a.mean1.push_back(normal(rng));
  for (int i = 0; i < d2; ++i) a.mean2.push_back(normal(rng));
  a.lda = {d1, d2, {}};
  for (int i = 0; i < d1 * d2; ++i) a.lda.values.push_back(normal(rng) / 16.0f);
  for (int i = 0; i < d2; ++i) a.mu.push_back(0.1f * normal(rng));
  Eigen::MatrixXf random(d2, d2);
  for (int i = 0; i < d2; ++i) {
    for (int j = 0; j < d2; ++j) random(i, j) = normal(rng);
  }
  const Eigen::MatrixXf q = Eigen::HouseholderQR<Eigen::MatrixXf>(random).householderQ();
  const Eigen::VectorXf scale = Eigen::VectorXf::LinSpaced(d2, 1.0f, 4.0f);
  const RowMatrix tr = q * scale.asDiagonal();
  a.tr = {d2, d2, std::vector<float>(tr.data(), tr.data() + tr.size())};
  for (int i = 0; i < d2; ++i) a.psi.push_back(0.5f * static_cast<float>((i * 37) % d2 + 1));
  return a;
}

void BM_PldaSetUpUncached(benchmark::State& state) {
  const PldaModelArrays arrays = model_arrays();
  for (auto _ : state) {
    auto params = compute_plda_transforms(arrays);
    if (!params) state.SkipWithError(params.error().chain().c_str());
    benchmark::DoNotOptimize(params);
  }
}
BENCHMARK(BM_PldaSetUpUncached)->Unit(benchmark::kMillisecond);

}  // namespace
