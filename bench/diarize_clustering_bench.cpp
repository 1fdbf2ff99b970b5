// The clustering of one recording's speaker embeddings at the AHC cap. The agglomerative partition of 8000
// points of 256 values: goal under 3 s on one core and a peak under 200 MB (the distance table alone is 128 MB).
// cluster_vbx of the same 8000 embeddings in 10 groups runs that AHC first: goal under 1 s beyond it.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "diarize_core/clustering/ahc.h"
#include "diarize_core/clustering/vbx.h"
#include "diarize_core/vector_math.h"

namespace {

using namespace corvane::diarize_core;

constexpr std::size_t POINTS = 8000;
constexpr std::size_t DIM = 256;
constexpr std::size_t GROUPS = 10;

std::vector<std::vector<float>> grouped_embeddings() {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> centres(GROUPS, std::vector<float>(DIM));
  for (auto& c : centres) {
    for (float& v : c) v = normal(rng);
  }
  std::vector<std::vector<float>> out;
  for (std::size_t i = 0; i < POINTS; ++i) {
    std::vector<float> e = centres[i % GROUPS];
    for (float& v : e) v = 3.0f * v + normal(rng);
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<EmbeddingKey> keys_of(std::size_t n) {
  std::vector<EmbeddingKey> keys;
  for (std::size_t i = 0; i < n; ++i) keys.push_back({i / 3, i % 3});
  return keys;
}

// A 256 → 128 transform pair of identity-like maps: the clustering's cost does not depend on the values.
ClusteringSetup identity_setup() {
  PldaParams t;
  t.xvec.mean1 = Eigen::VectorXf::Zero(DIM);
  t.xvec.mean2 = Eigen::VectorXf::Zero(128);
  t.xvec.lda = RowMatrix::Identity(DIM, 128);
  t.xvec.input_dim = DIM;
  t.xvec.output_dim = 128;
  t.plda.mu = Eigen::VectorXf::Zero(128);
  t.plda.tr = RowMatrix::Identity(128, 128);
  t.plda.plda_dim = 128;
  return ClusteringSetup{.transforms = with_builtin_psi(std::move(t))};
}

void BM_AhcOf8000Points(benchmark::State& state) {
  const auto embeddings = grouped_embeddings();
  std::vector<std::vector<float>> points;
  for (const auto& e : embeddings) points.push_back(normalised(e));
  for (auto _ : state) {
    auto labels = agglomerative_cluster(points, 0.65f, {});
    benchmark::DoNotOptimize(labels);
  }
}
BENCHMARK(BM_AhcOf8000Points)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ClusterVbxOf8000Embeddings(benchmark::State& state) {
  const auto embeddings = grouped_embeddings();
  const auto keys = keys_of(embeddings.size());
  const ClusteringSetup setup = identity_setup();
  for (auto _ : state) {
    auto result = cluster_vbx(setup, embeddings, keys, {});
    if (!result) state.SkipWithError(result.error().chain().c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ClusterVbxOf8000Embeddings)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
