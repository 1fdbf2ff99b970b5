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

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/batch_abort_flags.h"
#include "import/batch_stages.h"
#include "import/unit_loop.h"
#include "util/process.h"

namespace {
namespace fs = std::filesystem;
namespace imp = corvane::import;
namespace tx = corvane::transcription;
using corvane::shell::Task;

bool tool(const std::vector<std::string>& argv) {
  auto child = corvane::util::ChildGuard::spawn(argv, {.pipe_stdout = true, .pipe_stderr = true});
  if (!child) return false;
  auto out = std::move(*child).wait_with_output();
  return out && out->status.exited() && out->status.code() == 0;
}

fs::path make_hour_of_speech() {
  const fs::path file = fs::temp_directory_path() / "corvane-batch-stages-bench-60min.m4a";
  if (fs::exists(file)) return file;
  const fs::path speech = fs::temp_directory_path() / "corvane-batch-stages-bench-speech.wav";
  const fs::path speech48 = fs::temp_directory_path() / "corvane-batch-stages-bench-speech48.wav";
  const std::string text =
      "Good morning everyone. Today we review the budget for the next quarter and the plans for the new office. "
      "After that we talk about hiring, and then we close with questions from the team.";
  if (!tool({"/usr/bin/espeak-ng", "-v", "en", "-s", "150", "-w", speech.string(), text})) return {};
  // Each sentence group is followed by two seconds of silence, so the detector finds pauses as in a meeting.
  if (!tool({"/usr/bin/sox", speech.string(), "-r", "48000", "-c", "1", speech48.string(), "pad", "0", "2"})) return {};
  if (!tool({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-stream_loop", "-1", "-i",
             speech48.string(), "-t", "3600", "-c:a", "aac", "-b:a", "64k", file.string()})) {
    return {};
  }
  return file;
}

template <class T>
T run(corvane::shell::Runtime& runtime, Task<T> task) {
  auto future = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
  return future.get();
}

// User plus system processor seconds of the whole process so far.
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The resident set of this process now, in MB.
double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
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
      before.store(rss_mb());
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
      parked.store(rss_mb());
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
