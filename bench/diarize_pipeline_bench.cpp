// The diarization engine's batch run and recording-time session on random-weight models of the real sizes
// (segmentation: 80 filters of 251 taps at stride 10 pooled to 589 frames, 4 bidirectional LSTMs of 128, 3 linear
// layers, 1.5 M weights; backbone: a 34-layer residual network of widths 32 … 256 to [1, 256, 10, T/8], 5 M;
// written once into the deps cache by make_diarize_bench_models.py) over one hour of two alternating voices
// (CORVANE_DIARIZE_BENCH_SECONDS sets another length). Run it on 2 cores (`taskset -c 0,1`): the engine is
// built with 2 segmentation sessions of 1 thread and 1 backbone session of 2.
//
// Counters, all from one run:
//   rtf               batch run seconds per audio second (goal: at most 0.05)
//   over_bare         batch run time / the same sessions run straight through ONNX Runtime on the same inputs,
//                     side by side as in the run (the windows and features made beforehand; goal: at most 1.1)
//   bare_rtf          that straight run's seconds per audio second: what the models alone cost on these cores
//   cpu_s             processor seconds of all threads during the batch run; on a shared machine it moves less
//                     with the other load than the wall time does
//   peak_rss_mb       the process's peak resident memory after the batch run (goal: under 1024)
//   longest_push_s    the session fed the same audio in 600 ms pieces: its longest push
//   finalize_s        … and its finalize (goal: 10 s)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "diarize_core/batch_plan.h"
#include "diarize_core/chunk_embeddings.h"
#include "diarize_core/fbank.h"
#include "diarize_core/precompute_session.h"
#include "diarize_core/segmentation.h"
#include "diarize_core/segmentor_diarizer.h"
#include "generated_models.h"
#include "two_voice_audio.h"

namespace {
namespace fs = std::filesystem;
using namespace corvane::diarize_core;
using Clock = std::chrono::steady_clock;

fs::path model_folder() {
  return corvane::bench::generated_model_folder("diarize-bench-models-v1", "make_diarize_bench_models.py");
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The processor time of every thread of the process so far, user and system.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

SegmentorConfig bench_config(const fs::path& folder) {
  SegmentorConfig config;
  config.seg_workers = 2;
  config.embed_workers = 1;
  config.backbone_model = folder / "backbone.onnx";
  config.fc_weights = folder / "fc.npz";
  return config;
}

// The same sessions on the same work, straight: each segmentation session takes every other chunk's windows, the
// backbone session every chunk's features, all at once; the inputs are made before the clock starts.
double bare_seconds(SegmentorDiarizer& engine, const std::vector<float>& samples) {
  const auto plan = chunk_plan(samples.size());
  std::vector<std::vector<float>> features;
  std::vector<std::vector<std::size_t>> window_starts(plan.size());
  std::vector<float> padded;
  for (std::size_t c = 0; c < plan.size(); ++c) {
    std::vector<float> chunk(CHUNK_SAMPLES, 0.0f);
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(plan[c].start),
              samples.begin() + static_cast<std::ptrdiff_t>(plan[c].end), chunk.begin());
    std::vector<float> flat;
    for (const auto& row : compute_fbank(chunk)) flat.insert(flat.end(), row.begin(), row.end());
    features.push_back(std::move(flat));
    for (std::size_t w = 0; w < CHUNK_WINDOWS && plan[c].start + w * SAMPLE_RATE < samples.size(); ++w) {
      window_starts[c].push_back(plan[c].start + w * SAMPLE_RATE);
    }
  }
  // The recording with one window of zeros behind it, so every window is a plain slice.
  padded = samples;
  padded.resize(samples.size() + SEG_WINDOW_SAMPLES, 0.0f);

  const auto start = Clock::now();
  std::vector<std::thread> threads;
  const std::size_t seg = engine.seg_sessions.size();
  for (std::size_t s = 0; s < seg; ++s) {
    threads.emplace_back([&, s] {
      const std::int64_t shape[] = {1, 1, static_cast<std::int64_t>(SEG_WINDOW_SAMPLES)};
      for (std::size_t c = s; c < plan.size(); c += seg) {
        for (std::size_t w : window_starts[c]) {
          auto out = engine.seg_sessions[s].run_float(
              "waveform", std::span<const float>(padded).subspan(w, SEG_WINDOW_SAMPLES), shape, "segmentation");
          benchmark::DoNotOptimize(out);
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (const auto& f : features) {
      const std::int64_t shape[] = {1, static_cast<std::int64_t>(f.size() / FBANK_MEL_BINS),
                                    static_cast<std::int64_t>(FBANK_MEL_BINS)};
      auto out = engine.backbone_sessions[0].run_float("fbank", f, shape, "features");
      benchmark::DoNotOptimize(out);
    }
  });
  for (auto& t : threads) t.join();
  return since(start);
}

void BM_DiarizePipeline(benchmark::State& state) {
  const fs::path folder = model_folder();
  if (folder.empty()) {
    state.SkipWithError("the benchmark models could not be made");
    return;
  }
  const double seconds = corvane::bench::seconds_from_env("CORVANE_DIARIZE_BENCH_SECONDS");
  const std::vector<float> samples = corvane::bench::two_voice_audio(seconds);
  auto engine = SegmentorDiarizer::with_config(folder / "segmentation.onnx", folder / "unused.onnx",
                                               folder / "plda.npz", folder / "xvec_transform.npz",
                                               bench_config(folder), [] { return 2u; });
  if (!engine) {
    state.SkipWithError(engine.error().chain().c_str());
    return;
  }
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const auto start = Clock::now();
    auto result = engine->process_cancellable(samples);
    const double run = since(start);
    const double cpu = cpu_seconds() - cpu_before;
    if (!result) {
      state.SkipWithError(result.error().chain().c_str());
      return;
    }
    const double peak = corvane::bench::peak_rss_mb();
    const double bare = bare_seconds(*engine, samples);

    auto session = SegmentorPrecomputeSession::create(folder / "segmentation.onnx", folder / "unused.onnx",
                                                      folder / "plda.npz", folder / "xvec_transform.npz",
                                                      bench_config(folder), [] { return 2u; });
    if (!session) {
      state.SkipWithError(session.error().chain().c_str());
      return;
    }
    double longest_push = 0.0;
    constexpr std::size_t piece = 9600;  // 600 ms
    for (std::size_t at = 0; at < samples.size(); at += piece) {
      const auto push_start = Clock::now();
      auto pushed = session->push_audio_16k_mono(
          std::span<const float>(samples).subspan(at, std::min(piece, samples.size() - at)));
      longest_push = std::max(longest_push, since(push_start));
      if (!pushed) {
        state.SkipWithError(pushed.error().chain().c_str());
        return;
      }
    }
    const auto finalize_start = Clock::now();
    auto finalized = session->finalize();
    const double finalize = since(finalize_start);
    if (!finalized) {
      state.SkipWithError(finalized.error().chain().c_str());
      return;
    }
    state.SetIterationTime(run);
    state.counters["audio_s"] = seconds;
    state.counters["rtf"] = run / seconds;
    state.counters["over_bare"] = run / bare;
    state.counters["bare_rtf"] = bare / seconds;
    state.counters["cpu_s"] = cpu;
    state.counters["peak_rss_mb"] = peak;
    state.counters["longest_push_s"] = longest_push;
    state.counters["finalize_s"] = finalize;
    state.counters["speakers"] = static_cast<double>(result->speaker_count);
    state.counters["embeddings"] = static_cast<double>(result->total_embeddings);
  }
}
BENCHMARK(BM_DiarizePipeline)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
