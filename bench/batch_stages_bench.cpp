// The shared batch stages of an import over a 60-minute 48 kHz mono M4A of espeak-ng speech (made once with
// espeak-ng, sox and ffmpeg in the temporary folder): decode, conversion, Silero speech detection, coarse windows
// and the unit loop on a scripted engine that answers at once.
//
//   BM_HourFromDecodeToUnits   goal: under 90 s on one core (run it under `taskset -c 0`); "cpu_s" is the
//                              processor time all its threads used, which is what one idle core would take
//                              even when a loaded machine stretches the wall time; counters "units" and
//                              "speech_segments".
//   BM_ParkedConversionSpills  the conversion is paused at its first progress report; while the run is parked
//                              the decoded buffer lies in a spill file. Goal: the resident memory drops by at
//                              least 90 % of the decoded 691 MB ("drop_mb" against "goal_drop_mb").
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "config/batch_abort_flags.h"
#include "import/batch_stages.h"
#include "import/unit_loop.h"
#include "import_bench_support.h"

namespace {
namespace fs = std::filesystem;
namespace imp = corvane::import;
namespace tx = corvane::transcription;
using corvane::bench::InstantWhisper;
using corvane::bench::run;
using corvane::bench::status_mib;
using corvane::shell::Task;

fs::path make_hour_of_speech() {
  return corvane::bench::spoken_meeting("corvane-batch-stages-bench-60min.m4a", 3600, {"-c:a", "aac", "-b:a", "64k"});
}

// User plus system processor seconds of the whole process so far.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_HourFromDecodeToUnits(benchmark::State& state) {
  const auto file = make_hour_of_speech();
  if (file.empty()) {
    state.SkipWithError("could not make the 60-minute M4A with espeak-ng, sox and ffmpeg");
    return;
  }
  corvane::shell::Runtime runtime{1, 2};
  corvane::config::BatchAudioSlot slot;
  auto guard = slot.acquire_batch_audio_job(corvane::config::BatchAudioJob::Import);
  const auto engine = tx::TranscriptionEngine::whisper(std::make_shared<InstantWhisper>());
  imp::BatchRun batch;
  batch.runtime = &runtime;
  batch.slot = &slot;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    auto planned = run(runtime, imp::run_audio_stages(batch, file));
    if (!planned) {
      state.SkipWithError(planned.error().c_str());
      return;
    }
    auto out = run(runtime, imp::transcribe_units(batch, planned->units, engine));
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    state.counters["cpu_s"] = cpu_seconds() - cpu_before;
    state.counters["units"] = static_cast<double>(planned->units.size());
    state.counters["speech_segments"] = static_cast<double>(planned->speech_segments);
  }
}
BENCHMARK(BM_HourFromDecodeToUnits)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ParkedConversionSpills(benchmark::State& state) {
  const auto file = make_hour_of_speech();
  if (file.empty()) {
    state.SkipWithError("could not make the 60-minute M4A with espeak-ng, sox and ffmpeg");
    return;
  }
  const fs::path spill = fs::temp_directory_path() / "corvane-batch-stages-bench-spill";
  corvane::shell::Runtime runtime{2, 2};
  corvane::config::BatchAudioSlot slot;
  auto guard = slot.acquire_batch_audio_job(corvane::config::BatchAudioJob::Import);
  std::atomic<double> before{0.0};
  std::atomic<double> parked{0.0};
  imp::BatchRun batch;
  batch.runtime = &runtime;
  batch.slot = &slot;
  batch.spill_dir = spill;
  batch.emit = [&](std::string_view stage, std::uint32_t, std::string_view message) {
    // The converter's own first report (not the stage's opening one): the step is running.
    if (stage == "resampling" && message != "Preparing to resample audio..." && before.load() == 0.0) {
      before.store(status_mib("VmRSS"));
      corvane::config::IMPORT_PAUSED.store(true);
    }
  };
  batch.steps.detect = [](std::span<const float>, const corvane::audio::pipeline::VadProgressSink&, float,
                          float) -> corvane::util::Result<std::vector<imp::SpeechSegment>> {
    return std::vector<imp::SpeechSegment>{};
  };
  for (auto _ : state) {
    std::thread resumer([&] {
      while (!corvane::config::IMPORT_PARKED.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      parked.store(status_mib("VmRSS"));
      corvane::config::IMPORT_PAUSED.store(false);
    });
    auto planned = run(runtime, imp::run_audio_stages(batch, file));
    resumer.join();
    if (!planned) {
      state.SkipWithError(planned.error().c_str());
      return;
    }
  }
  const double decoded_mb = 3600.0 * 48000.0 * 4.0 / 1e6;
  state.counters["rss_before_mb"] = before.load();
  state.counters["rss_parked_mb"] = parked.load();
  state.counters["drop_mb"] = before.load() - parked.load();
  state.counters["goal_drop_mb"] = 0.9 * decoded_mb;
}
BENCHMARK(BM_ParkedConversionSpills)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
