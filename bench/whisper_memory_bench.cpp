// Peak memory of model switching: tiny -> base -> tiny -> base with one transcription after each load should
// stay below 1.3x the peak of a single base load and call (a freed context gives its memory back; two contexts
// alive at once would cost about 1.65x). Each sequence runs in its own child process and reports that child's
// peak resident set ("peak_rss_mb"); compare the two.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/testing/temp_dir.h"
#include "whisper_engine/tests/engine_test_support.h"
#include "whisper_engine/whisper_engine.h"

namespace {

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

void BM_PeakRssOneBase(benchmark::State& state) { peak_rss(state, {"base"}); }
BENCHMARK(BM_PeakRssOneBase)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PeakRssTinyBaseTinyBase(benchmark::State& state) { peak_rss(state, {"tiny", "base", "tiny", "base"}); }
BENCHMARK(BM_PeakRssTinyBaseTinyBase)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
