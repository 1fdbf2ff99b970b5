/*
 * Checks the cold diarization path from a folder on disk to a batch result: which model files it
 * needs, which stages it reports, and where each failure stops it. The tests build a temporary
 * tree and change it step by step, so a later expectation depends on what the earlier steps left
 * behind. run_cold drives the coroutine to its end and then collects the reported stages, which
 * lets a test compare outcome and progress together. The last test leaves the engine out and
 * checks the rows that finalising the same fixture meeting writes.
 */
#include "diarization/service.h"

#include <gtest/gtest.h>

#include <future>

#include "database/tests/db_test_support.h"
#include "diarization/tests/meeting_fixture_support.h"
#include "util/testing/temp_dir.h"

namespace corvane::diarization {
namespace {

namespace fs = std::filesystem;
using util::testing::TempDir;
using util::testing::write_file;

// The order matters: the last check of ModelPaths compares entry by entry with the fields of
// DiarizeCoreModelPaths, so swapping two names here breaks it.
const std::vector<std::string_view> kModelFiles = {SEGMENTATION_MODEL_FILE, EMBEDDING_MODEL_FILE, PLDA_FILE,
                                                   XVEC_TRANSFORM_FILE,     BACKBONE_MODEL_FILE,  FC_WEIGHTS_FILE};

TEST(ModelPaths, SixFilesInOrderAndTheFirstMissingOneNamed) {
  TempDir tmp("cz-diar-paths");
  const fs::path folder = tmp.path() / "models/diarization";
  // The models folder does not exist yet, and the error is the same as for a missing file: it
  // names the first file of the list and the folder.
  auto none = resolve_model_paths(tmp.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "missing diarization model file 'segmentation-3.0-fp16.onnx' in " + folder.string());

  // Five of the six files are written, so the next error has to name the fifth entry. An
  // implementation that always reported the first name would fail here.
  for (auto name : kModelFiles) {
    if (name != BACKBONE_MODEL_FILE) write_file(folder / name, "m");
  }
  auto no_backbone = resolve_model_paths(tmp.path());
  ASSERT_FALSE(no_backbone);
  EXPECT_EQ(no_backbone.error(), "missing diarization model file 'wespeaker-backbone.onnx' in " + folder.string());

  fs::create_directories(folder / BACKBONE_MODEL_FILE);  // a folder is not a model file
  EXPECT_FALSE(resolve_model_paths(tmp.path()));
  // The folder must go first, because a file of the same name cannot be written while it is there.
  fs::remove(folder / BACKBONE_MODEL_FILE);
  write_file(folder / BACKBONE_MODEL_FILE, "m");
  auto paths = resolve_model_paths(tmp.path());
  ASSERT_TRUE(paths) << paths.error();
  EXPECT_EQ(*paths, (DiarizeCoreModelPaths{folder / kModelFiles[0], folder / kModelFiles[1], folder / kModelFiles[2],
                                           folder / kModelFiles[3], folder / kModelFiles[4], folder / kModelFiles[5]}));
}

// The outcome of one run and the stages it sent, in the order they were sent.
struct ColdRun {
  std::expected<BatchDiarizationResult, ColdPathError> result;
  std::vector<DiarizationStage> stages;
};

// Runs the coroutine to its end and blocks meanwhile. The task borrows the arguments and the
// promise by reference, so this function must not return before the future is ready.
ColdRun run_cold(const fs::path& app_data, const fs::path& folder, CancelFlag cancel = make_cancel_flag(),
                 std::optional<std::uint32_t> forced = std::nullopt) {
  shell::Runtime runtime(2, 2);
  // Nothing reads the channel during the run, so it needs room for every stage. The adapter drops
  // engine progress when the channel is full, and losing the closing 100 would fail the fixture
  // test.
  auto [sender, receiver] = shell::make_channel<DiarizationStage>(1000);
  std::promise<std::expected<BatchDiarizationResult, ColdPathError>> done;
  runtime.spawn_task([&, progress = sender]() -> shell::Task<void> {
    auto run = run_cold_batch_diarize(runtime, forced, app_data, folder, cancel, progress, false);
    done.set_value(co_await std::move(run));
  });
  // Waiting for the result comes first; the stages are drained after it. `sender` is still alive
  // here, so the loop has to end at an empty channel, not at a closed one.
  ColdRun out{done.get_future().get(), {}};
  while (auto stage = receiver.try_receive()) out.stages.push_back(*stage);
  return out;
}

// The fixture meeting through the real engine on the installed test models: the two voices come back as two
// speakers whose segments start where their turns' speech starts.
TEST(ColdPath, TheFixtureMeetingGivesItsTwoSpeakers) {
  TempDir tmp("cz-diar-cold");
  const auto& fixture = testing::meeting_fixture();
  testing::install_fixture_models(tmp.path() / "data");
  const fs::path folder = tmp.path() / "recordings/Review_2025-03-04_09-07";
  testing::write_meeting_folder(folder, "m1");

  ColdRun run = run_cold(tmp.path() / "data", folder);
  ASSERT_TRUE(run.result) << run.result.error().chain();
  // Decode, Segment and at least one engine report; the indexing below relies on it.
  ASSERT_GE(run.stages.size(), 3u);
  EXPECT_EQ(run.stages[0], DiarizationStage::decode());
  EXPECT_EQ(run.stages[1], DiarizationStage::segment());
  for (std::size_t i = 2; i < run.stages.size(); ++i) {
    ASSERT_EQ(run.stages[i].kind, DiarizationStage::Kind::Engine);
    // The comparison starts at index 3, since the stage before index 2 is Segment and not an
    // engine report. Equal percentages pass.
    if (i > 2) EXPECT_GE(run.stages[i].percent, run.stages[i - 1].percent) << "engine progress only rises";
  }
  EXPECT_EQ(run.stages.back(), DiarizationStage::engine(100));

  const BatchDiarizationResult& r = *run.result;
  ASSERT_EQ(r.planned_speakers.size(), 2u);
  for (const auto& speaker : r.planned_speakers) EXPECT_EQ(speaker.embedding.size(), 256u);
  ASSERT_EQ(fixture.turns.size(), 3u);
  std::vector<std::string> turn_speakers;
  for (const auto& turn : fixture.turns) {
    SCOPED_TRACE(turn.speaker + " at " + std::to_string(turn.start));
    const database::TranscriptSegment* first = nullptr;
    for (const auto& s : r.segments) {
      // Strict overlap: for a turn from 4 to 6 s, a segment from 3 to 4 only touches it and is
      // passed over, while one from 3.8 to 5 counts.
      if (*s.audio_end_time > turn.start && *s.audio_start_time < turn.end) {
        first = &s;
        break;
      }
    }
    ASSERT_NE(first, nullptr);
    EXPECT_NEAR(*first->audio_start_time, turn.start, 0.5);
    // Only equality between these names is checked below, so it does not matter which voice the
    // engine numbers first.
    turn_speakers.push_back(*first->speaker);
  }
  EXPECT_EQ(turn_speakers[0], turn_speakers[2]) << "A's two turns are one speaker";
  EXPECT_NE(turn_speakers[0], turn_speakers[1]);
  EXPECT_EQ(r.artifact.speaker_order.size(), 2u);
  EXPECT_EQ(r.rejected_embeddings, 0u);
  EXPECT_GT(r.total_embeddings, 0u);
}

// One folder is used throughout, and each step mends the previous failure so that the next call
// gets further: models, audio file, decoding, engine.
TEST(ColdPath, FailuresEndTheCallAtTheirStep) {
  TempDir tmp("cz-diar-cold-errors");
  const fs::path app_data = tmp.path() / "data";
  const fs::path folder = tmp.path() / "meeting";
  fs::create_directories(folder);

  // No models: nothing is sent.
  ColdRun no_models = run_cold(app_data, folder);
  ASSERT_FALSE(no_models.result);
  EXPECT_EQ(no_models.result.error().message, "missing diarization model file 'segmentation-3.0-fp16.onnx' in " +
                                                  (app_data / "models/diarization").string());
  EXPECT_TRUE(no_models.stages.empty());

  // No audio: after Decode.
  testing::install_fixture_models(app_data);
  ColdRun no_audio = run_cold(app_data, folder);
  ASSERT_FALSE(no_audio.result);
  EXPECT_EQ(no_audio.result.error().message, "no meeting audio file found in " + folder.string());
  // Decode is reported before the audio file is looked for, so a folder without audio still yields
  // one stage.
  EXPECT_EQ(no_audio.stages, std::vector<DiarizationStage>{DiarizationStage::decode()});

  // Undecodable audio.
  write_file(folder / "audio.wav", "not audio");
  ColdRun undecodable = run_cold(app_data, folder);
  ASSERT_FALSE(undecodable.result);
  // Only the start of the message is fixed here; what follows it is left open.
  EXPECT_TRUE(undecodable.result.error().message.starts_with("failed to decode " + (folder / "audio.wav").string()))
      << undecodable.result.error().message;

  // Cancelled before the engine: after Segment, the engine's cancellation under the run's text.
  fs::remove(folder / "audio.wav");
  testing::write_meeting_folder(folder, "m2");
  CancelFlag cancel = make_cancel_flag();
  // The flag is raised before the call, yet Decode and Segment are still reported: the
  // cancellation surfaces only at the engine step.
  cancel->store(true);
  ColdRun cancelled = run_cold(app_data, folder, cancel);
  ASSERT_FALSE(cancelled.result);
  EXPECT_EQ(cancelled.result.error().message, "speaker diarization failed");
  EXPECT_EQ(cancelled.result.error().cause, DiarizationError::cancelled());
  // The chain is the message and its cause joined by a colon, while `message` alone does not tell
  // a cancellation from another engine failure.
  EXPECT_EQ(cancelled.result.error().chain(), "speaker diarization failed: speaker diarization cancelled");
  EXPECT_EQ(cancelled.stages, (std::vector<DiarizationStage>{DiarizationStage::decode(), DiarizationStage::segment()}));
}

class FixtureRows : public database::db_testing::DatabaseFixture {};

// The fixture's folder finalised as a stop does: the meeting's four transcript rows with their words.
TEST_F(FixtureRows, FinalisationWritesTheMeetingsRows) {
  const fs::path folder = dir_ / "recordings/Review_2025-03-04_09-07";
  testing::write_meeting_folder(folder, "m1");
  testing::finalize_fixture_rows(pool_, "m1", folder, "Review_2025-03-04_09-07");
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'm1'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE meeting_id = 'm1'"), 4);
  // The same number as the count above, so no row was written without its words.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE meeting_id = 'm1' AND words IS NOT NULL"), 4);
}

}  // namespace
}  // namespace corvane::diarization
