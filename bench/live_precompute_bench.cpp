// The recording-time diarization precompute, the way a recording feeds it: 600 ms mixed windows at 16 and 48 kHz.
//
// BM_TrySend: the pipeline thread's hand-off of one window, timed call by call (a steady-clock read on each side
// of the one call) with the recorder's worker in the state a recording leaves it in: 10 minutes of windows (1000),
// each sent only once the worker has taken the previous one, finished it and gone idle again, as it has at every
// window of a recording (a window comes every 600 ms and takes the worker a fraction of that). The worker's
// session takes the audio and does nothing with it; the windows are made before they are timed. Pin the benchmark
// to two cores to keep the worker on a core of its own, as in a recording; on one core the worker's turn runs
// inside the sender's timed call whenever the send hands it the core.
//   send_ns_median, send_ns_p99, send_ns_max, send_ns_mean   one try_send call (goal: under 1000)
//   allocs_per_send  heap allocations made by the sending thread inside try_send (goal: 0)
//   cold_line_ns     median time of one read from a heap block untouched since the previous window, timed the same
//                    way after each send: what one of the few cache lines a send must touch costs on this machine
//                    after the sender's pause (on a virtual machine a few hundred ns, most of a cold send)
// BM_Precompute: 10 minutes of the synthetic two-voice meeting through a recorder on the random-weight models of
// the real sizes (made once into the deps cache), sent no faster than the queue takes them, then sealed; timed
// until the worker has drained its queue. CORVANE_LIVE_PRECOMPUTE_BENCH_SECONDS sets another length.
//   rate_x           audio seconds / wall seconds of the precompute (goal: at least 20)
//   finalize_s       the staged finalisation afterwards (clustering and the last chunk)
//   send_ns_median, send_ns_max, allocs_per_send   the try_send calls, as above, with this worker busy catching up
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <numeric>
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

// One read from a different block of memory each time, none of them touched since the previous round: the cost
// of a cold cache line (and its page's translation) on this machine.
class ColdLines {
 public:
  ColdLines() : blocks_(kBlocks) {
    for (auto& b : blocks_) b = std::make_unique<Block>();
  }

  double read_one() {
    // A stride that is prime to the count visits every block once per round, in an order no prefetcher follows.
    const Block& block = *blocks_[(next_++ * 7919) % kBlocks];
    const auto start = Clock::now();
    const std::int64_t value = *static_cast<const volatile std::int64_t*>(&block[0]);
    const auto end = Clock::now();
    benchmark::DoNotOptimize(value);
    return std::chrono::duration<double, std::nano>(end - start).count();
  }

 private:
  using Block = std::array<std::int64_t, 64>;
  static constexpr std::size_t kBlocks = 20000;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::size_t next_ = 0;
};

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[(values.size() - 1) / 2];
}

// The time and the allocations of each try_send call, one call at a time.
class SendTimes {
 public:
  explicit SendTimes(std::size_t calls) { ns_.reserve(calls); }

  void send(LiveDiarizationRecorder& recorder, audio::session::AudioChunk chunk) {
    const auto before = allocations.load();
    counting = true;
    const auto start = Clock::now();
    recorder.try_send(std::move(chunk));
    const auto end = Clock::now();
    counting = false;
    allocs_ += allocations.load() - before;
    ns_.push_back(std::chrono::duration<double, std::nano>(end - start).count());
  }

  void report(benchmark::State& state) {
    if (ns_.empty()) return;
    std::vector<double> sorted = ns_;
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double q) {
      return sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
    };
    state.counters["send_ns_median"] = median_of(sorted);
    state.counters["send_ns_p99"] = at(0.99);
    state.counters["send_ns_max"] = sorted.back();
    state.counters["send_ns_mean"] =
        std::accumulate(sorted.begin(), sorted.end(), 0.0) / static_cast<double>(sorted.size());
    state.counters["allocs_per_send"] = static_cast<double>(allocs_) / static_cast<double>(sorted.size());
  }

 private:
  std::vector<double> ns_;
  std::uint64_t allocs_ = 0;
};

void BM_TrySend(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  constexpr std::size_t kWindows = 1000;  // 10 minutes of 600 ms windows
  for (auto _ : state) {
    auto recorder = LiveDiarizationRecorder::start_with(
        []() -> util::Result<std::unique_ptr<diarization::live_precompute::StagedSession>> {
          return std::make_unique<NullSession>();
        });
    std::vector<audio::session::AudioChunk> windows(kWindows, window_of(rate));
    SendTimes times(kWindows);
    ColdLines cold;
    std::vector<double> cold_ns;
    cold_ns.reserve(kWindows);
    const auto start = Clock::now();
    for (auto& w : windows) {
      // The worker takes the previous window, and is given the time to finish it and settle into its wait.
      while (recorder->sender().queued() > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      times.send(*recorder, std::move(w));
      cold_ns.push_back(cold.read_one());
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (recorder->counters()->degraded.load()) state.SkipWithError("the recording was degraded");
    times.report(state);
    state.counters["cold_line_ns"] = median_of(std::move(cold_ns));
    recorder->set_meeting_folder("/nonexistent/cz-bench-try-send");
    recorder->seal();
    diarization::live_precompute::discard_staged_diarization_result("/nonexistent/cz-bench-try-send");
  }
}
BENCHMARK(BM_TrySend)->Arg(16000)->Arg(48000)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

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
    SendTimes times(audio.size() / window + 1);
    const auto start = Clock::now();
    for (std::size_t at = 0; at < audio.size(); at += window) {
      // A recording never runs ahead of real time by 300 s; the benchmark only keeps the queue from overflowing.
      while ((*recorder)->sender().queued() >= 450) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      audio::session::AudioChunk c;
      c.data.assign(audio.begin() + at, audio.begin() + std::min(audio.size(), at + window));
      c.sample_rate = rate;
      times.send(**recorder, std::move(c));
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
    times.report(state);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Precompute)->Arg(16000)->Arg(48000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
