/*
 * Drives a whisper engine from loading to unloading over a temporary models folder, on small
 * generated models. The tests that load a model put its file in place, build an engine with
 * make(), call discover_models and only then load by name. run() carries one engine coroutine to
 * its end on the fixture's runtime, so steps follow in order except where a test spawns two at
 * once. Outcomes are read from return values, captured log lines and the acceleration reports the
 * fixture collects. The import pause and the exit cancellation are global, so tests that raise
 * them lower them again.
 */
#include "whisper_engine/whisper_engine.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <thread>

#include "config/batch_abort_flags.h"
#include "util/exit_cancel.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"
#include "whisper_engine/tests/engine_test_support.h"

namespace corvane::whisper_engine {
namespace {

namespace fs = std::filesystem;
using testing::generated_model;
using testing::run;
using util::LogLevel;
using util::testing::LogCapture;
using util::testing::TempDir;

// The core count is a constant, not the host's, so what the engine derives from the profile does
// not change with the machine that runs the tests.
HardwareProfile profile_with(PerformanceTier tier, bool gpu, GpuType type) {
  HardwareProfile p;
  p.cpu_cores = 4;
  p.performance_tier = tier;
  p.has_gpu_acceleration = gpu;
  p.gpu_type = type;
  return p;
}

// An engine over a private models folder. Low tier by default: greedy decoding keeps the random-weight runs short.
class Engine : public ::testing::Test {
 protected:
  // copy_file creates no directories, so the custom folder has to exist before add_micro writes
  // into it.
  Engine() : tmp_("cz-whisper-engine") { fs::create_directories(tmp_.path() / "custom"); }

  // The sink captures the fixture and appends to reports_, so an engine must not report after the
  // fixture is gone; the tests hold their engines as locals, which go first. Engines made in one
  // test share the runtime, the folder and the report list.
  std::shared_ptr<WhisperEngine> make(HardwareProfile profile = profile_with(PerformanceTier::Low, false,
                                                                               GpuType::None)) {
    EngineOptions options;
    options.profile = profile;
    options.acceleration_sink = [this](const AccelerationReport& r) { reports_.push_back(r); };
    return *WhisperEngine::new_with_models_dir(runtime_, tmp_.path(), std::move(options));
  }
  // A copy of the terse micro model among the custom models: "custom:<name>".
  fs::path add_micro(const std::string& name) {
    const fs::path path = tmp_.path() / "custom" / name;
    fs::copy_file(generated_model("micro", true), path, fs::copy_options::overwrite_existing);
    return path;
  }
  // This file sits in the root of the models folder and loads as plain "tiny", without the
  // "custom:" prefix. A link is enough because no test changes its content; f32.bin, which is
  // patched, must be a real copy.
  void add_tiny() { fs::create_symlink(generated_model("tiny", true), tmp_.path() / "ggml-tiny.bin"); }
  // Blocks until the load is over. A gate of nullopt means the engine uses the one it has stored.
  util::Status load(WhisperEngine& engine, std::string name, std::optional<bool> gate) {
    return run(runtime_, engine.load_model(std::move(name), gate));
  }

  shell::Runtime runtime_{2, 2};
  TempDir tmp_;
  // One entry per load that reported; a skipped reload adds none, which is how the tests tell the
  // two apart.
  std::vector<AccelerationReport> reports_;
};

// A refused name is turned down before the current model is unloaded, unlike a file that is found
// but cannot be used, which costs the engine its previous model.
TEST_F(Engine, LoadsOnceAndKeepsTheModelOnARefusedName) {
  add_micro("micro.bin");
  auto engine = make();
  run(runtime_, engine->discover_models());
  EXPECT_FALSE(run(runtime_, engine->is_model_loaded()));
  LogCapture logs;
  ASSERT_TRUE(load(*engine, "custom:micro.bin", false));
  EXPECT_TRUE(run(runtime_, engine->is_model_loaded()));
  EXPECT_EQ(run(runtime_, engine->get_current_model()), "custom:micro.bin");
  EXPECT_EQ(engine->try_get_current_model(), "custom:micro.bin");
  EXPECT_EQ(logs.count_containing("Successfully loaded model: custom:micro.bin with CPU processing only "
                                  "(Performance Tier: Low, Beam Size: 1, Threads: 4)"),
            1u);
  ASSERT_EQ(reports_.size(), 1u);
  // A custom model is reported as "custom", without its file name; a built-in one keeps its name,
  // as "tiny" does in a later test.
  EXPECT_EQ(reports_[0].model, "custom");
  const auto props = acceleration_event_properties(reports_[0]);
  EXPECT_EQ(props.at("status"), "cpu_only");
  EXPECT_EQ(props.at("backend"), "cpu");
  EXPECT_EQ(props.at("perf_tier"), "low");

  // With the log emptied, the counts below cover the second load alone. Name and gate both match
  // the loaded context, so the engine returns success before it logs a load or sends a report.
  logs.clear();
  ASSERT_TRUE(load(*engine, "custom:micro.bin", false));
  EXPECT_EQ(logs.count_containing("Model custom:micro.bin already loaded with matching context config (dtw=false, "
                                  "flash_attn=false, gate=false), skipping reload"),
            1u);
  EXPECT_EQ(logs.count_containing("Loading model:"), 0u);
  EXPECT_EQ(reports_.size(), 1u);

  // Two refusals with different texts: "medium" is a known model with no file in this folder,
  // "nothing" is no known model. The second also asks for gate true, and the stored gate checked
  // below is still false: a refused load must not change it.
  EXPECT_EQ(load(*engine, "medium", false).error(), "Model medium is not downloaded");
  EXPECT_EQ(load(*engine, "nothing", true).error(), "Model nothing not found");
  EXPECT_EQ(run(runtime_, engine->get_current_model()), "custom:micro.bin");
  EXPECT_EQ(run(runtime_, engine->loaded_diarization_gate()), false);

  // The return value tells whether there was a model to unload: true here, false on the second
  // call, which also logs nothing.
  EXPECT_TRUE(run(runtime_, engine->unload_model()));
  EXPECT_FALSE(run(runtime_, engine->is_model_loaded()));
  EXPECT_EQ(run(runtime_, engine->get_current_model()), std::nullopt);
  EXPECT_EQ(run(runtime_, engine->loaded_diarization_gate()), false) << "the gate survives the unload";
  logs.clear();
  EXPECT_FALSE(run(runtime_, engine->unload_model()));
  EXPECT_EQ(logs.lines().size(), 0u);
}

TEST_F(Engine, RefusesF32AndReportsFailedCreation) {
  const fs::path f32 = add_micro("f32.bin");
  {
    // Opening for both reading and writing keeps the content; writing alone would empty the file.
    // The header is a 4-byte magic followed by 32-bit fields, the eleventh being the weight type,
    // at 4 + 10 * 4 = 44; zero there means F32. The block closes the stream, so the bytes are on
    // disk before the engine reads them.
    std::fstream patch(f32, std::ios::in | std::ios::out | std::ios::binary);
    patch.seekp(44);
    const char zero[4] = {0, 0, 0, 0};
    patch.write(zero, 4);
  }
  const fs::path micro = generated_model("micro", true);
  fs::copy_file(micro, tmp_.path() / "custom" / "truncated.bin");
  // Half the file still has its header, so the load gets past the weight-type check and fails
  // later, while the context is created.
  fs::resize_file(tmp_.path() / "custom" / "truncated.bin", fs::file_size(micro) / 2);
  add_micro("micro.bin");

  auto engine = make();
  run(runtime_, engine->discover_models());
  // Loaded so that the F32 refusal below has a model to lose.
  ASSERT_TRUE(load(*engine, "custom:micro.bin", std::nullopt));
  EXPECT_EQ(load(*engine, "custom:f32.bin", std::nullopt).error(),
            "Model 'custom:f32.bin' uses F32 format which is not supported by whisper.cpp. Please download the F16 "
            "(.bin) or quantized (q5_0, q5_1) version instead.");
  EXPECT_FALSE(run(runtime_, engine->is_model_loaded())) << "the previous model was unloaded first";

  LogCapture logs;
  auto failed = load(*engine, "custom:truncated.bin", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to load model custom:truncated.bin: ")) << failed.error();
  EXPECT_EQ(logs.count_containing("Whisper GPU initialization failed"), 0u) << "one CPU attempt on the Low tier";

  // A host with a GPU tries it first, warns, and retries on the CPU.
  auto gpu_engine = make(profile_with(PerformanceTier::High, true, GpuType::Cuda));
  run(runtime_, gpu_engine->discover_models());
  logs.clear();
  // The file is broken for either backend, so the CPU retry fails too and the load returns an
  // error. The test therefore needs no real GPU: the single warning shows that the GPU was tried
  // once.
  failed = load(*gpu_engine, "custom:truncated.bin", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(logs.count_containing("Whisper GPU initialization failed; retrying on CPU: "), 1u);
  EXPECT_FALSE(run(runtime_, gpu_engine->is_model_loaded()));
}

// DTW is a setting of the context, fixed when it is created, so turning it on for a model that
// supports it takes a reload. For other models the gate changes nothing in the context and is only
// stored.
TEST_F(Engine, GateDecidesDtwOnlyForModelsWithAlignmentHeads) {
  add_tiny();
  add_micro("distil-micro.bin");
  auto engine = make();
  run(runtime_, engine->discover_models());
  LogCapture logs;
  ASSERT_TRUE(load(*engine, "custom:distil-micro.bin", false));
  ASSERT_TRUE(load(*engine, "custom:distil-micro.bin", true));
  EXPECT_EQ(logs.count_containing("Loading model: custom:distil-micro.bin"), 1u) << "the gate alone never reloads";
  EXPECT_EQ(run(runtime_, engine->loaded_diarization_gate()), true);

  ASSERT_TRUE(load(*engine, "tiny", false));
  EXPECT_EQ(logs.count_containing("[DTW] Diarization gate off for 'tiny': DTW word-timestamps skipped, "
                                  "flash_attn=false (tier rule)"),
            1u);
  logs.clear();
  // Same name, other gate: for "tiny" the wanted context differs from the loaded one, so the model
  // is unloaded and loaded again.
  ASSERT_TRUE(load(*engine, "tiny", true));
  EXPECT_EQ(logs.count_containing("Unloading current model 'tiny' before loading 'tiny' (diarization gate false -> "
                                  "true)"),
            1u);
  EXPECT_EQ(logs.count_containing("[DTW] DTW word-timestamps enabled for 'tiny' (flash_attn=false, "
                                  "mode=Preset(Tiny))"),
            1u);
  // whisper.cpp logs this and turns DTW off when both are asked for, so its absence shows that the
  // two settings did not meet.
  EXPECT_EQ(logs.count_containing("dtw_token_timestamps is not supported with flash_attn"), 0u);
  // The stored gate is true by now and matches the context, so the count of loads since the log
  // was cleared stays at 1.
  ASSERT_TRUE(load(*engine, "tiny", std::nullopt)) << "no gate given: the stored one";
  EXPECT_EQ(logs.count_containing("Loading model: tiny"), 1u);
  EXPECT_EQ(reports_.back().model, "tiny");

  // DTW on an 800-sample chunk: whisper.cpp yields no segment under 100 ms, the retry without timestamps runs.
  logs.clear();
  // 800 samples at 16 kHz are 50 ms.
  std::vector<float> chunk(800, 0.0f);
  std::optional<std::string> english = "en";
  auto result = run(runtime_, engine->transcribe_audio_with_confidence(std::move(chunk), english));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(logs.count_containing("[DTW_RETRY]"), 1u);
  EXPECT_EQ(result->text, "");
  EXPECT_EQ(result->words, std::nullopt);
  EXPECT_EQ(result->confidence, 0.0f);

  // Two seconds of speech: the DTW run keeps its timings, one word for the one decoded token.
  const auto speech = audio::testing::spoken_16k("Hello everyone, the meeting starts now.");
  ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed";
  // Takes at most 32000 samples, two seconds; shorter speech is used whole, without padding.
  std::vector<float> two_seconds(speech.begin(), speech.begin() + std::min<std::size_t>(speech.size(), 32000));
  logs.clear();
  result = run(runtime_, engine->transcribe_audio_with_confidence(std::move(two_seconds), english));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(logs.count_containing("[DTW_RETRY]"), 0u);
  // The generated model does not recognise speech: it gives "the" here and once per window for
  // plain silence in the unload test. The text shows that decoding ran, not that it understood.
  EXPECT_EQ(result->text, "the");
  ASSERT_TRUE(result->words);
  ASSERT_EQ(result->words->size(), 1u);
  EXPECT_EQ(result->words->front().word, "the");
  // Only the order of the times is checked, not their values.
  EXPECT_GE(result->words->front().start_sec, 0.0);
  EXPECT_LE(result->words->front().start_sec, result->words->front().end_sec);
}

// The test holds the write lock on its own thread, so a getter that waited for it would hang here
// forever instead of failing.
TEST_F(Engine, NameIsAbsentWithoutWaitingWhileWritten) {
  auto engine = make();
  auto& lock = WhisperEngineTestAccess::current_model_lock(*engine);
  auto writer = lock.try_write();
  ASSERT_TRUE(writer);
  EXPECT_EQ(engine->try_get_current_model(), std::nullopt);
  writer->release();
  // With the lock free the name is still absent, now because no model was ever loaded: callers
  // cannot tell the two cases apart.
  EXPECT_EQ(engine->try_get_current_model(), std::nullopt);
}

TEST_F(Engine, TranscribesSpeechAndStopsOnlyTheBatchJobsOwnCalls) {
  const auto speech = audio::testing::spoken_16k("Hello everyone, the meeting starts now.");
  ASSERT_FALSE(speech.empty()) << "espeak-ng and sox are needed";
  std::vector<float> two_seconds(speech.begin(), speech.begin() + std::min<std::size_t>(speech.size(), 32000));
  add_micro("micro.bin");
  auto engine = make();
  run(runtime_, engine->discover_models());

  std::optional<std::string> english = "en";
  // Without a model the call returns an error value. The samples are passed by copy, here and
  // below, because later calls use them again.
  auto before = run(runtime_, engine->transcribe_audio_with_confidence(two_seconds, english));
  EXPECT_EQ(before.error(), NO_MODEL_LOADED);

  ASSERT_TRUE(load(*engine, "custom:micro.bin", false));
  auto result = run(runtime_, engine->transcribe_audio_with_confidence(two_seconds, english));
  ASSERT_TRUE(result) << result.error();
  EXPECT_GE(result->confidence, 0.0f);
  EXPECT_LE(result->confidence, 1.0f);
  EXPECT_TRUE(result->partial);
  EXPECT_EQ(result->text, "the");
  EXPECT_EQ(result->language, std::nullopt) << "a given language is not reported back";
  EXPECT_EQ(result->words, std::nullopt) << "no DTW context";

  // A pause stops a call only when three things hold: the flag is set, the job kind is armed, and
  // the call names that kind. The calls below first meet all three, then miss one at a time: no
  // kind given, another kind, and nothing armed.
  config::IMPORT_PAUSED.store(true);
  {
    // The arming ends with this block, so the unarmed call after it runs with the flag still set.
    config::BatchAbortArming armed(config::BatchAudioJob::Import);
    auto stopped = run(runtime_, engine->transcribe_audio_with_confidence(two_seconds, english,
                                                                          config::BatchAudioJob::Import));
    ASSERT_FALSE(stopped);
    EXPECT_NE(stopped.error().find("stopped by a pause or cancel request"), std::string::npos) << stopped.error();
    auto live = run(runtime_, engine->transcribe_audio_with_confidence(two_seconds, english));
    EXPECT_TRUE(live) << "a live call is never stopped by a batch pause";
    auto other_kind = run(runtime_, engine->transcribe_audio(two_seconds, english,
                                                             config::BatchAudioJob::Retranscription));
    EXPECT_TRUE(other_kind);
  }
  auto unarmed = run(runtime_, engine->transcribe_audio_with_confidence(two_seconds, english,
                                                                        config::BatchAudioJob::Import));
  config::IMPORT_PAUSED.store(false);
  EXPECT_TRUE(unarmed) << "the pause flag alone stops nothing";
}

// The exit's cancellation stops a live run as well as a batch one: neither may hold the quit in the pool's join.
TEST_F(Engine, TheExitStopsEveryRun) {
  add_micro("micro.bin");
  auto engine = make();
  run(runtime_, engine->discover_models());
  ASSERT_TRUE(load(*engine, "custom:micro.bin", false));
  const std::vector<float> noise(16000 * 2, 0.01f);
  std::optional<std::string> english = "en";
  // Raised before either run starts, so the outcome does not hang on timing.
  util::cancel_for_exit();
  auto live = run(runtime_, engine->transcribe_audio_with_confidence(noise, english));
  // No import is armed and no pause is set here, so only the exit can stop this call.
  auto batch = run(runtime_, engine->transcribe_audio(noise, english, config::BatchAudioJob::Import));
  // Reset ahead of the assertions: a failing ASSERT leaves the test at once, and the cancellation
  // would then stop the runs of later tests.
  util::reset_exit_cancel();
  ASSERT_FALSE(live);
  EXPECT_NE(live.error().find("stopped by a pause or cancel request"), std::string::npos) << live.error();
  EXPECT_FALSE(batch);
  // The same engine and model serve the next call once the cancellation is lifted.
  EXPECT_TRUE(run(runtime_, engine->transcribe_audio_with_confidence(noise, english)));
}

TEST_F(Engine, UnloadWaitsForARunningTranscription) {
  add_micro("micro.bin");
  auto engine = make();
  run(runtime_, engine->discover_models());
  ASSERT_TRUE(load(*engine, "custom:micro.bin", false));
  std::vector<float> long_audio(16000 * 45, 0.0f);  // two encoder windows
  std::optional<std::string> english = "en";
  // Spawned with a future instead of run(), which would block until the transcription was over and
  // leave nothing for the unload to wait for.
  auto transcription = boost::asio::co_spawn(
      runtime_.executor(), engine->transcribe_audio_with_confidence(std::move(long_audio), english),
      boost::asio::use_future);
  // Once the run holds the context's read side, the unload must wait for it.
  auto& lock = WhisperEngineTestAccess::context_lock(*engine);
  bool running = false;
  for (int i = 0; i < 5000 && !running; ++i) {
    // Getting the write side means that the run has not taken its read side yet; it is released at
    // once so as not to hold the run up. A refusal is the sign that the run is inside. After 5000
    // tries a millisecond apart the test gives up.
    if (auto writer = lock.try_write()) {
      writer->release();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      running = true;
    }
  }
  ASSERT_TRUE(running);
  auto unloaded = boost::asio::co_spawn(runtime_.executor(), engine->unload_model(), boost::asio::use_future);
  // The complete text of both windows shows that the waiting unload did not cut the run short.
  auto result = transcription.get();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "the the") << "one segment per window";
  EXPECT_TRUE(unloaded.get());
  EXPECT_FALSE(run(runtime_, engine->is_model_loaded()));
}

TEST_F(Engine, RefusesAudioThatNoModelMaySeeWithAnErrorOfItsOwn) {
  add_micro("micro.bin");
  auto engine = make();
  run(runtime_, engine->discover_models());
  ASSERT_TRUE(load(*engine, "custom:micro.bin", false));
  std::vector<float> with_nan(16000, 0.0f);
  with_nan[7] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> with_infinity(16000, 0.0f);
  with_infinity[0] = std::numeric_limits<float>::infinity();
  // Each audio is paired with the exact error; the number in it is the zero-based index of the bad
  // sample, 7 or 0 as set above.
  const std::pair<std::vector<float>, std::string> cases[] = {
      {{}, "No audio samples to transcribe"},
      {with_nan, "Audio sample 7 is not a finite number"},
      {with_infinity, "Audio sample 0 is not a finite number"},
  };
  for (const auto& [samples, error] : cases) {
    // A given language, "auto" and none must all give the same error, so the samples have to be
    // checked before anything that depends on the language.
    for (std::optional<std::string> language : {std::optional<std::string>("en"), std::optional<std::string>("auto"),
                                                std::optional<std::string>()}) {
      auto plain = run(runtime_, engine->transcribe_audio(samples, language));
      ASSERT_FALSE(plain) << error;
      EXPECT_EQ(plain.error(), error);
      auto rich = run(runtime_, engine->transcribe_audio_with_confidence(samples, language));
      ASSERT_FALSE(rich) << error;
      EXPECT_EQ(rich.error(), error);
    }
  }
  // The model is still there and works.
  ASSERT_TRUE(run(runtime_, engine->transcribe_audio(std::vector<float>(16000, 0.0f), std::string("en"))));
}

TEST_F(Engine, ShortAudioWarnsOnceUntilTheDurationIsBack) {
  add_micro("micro.bin");
  auto engine = make();
  run(runtime_, engine->discover_models());
  ASSERT_TRUE(load(*engine, "custom:micro.bin", false));
  LogCapture logs;
  std::optional<std::string> english = "en";
  // At 16 kHz these are 0.5 s, 0.5 s and 2 s: the first warns, the second is short too but stays
  // silent, and the third logs the return to normal length.
  for (const std::size_t n : {8000u, 8000u, 32000u}) {
    std::vector<float> silence(n, 0.0f);
    auto result = run(runtime_, engine->transcribe_audio(std::move(silence), english));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->confidence, 0.0f);
    EXPECT_EQ(result->words, std::nullopt);
  }
  EXPECT_EQ(logs.count_containing("Audio duration is short (0.5s < 1.0s). Consider padding the input audio with "
                                  "silence. Further short audio warnings will be suppressed."),
            1u);
  EXPECT_EQ(logs.count_containing("Audio duration normalized, resuming transcription"), 1u);

  // After a reset the warning comes again.
  run(runtime_, engine->reset_transcription_state());
  std::vector<float> short_again(8000, 0.0f);
  ASSERT_TRUE(run(runtime_, engine->transcribe_audio(std::move(short_again), english)));
  // The log was not cleared, so the 2 is one warning from the loop and one from this call.
  EXPECT_EQ(logs.count_containing("Audio duration is short (0.5s"), 2u);
}

TEST_F(Engine, AcceptedTextAndLanguageFeedTheNextPrompt) {
  auto engine = make();
  run(runtime_, engine->record_accepted_transcription(""));
  run(runtime_, engine->record_accepted_transcription("first part"));
  run(runtime_, engine->record_accepted_transcription("second part"));
  std::optional<std::string> blank = "  ";
  run(runtime_, engine->record_accepted_language(blank));
  std::optional<std::string> code = " en ";
  run(runtime_, engine->record_accepted_language(code));
  auto [text, language] = WhisperEngineTestAccess::accepted(*engine);
  // The parts are joined by one space, and the empty text recorded first leaves no leading space
  // behind.
  EXPECT_EQ(text, "first part second part");
  // The code was recorded as " en ", so it is trimmed before it is stored.
  EXPECT_EQ(language, "en");
  run(runtime_, engine->reset_transcription_state());
  // After the reset both values are absent, not empty strings.
  std::tie(text, language) = WhisperEngineTestAccess::accepted(*engine);
  EXPECT_EQ(text, std::nullopt);
  EXPECT_EQ(language, std::nullopt);
}

}  // namespace
}  // namespace corvane::whisper_engine
