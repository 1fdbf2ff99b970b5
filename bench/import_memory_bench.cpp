// The peak resident growth of a three-hour import's batch stages and unit loop: a 3-hour 48 kHz mono MP3 of
// espeak-ng speech with pauses (made once with espeak-ng, sox and ffmpeg in the temporary folder), decoded,
// converted to 16 kHz, searched for speech with Silero, cut into coarse windows and handed unit by unit to a
// scripted engine that answers at once.
//
//   BM_ThreeHourImportOnDisk    the import's road, samples in scratch files. Goal: "peak_growth_mb" at most
//                               300 ("goal_mb"), whatever the length.
//   BM_ThreeHourImportInMemory  the same stages with every buffer in memory, for comparison (needs about 3 GB;
//                               run it with --benchmark_filter=InMemory).
//
// The peak is the kernel's high-water mark (VmHWM), reset before the run (clear_refs "5"), less the resident set
// at the start.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "config/batch_audio_slot.h"
#include "import/batch_stages.h"
#include "import/unit_loop.h"
#include "import_bench_support.h"

namespace {
namespace fs = std::filesystem;
namespace imp = corvane::import;
namespace tx = corvane::transcription;
using corvane::bench::InstantWhisper;
using corvane::bench::run;
using corvane::bench::reset_peak;
using corvane::bench::status_mib;
using corvane::shell::Task;

constexpr int kSeconds = 3 * 3600;

fs::path make_three_hours_of_speech() {
  return corvane::bench::spoken_meeting("corvane-import-memory-bench-3h.mp3", kSeconds,
                                        {"-c:a", "libmp3lame", "-b:a", "64k"});
}

void three_hour_import(benchmark::State& state, bool on_disk) {
  const auto file = make_three_hours_of_speech();
  if (file.empty()) {
    state.SkipWithError("could not make the 3-hour MP3 with espeak-ng, sox and ffmpeg");
    return;
  }
  const fs::path scratch = fs::temp_directory_path() / "corvane-import-memory-bench-scratch";
  corvane::shell::Runtime runtime{1, 2};
  corvane::config::BatchAudioSlot slot;
  auto guard = slot.acquire_batch_audio_job(corvane::config::BatchAudioJob::Import);
  const auto engine = tx::TranscriptionEngine::whisper(std::make_shared<InstantWhisper>());
  imp::BatchRun batch;
  batch.runtime = &runtime;
  batch.slot = &slot;
  batch.coarse_windowing = true;
  if (on_disk) batch.disk = imp::DiskRoad{scratch};
  for (auto _ : state) {
    reset_peak();
    const double start = status_mib("VmRSS");
    auto planned = run(runtime, imp::run_audio_stages(batch, file));
    if (!planned) {
      state.SkipWithError(planned.error().c_str());
      return;
    }
    imp::UnitLoopOptions options;
    if (planned->samples_file) {
      options.samples_of = [&planned = *planned](std::size_t i) { return imp::unit_samples(planned, i); };
    }
    auto out = run(runtime, imp::transcribe_units(batch, planned->units, engine, options));
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    const double growth = status_mib("VmHWM") - start;
    state.counters["peak_growth_mb"] = growth;
    state.counters["goal_mb"] = 300;
    state.counters["units"] = static_cast<double>(planned->units.size());
    state.counters["speech_segments"] = static_cast<double>(planned->speech_segments);
    std::fprintf(stderr, "%s road: peak resident growth %.0f MB for %d s of audio (goal at most 300 MB)\n",
                 on_disk ? "disk" : "in-memory", growth, kSeconds);
  }
}

void BM_ThreeHourImportOnDisk(benchmark::State& state) { three_hour_import(state, true); }
BENCHMARK(BM_ThreeHourImportOnDisk)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ThreeHourImportInMemory(benchmark::State& state) { three_hour_import(state, false); }
BENCHMARK(BM_ThreeHourImportInMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
