// Peak memory of model switching: tiny -> base -> tiny -> base with one transcription after each load should
// stay below 1.3x the peak of a single base load and call (a freed context gives its memory back; two contexts
// alive at once would cost about 1.65x). Each sequence runs in its own child process and reports that child's
// peak resident set ("peak_rss_mb"); compare the two. The reference: whisper-cli's peak for the base model on the
// same audio ("cli_peak_rss_mb"), which a single base load and call should come close to.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "speech/convert.h"
#include "util/allocator_policy.h"
#include "util/durable_write.h"
#include "util/testing/temp_dir.h"
#include "whisper_engine/tests/engine_test_support.h"
#include "whisper_engine/acceleration.h"
#include "whisper_engine/whisper_engine.h"
#include "whisper_cli_run.h"

namespace {

// The allocator as the program bounds it at its start, before the process's second thread.
[[maybe_unused]] const bool kAllocatorBound = (corvane::util::bound_process_allocator(), true);

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::whisper_engine;

// In the child: every load then one call; the exit code says whether all of it worked.
[[noreturn]] void run_sequence(const fs::path& folder, const std::vector<std::string>& models,
                               const std::vector<float>& audio) {
  int code = 0;
  {
    shell::Runtime runtime{2, 2};
    auto engine = *WhisperEngine::new_with_models_dir(runtime, folder);
    testing::run(runtime, engine->discover_models());
    const std::optional<std::string> english = "en";
    for (const auto& name : models) {
      if (!testing::run(runtime, engine->load_model(name, false))) code = 2;
      if (!testing::run(runtime, engine->transcribe_audio_with_confidence(audio, english))) code = 3;
    }
  }
  ::_exit(code);
}

void peak_rss(benchmark::State& state, const std::vector<std::string>& models) {
  util::testing::TempDir folder("cz-whisper-rss");
  fs::create_symlink(testing::generated_model("tiny", true), folder.path() / "ggml-tiny.bin");
  fs::create_symlink(testing::generated_model("base", true), folder.path() / "ggml-base.bin");
  const auto audio = audio::testing::spoken_16k("Good morning everyone, let us look at the numbers.");
  if (audio.empty()) return state.SkipWithError("espeak-ng and sox are needed");
  double peak_mb = 0.0;
  for (auto _ : state) {
    const pid_t child = ::fork();
    if (child == 0) run_sequence(folder.path(), models, audio);
    int status = 0;
    struct rusage usage {};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return state.SkipWithError("the child sequence failed");
    }
    peak_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  }
  state.counters["peak_rss_mb"] = peak_mb;
}

void BM_WhisperCliPeakRssBase(benchmark::State& state) {
  util::testing::TempDir folder("cz-whisper-rss-cli");
  const auto audio = audio::testing::spoken_16k("Good morning everyone, let us look at the numbers.");
  if (audio.empty()) return state.SkipWithError("espeak-ng and sox are needed");
  const fs::path wav = folder.path() / "speech.wav";
  if (auto written = util::durable_atomic_write(wav, util::unique_temp_name("speech.wav"),
                                                speech::convert::f32_to_wav_bytes(audio, 16000));
      !written) {
    return state.SkipWithError(written.error().c_str());
  }
  bench::CliRun run;
  for (auto _ : state) {
    run = bench::run_whisper_cli(testing::generated_model("base", true), wav,
                                 whisper_thread_count(audio::capture::hardware_profile()));
    if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
  }
  state.counters["cli_peak_rss_mb"] = run.peak_rss_mb;
}
BENCHMARK(BM_WhisperCliPeakRssBase)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PeakRssOneBase(benchmark::State& state) { peak_rss(state, {"base"}); }
BENCHMARK(BM_PeakRssOneBase)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PeakRssTinyBaseTinyBase(benchmark::State& state) { peak_rss(state, {"tiny", "base", "tiny", "base"}); }
BENCHMARK(BM_PeakRssTinyBaseTinyBase)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
