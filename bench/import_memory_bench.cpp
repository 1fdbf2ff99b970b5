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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/batch_audio_slot.h"
#include "import/batch_stages.h"
#include "import/unit_loop.h"
#include "util/process.h"

namespace {
namespace fs = std::filesystem;
namespace imp = corvane::import;
namespace tx = corvane::transcription;
using corvane::shell::Task;

constexpr int kSeconds = 3 * 3600;

bool tool(const std::vector<std::string>& argv) {
  auto child = corvane::util::ChildGuard::spawn(argv, {.pipe_stdout = true, .pipe_stderr = true});
  if (!child) return false;
  auto out = std::move(*child).wait_with_output();
  return out && out->status.exited() && out->status.code() == 0;
}

fs::path make_three_hours_of_speech() {
  const fs::path file = fs::temp_directory_path() / "corvane-import-memory-bench-3h.mp3";
  if (fs::exists(file)) return file;
  const fs::path speech = fs::temp_directory_path() / "corvane-import-memory-bench-speech.wav";
  const fs::path speech48 = fs::temp_directory_path() / "corvane-import-memory-bench-speech48.wav";
  const std::string text =
      "Good morning everyone. Today we review the budget for the next quarter and the plans for the new office. "
      "After that we talk about hiring, and then we close with questions from the team.";
  if (!tool({"/usr/bin/espeak-ng", "-v", "en", "-s", "150", "-w", speech.string(), text})) return {};
  if (!tool({"/usr/bin/sox", speech.string(), "-r", "48000", "-c", "1", speech48.string(), "pad", "0", "2"})) return {};
  const fs::path partial = file.string() + ".part.mp3";
  if (!tool({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-stream_loop", "-1", "-i",
             speech48.string(), "-t", std::to_string(kSeconds), "-c:a", "libmp3lame", "-b:a", "64k",
             partial.string()})) {
    return {};
  }
  fs::rename(partial, file);
  return file;
}

template <class T>
T run(corvane::shell::Runtime& runtime, Task<T> task) {
  auto future = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
  return future.get();
}

double status_mb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  return 0.0;
}

class InstantWhisper final : public tx::WhisperEngineInterface {
 public:
  Task<bool> is_model_loaded() override { co_return true; }
  bool try_is_model_loaded() override { return true; }
  std::optional<std::string> try_get_current_model() override { return "scripted"; }
  Task<std::optional<std::string>> get_current_model() override { co_return "scripted"; }
  Task<corvane::util::Result<std::vector<tx::WhisperModelEntry>>> discover_models() override {
    co_return std::vector<tx::WhisperModelEntry>{};
  }
  Task<corvane::util::Status> load_model(std::string, std::optional<bool>) override { co_return corvane::util::ok(); }
  Task<corvane::util::Result<tx::WhisperRecognition>> transcribe_audio_with_confidence(
      std::vector<float>, std::optional<std::string>, std::optional<corvane::config::BatchAudioJob>) override {
    co_return tx::WhisperRecognition{"hello there", std::nullopt, 0.9f, false, std::nullopt};
  }
  Task<void> record_accepted_transcription(std::string) override { co_return; }
  Task<void> record_accepted_language(std::optional<std::string>) override { co_return; }
  Task<void> reset_transcription_state() override { co_return; }
};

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
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const double start = status_mb("VmRSS");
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
    const double growth = status_mb("VmHWM") - start;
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
