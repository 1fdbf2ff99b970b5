// The engine's transcription against a bare whisper.cpp run with the same parameters and prompt on the same
// loaded context: transcribe_audio_with_confidence (locks, the blocking-pool hand-over, segment reading and
// clean-up) should cost at most 1.05x the bare whisper_full_with_state. Compare the two "x_realtime" counters.
// The model is the tiny layout with terse random weights (a full encoder pass, then " the" and end of text), so
// the run measures the real encoder cost instead of a window of decoded noise.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "util/testing/temp_dir.h"
#include "whisper_engine/tests/engine_test_support.h"
#include "whisper_engine/whisper_context.h"
#include "whisper_engine/whisper_engine.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane;
using namespace corvane::whisper_engine;

struct Fixture {
  shell::Runtime runtime{2, 2};
  util::testing::TempDir folder{"cz-whisper-bench"};
  std::shared_ptr<WhisperEngine> engine;
  std::vector<float> audio;
  std::string error;

  Fixture() {
    fs::create_symlink(testing::generated_model("tiny", true), folder.path() / "ggml-tiny.bin");
    engine = *WhisperEngine::new_with_models_dir(runtime, folder.path());
    testing::run(runtime, engine->discover_models());
    auto loaded = testing::run(runtime, engine->load_model("tiny", false));
    if (!loaded) error = loaded.error();
    audio = audio::testing::spoken_16k("Good morning everyone, let us look at the numbers for this quarter.");
    if (audio.empty()) error = "espeak-ng and sox are needed";
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report(benchmark::State& state, std::size_t samples) {
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(samples) / 16000.0,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

void BM_BareWhisperFull(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  auto context = WhisperEngineTestAccess::loaded_context(*f.engine);
  const CallLanguage plan = plan_call_language(std::string("en"), std::nullopt, std::nullopt);
  AbortRequest abort;
  const auto params = full_params_for_call(tier_config(f.engine->hardware_profile()), plan,
                                           whisper_thread_count(f.engine->hardware_profile()), true, false, &abort);
  for (auto _ : state) {
    auto run_state = WhisperState::create(*context);
    const int rc = whisper_full_with_state(context->get(), run_state->get(), params, f.audio.data(),
                                           static_cast<int>(f.audio.size()));
    benchmark::DoNotOptimize(rc);
  }
  report(state, f.audio.size());
}
BENCHMARK(BM_BareWhisperFull)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

void BM_EngineTranscribeWithConfidence(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const std::optional<std::string> english = "en";
  for (auto _ : state) {
    auto result = testing::run(f.runtime, f.engine->transcribe_audio_with_confidence(f.audio, english));
    benchmark::DoNotOptimize(result);
  }
  report(state, f.audio.size());
}
BENCHMARK(BM_EngineTranscribeWithConfidence)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

}  // namespace
