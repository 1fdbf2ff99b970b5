// The speech-detection runner against the bare Silero session on the same audio: the runner (re-framing 480-
// sample chunks into model windows, the speech state machine, its audio history) should cost at most 1.2x the
// session alone. Compare the two "x_realtime" counters.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/pipeline/silero_vad_runner.h"

namespace {
using namespace corvane::audio::pipeline;

// Ten seconds of alternating tone bursts and silence, so the state machine moves.
const std::vector<float>& audio() {
  static const std::vector<float> a = [] {
    std::vector<float> out(160000, 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
      if ((i / 16000) % 2 == 0)
        out[i] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / 16000.0));
    }
    return out;
  }();
  return a;
}

void BM_BareSession(benchmark::State& state) {
  auto model = SileroModel::load(silero_vad_model_path());
  if (!model) {
    state.SkipWithError(model.error().c_str());
    return;
  }
  const auto& a = audio();
  for (auto _ : state) {
    for (std::size_t off = 0; off + SileroModel::WINDOW <= a.size(); off += SileroModel::WINDOW) {
      auto p = (*model)->probability(std::span<const float, SileroModel::WINDOW>(a.data() + off, SileroModel::WINDOW));
      benchmark::DoNotOptimize(p);
    }
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 10.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSession)->Unit(benchmark::kMillisecond);

void BM_Runner(benchmark::State& state) {
  const auto& a = audio();
  auto runner = create_silero_vad_runner(VadRunnerSettings{});
  if (!runner) {
    state.SkipWithError(runner.error().c_str());
    return;
  }
  for (auto _ : state) {
    for (std::size_t off = 0; off + 480 <= a.size(); off += 480) {
      auto t = (*runner)->process_chunk(std::span(a).subspan(off, 480));
      benchmark::DoNotOptimize(t);
    }
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 10.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Runner)->Unit(benchmark::kMillisecond);

}  // namespace
