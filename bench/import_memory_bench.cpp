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
// at the start. Beside it the run prints the import's time and the time the ffmpeg program takes to decode the
// same file (to nothing, with one thread), the floor that decoding alone sets.
#include <benchmark/benchmark.h>

#include <chrono>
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

// Seconds the ffmpeg program takes to decode `file` to nothing; negative when it fails.
double ffmpeg_decode_seconds(const fs::path& file) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = corvane::audio::testing::run_tool({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error",
                                                     "-threads", "1", "-i", file.string(), "-f", "null", "-"},
                                                    std::chrono::minutes(10));
  if (!ok) return -1.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
    const auto began = std::chrono::steady_clock::now();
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
    const double import_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    state.PauseTiming();
    const double decode_s = ffmpeg_decode_seconds(file);
    state.ResumeTiming();
    state.counters["import_s"] = import_s;
    state.counters["ffmpeg_decode_s"] = decode_s;
    state.counters["peak_growth_mb"] = growth;
    state.counters["goal_mb"] = 300;
    state.counters["units"] = static_cast<double>(planned->units.size());
    state.counters["speech_segments"] = static_cast<double>(planned->speech_segments);
    std::fprintf(stderr, "%s road: peak resident growth %.0f MB for %d s of audio (goal at most 300 MB)\n",
                 on_disk ? "disk" : "in-memory", growth, kSeconds);
    std::fprintf(stderr, "%s road: import %.1f s; ffmpeg decodes the same file in %.1f s\n",
                 on_disk ? "disk" : "in-memory", import_s, decode_s);
  }
}

void BM_ThreeHourImportOnDisk(benchmark::State& state) { three_hour_import(state, true); }
BENCHMARK(BM_ThreeHourImportOnDisk)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_ThreeHourImportInMemory(benchmark::State& state) { three_hour_import(state, false); }
BENCHMARK(BM_ThreeHourImportInMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
