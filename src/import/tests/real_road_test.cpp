// The stages on real parts: espeak-ng speech joined by sox, the FFmpeg decoder, the 16 kHz conversion, Silero
// speech detection with the batch thresholds, coarse windows, and the local Whisper engine on a generated terse
// model (which decodes " the" for any audio).
#include <gtest/gtest.h>

#include <filesystem>

#include "audio/pipeline/offline_vad.h"
#include "import/engines.h"
#include "import/tests/import_test_support.h"
#include "import/tests/media_fixture.h"
#include "import/unit_loop.h"
#include "transcription/live/whisper_adapter.h"
#include "util/testing/temp_dir.h"
#include "util/utf8.h"
#include "whisper_engine/tests/engine_test_support.h"
#include "whisper_engine/whisper_engine.h"

namespace corvane::import {
namespace {

namespace fs = std::filesystem;
namespace tx = transcription;

class WhisperOnlySources final : public EngineSources {
 public:
  explicit WhisperOnlySources(std::shared_ptr<tx::WhisperEngineInterface> whisper) : whisper_(std::move(whisper)) {}
  bool app_state_available() override { return true; }
  util::Result<bool> speaker_diarization_gate() override { return false; }
  std::shared_ptr<tx::WhisperEngineInterface> whisper_engine() override { return whisper_; }
  std::shared_ptr<tx::ParakeetEngineInterface> parakeet_engine() override { return nullptr; }
  util::Result<std::optional<std::string>> transcript_api_key(std::string_view) override { return std::nullopt; }
  util::Result<database::TranscriptStoreFields> transcript_store_fields() override { return util::fail("unused"); }
  util::Result<std::optional<StoredTranscriptChoice>> transcript_config() override { return util::fail("unused"); }

 private:
  std::shared_ptr<tx::WhisperEngineInterface> whisper_;
};

TEST(RealRoad, ThreeSentencesBecomeThreeUnitsEachTranscribedOnTheAudiosTimeline) {
  testing::clear_batch_flags();
  audio::pipeline::clear_vad_config_path();
  util::testing::TempDir dir("cz-import-road");
  const fs::path audio_file = dir.path() / "meeting.wav";
  ASSERT_TRUE(testing::write_three_sentences(dir.path(), audio_file)) << "espeak-ng and sox make the fixture";
  fs::create_directories(dir.path() / "models" / "custom");
  fs::copy_file(whisper_engine::testing::generated_model("micro", true), dir.path() / "models" / "custom" / "micro.bin");

  shell::Runtime runtime{2, 4};
  auto engine = whisper_engine::WhisperEngine::new_with_models_dir(runtime, dir.path() / "models",
                                                                  whisper_engine::testing::low_tier_options());
  ASSERT_TRUE(engine) << engine.error();
  WhisperOnlySources sources(tx::whisper_engine_handle(*engine));

  config::BatchAudioSlot slot{std::make_shared<testing::FakeSlotEnvironment>()};
  auto guard = slot.acquire_batch_audio_job(config::BatchAudioJob::Import);
  ASSERT_TRUE(guard);
  testing::ProgressLog progress;
  BatchRun run;
  run.runtime = &runtime;
  run.slot = &slot;
  run.emit = progress.emitter();
  run.coarse_windowing = true;

  auto planned = testing::run(runtime, run_audio_stages(run, audio_file));
  ASSERT_TRUE(planned) << planned.error();
  EXPECT_EQ(planned->units.size(), 3u);
  EXPECT_GT(planned->duration_seconds, 12.0);
  EXPECT_EQ(progress.count({"vad", 30, "Found 3 speech segments"}), 1u);

  ImportEngineRequest request{std::string("localWhisper"), std::string("custom:micro.bin")};
  auto prepared = testing::run(runtime, prepare_import_engine(import_profile(), sources, request, planned->units.size()));
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_TRUE(prepared->engine);
  auto out = testing::run(runtime, transcribe_units(run, planned->units, prepared->engine));
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->segments.size(), 3u);
  double previous_end = -1.0;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(util::utf8_trim(out->segments[i].text), "the") << i;
    EXPECT_GT(out->segments[i].start_ms, previous_end) << "units in time order, apart";
    previous_end = out->segments[i].end_ms;
  }
  EXPECT_GT(out->segments[2].start_ms, 8'000.0) << "the third sentence starts after two pauses of 4 s";
  for (const auto& word : out->words) {
    const bool inside = std::any_of(out->segments.begin(), out->segments.end(), [&](const auto& s) {
      return word.start_sec * 1000.0 >= s.start_ms - 1.0 && word.end_sec * 1000.0 <= s.end_ms + 1.0;
    });
    EXPECT_TRUE(inside) << word.word << " at " << word.start_sec;
  }
}

}  // namespace
}  // namespace corvane::import
