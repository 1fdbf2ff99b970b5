// The parallel batch processor's gain from a second worker: eight spoken chunks on the generated tiny model,
// one worker against two (each worker loads its own model, as in the program; the load is inside the time).
// Counters: seconds_1 and seconds_2 (the better of two rounds each, taken alternately so a change in the
// machine's load hits both), the throughput ratio seconds_1 / seconds_2 (goal: at least 1.3 on eight or more
// logical processors), the processor count and the peak resident set of the process (peak_rss_mb: the two-worker
// runs hold two models).
//
// The resource monitor reads the real memory figures but sees idle processors: on a shared machine the others'
// load would otherwise refuse the start ("CPU usage too high") and the benchmark would measure nothing. The model
// is the tiny layout with terse random weights (a full encoder pass, then " the" and the end).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <whisper.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "util/allocator_policy.h"
#include "util/testing/temp_dir.h"
#include "whisper_engine/acceleration.h"
#include "whisper_engine/parallel_processor.h"
#include "whisper_engine/system_monitor.h"
#include "whisper_engine/tests/engine_test_support.h"

namespace {

// The allocator as the program bounds it at its start, before the process's second thread.
[[maybe_unused]] const bool kAllocatorBound = (corvane::util::bound_process_allocator(), true);

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::whisper_engine;
using namespace corvane::whisper_engine::parallel_processor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t CHUNKS = 8;

const char* const SENTENCES[CHUNKS] = {
    "Good morning everyone, thank you for joining the weekly planning meeting.",
    "Let us start with the numbers for this quarter, which came in above plan.",
    "The support team closed most of the open tickets during the last two weeks.",
    "We should decide today whether the mobile version ships in March.",
    "Marketing asked for two more weeks to prepare the launch material.",
    "The safest plan is to freeze the features now and spend the month on testing.",
    "Does anyone have concerns about the database migration or the login screen?",
    "Then let us write down the action items and meet again next Tuesday.",
};

// The machine's memory as it is, its processors shown idle.
class IdleProcessorsReader final : public system_monitor::SystemInfoReader {
 public:
  void refresh_all() override { real_->refresh_all(); }
  void refresh_cpu() override { real_->refresh_cpu(); }
  system_monitor::SystemFigures figures() const override {
    auto f = real_->figures();
    std::fill(f.cpu_usage_percent.begin(), f.cpu_usage_percent.end(), 0.0f);
    return f;
  }

 private:
  std::unique_ptr<system_monitor::SystemInfoReader> real_ = system_monitor::make_proc_reader();
};

struct Outcome {
  double seconds = 0.0;
  std::size_t workers = 0;
  std::string error;
};

// One run of all chunks with `workers` workers, from the start to the last worker's end.
Outcome run_once(shell::Runtime& runtime, const fs::path& models_dir, const std::vector<AudioChunk>& chunks,
                 std::size_t workers) {
  Outcome out;
  auto monitor = std::make_shared<SystemMonitor>(std::make_unique<IdleProcessorsReader>());
  ProcessorHooks hooks{.factory = whisper_worker_factory(runtime, models_dir),
                       .language = [] { return std::optional<std::string>("en"); }};
  // Checks once a second (a loop ends within a second of its run) and no retries: a failure shows as a failed
  // chunk.
  auto created = ParallelProcessor::create(runtime, {workers, 512, 1000, 0}, monitor, std::move(hooks));
  if (!created) {
    out.error = created.error();
    return out;
  }
  auto processor = *created;
  const auto start = Clock::now();
  if (auto started = testing::run(runtime, processor->start_processing(chunks, "tiny")); !started) {
    out.error = started.error();
    return out;
  }
  out.workers = processor->live_workers();
  for (int i = 0; i < 120000 && processor->live_workers() > 0; ++i) {  // at most ten minutes
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto status = testing::run(runtime, processor->get_processing_status());
  if (status.completed_chunks != chunks.size()) {
    out.error = std::to_string(status.completed_chunks) + " of " + std::to_string(chunks.size()) +
                " chunks completed (" + std::to_string(status.failed_chunks) + " failed)";
  }
  testing::run(runtime, processor->stop_processing());
  return out;
}

void BM_TwoWorkersAgainstOne(benchmark::State& state) {
  std::vector<AudioChunk> chunks;
  double start_ms = 0.0;
  for (std::uint32_t i = 0; i < CHUNKS; ++i) {
    auto samples = audio::testing::spoken_16k(SENTENCES[i]);
    if (samples.empty()) return state.SkipWithError("espeak-ng and sox are needed");
    const double duration_ms = static_cast<double>(samples.size()) / 16.0;
    chunks.push_back({i, std::move(samples), 16000, start_ms, duration_ms});
    start_ms += duration_ms;
  }
  util::testing::TempDir folder("cz-parallel-bench");
  fs::create_symlink(testing::generated_model("tiny", true), folder.path() / "ggml-tiny.bin");
  shell::Runtime runtime{4, 8};

  double best[3] = {0.0, 1e300, 1e300};
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round) {
      for (std::size_t workers : {1u, 2u}) {
        const auto outcome = run_once(runtime, folder.path(), chunks, workers);
        if (!outcome.error.empty()) return state.SkipWithError(outcome.error.c_str());
        if (outcome.workers != workers) {
          const std::string text = "the processor started " + std::to_string(outcome.workers) + " workers, not " +
                                   std::to_string(workers);
          return state.SkipWithError(text.c_str());
        }
        best[workers] = std::min(best[workers], outcome.seconds);
      }
    }
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const double peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  const unsigned processors = std::thread::hardware_concurrency();
  const int threads = whisper_thread_count(audio::capture::hardware_profile());
  state.counters["processors"] = processors;
  state.counters["threads_per_worker"] = threads;
  state.counters["seconds_1"] = best[1];
  state.counters["seconds_2"] = best[2];
  state.counters["ratio"] = best[1] / best[2];
  state.counters["peak_rss_mb"] = peak_mb;
  std::printf("%zu chunks, %u logical processors, %d threads per worker: 1 worker %.2f s, 2 workers %.2f s, "
              "throughput ratio %.2fx (goal 1.3x on 8 or more processors); peak RSS %.0f MB\n",
              CHUNKS, processors, threads, best[1], best[2], best[1] / best[2], peak_mb);
}
BENCHMARK(BM_TwoWorkersAgainstOne)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
