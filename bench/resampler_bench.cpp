// A track thread's conversion of a 48 kHz stereo device to 16 kHz mono: down-mix, then the persistent converter
// in 512-sample blocks. The goal is well over 50x real time on one core; the counter "x_realtime" reports it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/pipeline/mono_downmix.h"
#include "audio/pipeline/resampler.h"

namespace {
using namespace corvane::audio::pipeline;

void BM_Stereo48kTo16kMono(benchmark::State& state) {
  const std::size_t frames = 48000;  // one second
  std::vector<float> interleaved(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = 0.4f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / 48000.0));
    interleaved[2 * i] = v;
    interleaved[2 * i + 1] = -v;
  }
  auto converter = SincResampler::create(16000.0 / 48000.0, 2.0, sinc_interpolation_parameters(48000, 16000), 512);
  if (!converter) {
    state.SkipWithError(converter.error().c_str());
    return;
  }
  std::vector<float> pending;
  std::size_t produced = 0;
  for (auto _ : state) {
    auto mono = audio_to_mono_with_abort(interleaved, 2);
    pending.insert(pending.end(), mono->begin(), mono->end());
    std::size_t used = 0;
    while (pending.size() - used >= 512) {
      auto out = converter->process(std::span(pending).subspan(used, 512));
      produced += out->size();
      used += 512;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    benchmark::DoNotOptimize(produced);
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Stereo48kTo16kMono)->Unit(benchmark::kMillisecond);

void BM_OneShot48kTo16k(benchmark::State& state) {
  std::vector<float> mono(48000, 0.1f);
  for (auto _ : state) {
    auto out = resample(mono, 48000, 16000);
    benchmark::DoNotOptimize(out);
  }
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneShot48kTo16k)->Unit(benchmark::kMillisecond);

}  // namespace
