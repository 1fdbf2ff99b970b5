// The recording-time diarization precompute, the way a recording feeds it: 600 ms mixed windows at 16 and 48 kHz.
//
// BM_TrySend: the pipeline thread's hand-off of one window while a worker drains the queue (its session takes
// the audio and does nothing with it); the windows are made before the timed loop.
//   ns_per_send      mean time of one try_send (goal: under 1000)
//   allocs_per_send  heap allocations made by the sending thread inside try_send (goal: 0)
// BM_Precompute: 10 minutes of the synthetic two-voice meeting through a recorder on the random-weight models of
// the real sizes (made once into the deps cache), sent no faster than the queue takes them, then sealed; timed
// until the worker has drained its queue. CORVANE_LIVE_PRECOMPUTE_BENCH_SECONDS sets another length.
//   rate_x           audio seconds / wall seconds of the precompute (goal: at least 20)
//   finalize_s       the staged finalisation afterwards (clustering and the last chunk)
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <thread>

#include "audio/pipeline/resampler.h"
#include "diarization/live_precompute/recorder.h"
#include "diarization/live_precompute/sealed_staging.h"
#include "diarize_bench_models.h"
#include "two_voice_audio.h"

namespace {
thread_local bool counting = false;
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  if (counting) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using diarization::live_precompute::LiveDiarizationRecorder;
using Clock = std::chrono::steady_clock;

struct NullSession final : diarization::live_precompute::StagedSession {
  diarize_core::DiarizeResult<void> push_audio_16k_mono(std::span<const float>) override { return {}; }
  diarize_core::DiarizeResult<diarize_core::DiarizationResult> finalize_cancellable(
      const diarize_core::KeepGoing&) override {
    return diarize_core::DiarizationResult{};
  }
};

audio::session::AudioChunk window_of(std::uint32_t rate) {
  audio::session::AudioChunk c;
  c.data.assign(rate * 6 / 10, 0.1f);
  c.sample_rate = rate;
  return c;
}

void BM_TrySend(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  auto recorder = LiveDiarizationRecorder::start_with(
      []() -> util::Result<std::unique_ptr<diarization::live_precompute::StagedSession>> {
        return std::make_unique<NullSession>();
      });
  constexpr std::size_t kBatch = 400;  // below the queue's 500, so no send finds it full
  std::uint64_t sends = 0, allocs = 0;
  double seconds = 0;
  for (auto _ : state) {
    while (recorder->sender().queued() > 0) std::this_thread::yield();
    std::vector<audio::session::AudioChunk> windows(kBatch, window_of(rate));
    const auto before = allocations.load();
    counting = true;
    const auto start = Clock::now();
    for (auto& w : windows) recorder->try_send(std::move(w));
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    counting = false;
    allocs += allocations.load() - before;
    sends += kBatch;
    seconds += took;
    state.SetIterationTime(took);
  }
  if (recorder->counters()->degraded.load()) state.SkipWithError("the queue overflowed");
  state.counters["ns_per_send"] = seconds * 1e9 / static_cast<double>(sends);
  state.counters["allocs_per_send"] = static_cast<double>(allocs) / static_cast<double>(sends);
  recorder->set_meeting_folder("/nonexistent/cz-bench-try-send");
  recorder->seal();
  diarization::live_precompute::discard_staged_diarization_result("/nonexistent/cz-bench-try-send");
}
BENCHMARK(BM_TrySend)->Arg(16000)->Arg(48000)->UseManualTime()->Iterations(50);

void BM_Precompute(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const fs::path models = bench::diarize_bench_models();
  if (models.empty()) {
    state.SkipWithError("the benchmark models could not be made");
    return;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("cz-live-precompute-bench-{}", ::getpid());
  fs::remove_all(dir);
  if (!bench::install_diarize_bench_models(models, dir)) {
    state.SkipWithError("could not install the models");
    return;
  }
  const char* env = std::getenv("CORVANE_LIVE_PRECOMPUTE_BENCH_SECONDS");
  const double seconds = env ? bench::seconds_from_env("CORVANE_LIVE_PRECOMPUTE_BENCH_SECONDS") : 600.0;
  std::vector<float> audio = bench::two_voice_audio(seconds);
  if (rate != 16000) audio = audio::pipeline::resample_audio(audio, 16000, rate);
  const std::size_t window = rate * 6 / 10;

  for (auto _ : state) {
    auto recorder = LiveDiarizationRecorder::start(dir);
    if (!recorder) {
      state.SkipWithError(recorder.error().c_str());
      return;
    }
    const auto start = Clock::now();
    for (std::size_t at = 0; at < audio.size(); at += window) {
      // A recording never runs ahead of real time by 300 s; the benchmark only keeps the queue from overflowing.
      while ((*recorder)->sender().queued() >= 450) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      audio::session::AudioChunk c;
      c.data.assign(audio.begin() + at, audio.begin() + std::min(audio.size(), at + window));
      c.sample_rate = rate;
      (*recorder)->try_send(std::move(c));
    }
    const fs::path folder = dir / "Bench";
    (*recorder)->set_meeting_folder(folder);
    (*recorder)->seal();
    auto entry = diarization::live_precompute::take_sealed(folder);
    auto ended = entry ? entry->worker->wait() : std::nullopt;
    const double precompute = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ended || !*ended) {
      state.SkipWithError(ended ? ended->error().c_str() : "the recorder was not sealed");
      return;
    }
    if (entry->counters->degraded.load()) {
      state.SkipWithError("the queue overflowed");
      return;
    }
    const auto finalize_start = Clock::now();
    auto result = (**ended)->finalize_cancellable({});
    const double finalize = std::chrono::duration<double>(Clock::now() - finalize_start).count();
    if (!result) {
      state.SkipWithError(result.error().chain().c_str());
      return;
    }
    state.SetIterationTime(precompute);
    state.counters["audio_s"] = seconds;
    state.counters["rate_x"] = seconds / precompute;
    state.counters["finalize_s"] = finalize;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Precompute)->Arg(16000)->Arg(48000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
