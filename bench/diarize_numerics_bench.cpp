// The numeric front of the diarization engine. The filterbank of a 30 s chunk runs once per chunk of every
// recording: goal under 30 ms on one core (each mel filter sums only its non-zero span; all 257 terms per filter
// would cost about three times as much). The uncached PLDA set-up (256 → 128) runs when an engine finds no
// valid cache beside its model files.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "diarize_core/fbank.h"
#include "diarize_core/plda_setup.h"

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
