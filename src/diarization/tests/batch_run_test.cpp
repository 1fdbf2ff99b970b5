// The meeting diarization run end to end on the fixture meeting: the real engine on the installed test models,
// or a stand-in engine where a case needs a given answer; the staged take; the empty result; the late cancel;
// an artifact that cannot be written.
#include "diarization/service/batch_run.h"

#include <gtest/gtest.h>

#include <future>

#include "database/speakers_repository.h"
#include "database/tests/db_test_support.h"
#include "diarization/artifact.h"
#include "diarization/staged_take.h"
#include "diarization/tests/run_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::diarization::service {
namespace {

namespace fs = std::filesystem;
using util::LogLevel;
using util::testing::read_file;
using util::testing::write_file;

using testing::FIXTURE_FOLDER;
// The tests look up the run's warnings under this log target, so it has to match the one the
// service logs with.
constexpr std::string_view kServiceTarget = "corvane::diarization::service";

// Installs a staged take for the test's duration.
class StagedTakeScope {
 public:
  // The replaced take is kept and put back by the destructor, also when a failed ASSERT leaves the
  // test early. Scopes have to end in reverse order of creation, or an older take would be
  // restored over a newer one.
  explicit StagedTakeScope(StagedTake take) : previous_(exchange_staged_take(std::move(take))) {}
  ~StagedTakeScope() { exchange_staged_take(std::move(previous_)); }

 private:
  StagedTake previous_;
};

// Gives a test the database plus a meeting "m1" whose folder lies under the recordings root, with
// its models and transcript rows in place. run() then does one complete diarization and returns
// its result together with the progress stages it sent.
class BatchRunTest : public database::db_testing::DatabaseFixture {
 protected:
  void SetUp() override {
    // Comes first because the steps below build on the base's dir_ and pool_.
    DatabaseFixture::SetUp();
    app_data_ = dir_ / "data";
    root_ = dir_ / "recordings";
    folder_ = root_ / FIXTURE_FOLDER;
    testing::install_fixture_models(app_data_);
    testing::write_meeting_folder(folder_, "m1");
    testing::finalize_fixture_rows(pool_, "m1", folder_, std::string(FIXTURE_FOLDER));
  }

  struct Run {
    RunResult result;
    std::vector<DiarizationStage> stages;
  };

  Run run(RunOptions options = {}, std::optional<std::uint32_t> forced = std::nullopt,
          CancelFlag cancel = make_cancel_flag()) {
    shell::Runtime runtime(2, 2);
    // The stages are read only after the run has answered, so the channel needs room for all the
    // progress of one run.
    auto [sender, receiver] = shell::make_channel<DiarizationStage>(1000);
    std::promise<RunResult> done;
    // Fills in the fixture's root only where the test gave none; the case with a foreign root
    // relies on that.
    if (!options.recordings_root) options.recordings_root = root_;
    // The task refers to this function's locals, which is why run() must not return before the
    // promise is set.
    runtime.spawn_task([&, progress = sender]() -> shell::Task<void> {
      auto task = run_batch_diarization_with_words(runtime, forced, pool_, "m1", app_data_, folder_, cancel, {},
                                                   progress, false, options);
      done.set_value(co_await std::move(task));
    });
    // get() blocks until the run has finished. Its stages were sent before that, so the loop below
    // can stop at the first empty receive.
    Run out{done.get_future().get(), {}};
    while (auto stage = receiver.try_receive()) out.stages.push_back(*stage);
    return out;
  }

  std::int64_t speakers() { return count("SELECT COUNT(*) FROM meeting_speakers WHERE meeting_id = 'm1'"); }
  std::int64_t labelled_rows() {
    return count(
        "SELECT COUNT(*) FROM transcripts WHERE meeting_id = 'm1' AND detected_meeting_speaker_id IS NOT NULL");
  }
  fs::path artifact() const { return folder_ / ARTIFACT_FILE_NAME; }

  fs::path app_data_, root_, folder_;
};

TEST_F(BatchRunTest, TheFixtureMeetingIsLabelledAndItsArtifactWritten) {
  Run r = run();
  ASSERT_TRUE(r.result) << r.result.error().chain();
  EXPECT_EQ(r.result->speaker_count, 2u);
  EXPECT_TRUE(r.result->persisted);
  EXPECT_TRUE(r.result->artifact_exists);
  EXPECT_EQ(r.result->artifact_path, artifact());
  EXPECT_GT(r.result->assigned_row_count, 0u);
  EXPECT_EQ(speakers(), 2);
  // The second row spans A's end and B's start: it is split into child rows.
  EXPECT_GE(count("SELECT COUNT(*) FROM transcripts WHERE meeting_id = 'm1' AND id LIKE '%#c0001'"), 1);
  // Compared with the current total instead of a fixed number, because splitting adds rows.
  EXPECT_EQ(labelled_rows(), count("SELECT COUNT(*) FROM transcripts WHERE meeting_id = 'm1'"));

  auto stored = parse_artifact(read_file(artifact()));
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(stored->source_audio_sha256);
  EXPECT_EQ(stored->source_audio_sha256->size(), 64u);
  EXPECT_EQ(stored->meeting_speakers.size(), 2u);

  // Only the first two and last two stages are pinned; the number of reports between them is left
  // open.
  ASSERT_GE(r.stages.size(), 4u);
  EXPECT_EQ(r.stages[0], DiarizationStage::decode());
  EXPECT_EQ(r.stages[1], DiarizationStage::segment());
  EXPECT_EQ(r.stages[r.stages.size() - 2], DiarizationStage::align());
  EXPECT_EQ(r.stages.back(), DiarizationStage::persist());
}

TEST_F(BatchRunTest, TheStagedResultIsTakenOnceAndAForcedCountRunsTheEngine) {
  int takes = 0;
  diarize_core::DiarizationResult staged = testing::fixture_turns_result();
  staged.segments.resize(1);  // one speaker only: tells the staged answer from the engine's
  staged.speaker_embeddings.erase(1);
  // The take refers to `takes` and `staged`, so the scope is declared after them and is destroyed
  // first.
  StagedTakeScope scope([&](const fs::path& folder, const CancelFlag&) -> StagedTakeResult {
    ++takes;
    EXPECT_EQ(folder, folder_);
    return std::optional(staged);
  });
  {
    util::testing::LogCapture logs;
    // A forced count of 0 is still a forced count: the optional holds a value, and that alone
    // rules out the staged result.
    Run forced = run({.engine_builder = testing::canned_engine(testing::fixture_turns_result())}, 0u);
    ASSERT_TRUE(forced.result) << forced.result.error().chain();
    EXPECT_EQ(forced.result->speaker_count, 2u) << "the engine ran";
    EXPECT_EQ(forced.stages.front(), DiarizationStage::decode());
    EXPECT_EQ(logs.count_containing("[diarization-dispatch] ignoring staged precompute for m1: a forced speaker "
                                    "count requires a fresh run"),
              1u);
  }
  {
    Run used = run();
    ASSERT_TRUE(used.result) << used.result.error().chain();
    EXPECT_EQ(used.result->speaker_count, 1u);
    // Decode and segment are absent, which shows that the audio work was skipped.
    EXPECT_EQ(used.stages, (std::vector<DiarizationStage>{DiarizationStage::align(), DiarizationStage::persist()}));
  }
  // The forced run calls the take as well and drops the answer, so a staged entry does not outlive
  // a run that could not use it.
  EXPECT_EQ(takes, 2);
}

TEST_F(BatchRunTest, AStagedErrorFallsBackToTheEngine) {
  StagedTakeScope scope([](const fs::path&, const CancelFlag&) -> StagedTakeResult {
    return util::fail("Staged diarization dropped 3 chunk(s) under backlog pressure");
  });
  util::testing::LogCapture logs;
  Run r = run({.engine_builder = testing::canned_engine(testing::fixture_turns_result())});
  ASSERT_TRUE(r.result) << r.result.error().chain();
  EXPECT_EQ(r.result->speaker_count, 2u);
  // Comparing the full list also shows that the fallback gives one warning and no more.
  EXPECT_EQ(logs.messages(LogLevel::Warn, kServiceTarget),
            std::vector<std::string>{"[diarization-dispatch] staged path errored for m1 (Staged diarization dropped "
                                     "3 chunk(s) under backlog pressure); falling back to cold-batch"});
}

TEST_F(BatchRunTest, AnEmptyResultWritesNothingAndTellsWhetherAnOlderArtifactExists) {
  diarize_core::DiarizationResult nobody;
  // A total without any segments; the 4 has to reach the outcome although no speaker was found.
  nobody.total_embeddings = 4;
  // The case without a file comes first, since the second one leaves its file in the shared
  // folder.
  for (bool old_file : {false, true}) {
    SCOPED_TRACE(old_file ? "with an older diarization.json" : "without diarization.json");
    if (old_file) write_file(artifact(), "{\"old\": true}");
    Run r = run({.engine_builder = testing::canned_engine(nobody)});
    ASSERT_TRUE(r.result) << r.result.error().chain();
    // The speaker and row counts are 0, the 4 comes from the engine, `persisted` is false, and the
    // last field follows the file on disk, not this run.
    EXPECT_EQ(*r.result, (BatchDiarizationOutcome{artifact(), 0, 0, 0, 4, false, old_file}));
    EXPECT_EQ(speakers(), 0);
    EXPECT_EQ(labelled_rows(), 0);
    if (old_file) {
      EXPECT_EQ(read_file(artifact()), "{\"old\": true}");
    } else {
      EXPECT_FALSE(fs::exists(artifact()));
    }
  }
}

TEST_F(BatchRunTest, ACancelAfterPlanningWritesNothing) {
  CancelFlag cancel = make_cancel_flag();
  Run r = run({.engine_builder = testing::canned_engine(testing::fixture_turns_result()),
               .after_planning = [cancel] { cancel->store(true); }},
              std::nullopt, cancel);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().message, "speaker diarization cancelled");
  EXPECT_FALSE(fs::exists(artifact()));
  EXPECT_EQ(speakers(), 0);
  EXPECT_EQ(labelled_rows(), 0);
}

// A run whose artifact cannot be written still stores its speakers, says so (`artifact_exists` false), and
// leaves no earlier run's artifact behind to disagree with them.
TEST_F(BatchRunTest, AnArtifactThatCannotBeWrittenStillPersistsAndTakesTheEarlierOneAway) {
  enum class Block { ArtifactIsAFolder, OutsideTheRoot, TempNameIsAFolderBesideAnEarlierArtifact };
  for (Block block : {Block::ArtifactIsAFolder, Block::OutsideTheRoot, Block::TempNameIsAFolderBesideAnEarlierArtifact}) {
    SCOPED_TRACE(static_cast<int>(block));
    // The cases share one folder, and an earlier one may have left a folder under either name;
    // both are cleared so that a case meets only its own obstacle.
    fs::remove_all(artifact());
    fs::remove_all(folder_ / ".diarization.json.tmp");
    util::testing::LogCapture logs;
    RunOptions options{.engine_builder = testing::canned_engine(testing::fixture_turns_result())};
    switch (block) {
      case Block::ArtifactIsAFolder:
        fs::create_directories(artifact());
        break;
      case Block::OutsideTheRoot:
        write_file(artifact(), "{}");
        // The meeting folder does not lie under this root, so the meeting-folder guard refuses it.
        options.recordings_root = dir_ / "elsewhere";
        fs::create_directories(*options.recordings_root);
        break;
      case Block::TempNameIsAFolderBesideAnEarlierArtifact:
        write_file(artifact(), "{}");
        // A folder occupies the temporary name, so the write fails while the earlier artifact is
        // still whole.
        fs::create_directories(folder_ / ".diarization.json.tmp");
        break;
    }
    Run r = run(options);
    ASSERT_TRUE(r.result) << r.result.error().chain();
    EXPECT_TRUE(r.result->persisted);
    EXPECT_FALSE(r.result->artifact_exists);
    // The three runs store into the same database, so a count that stays at 2 shows that a new run
    // replaces the old speakers instead of adding to them.
    EXPECT_EQ(speakers(), 2);
    const auto warnings = logs.messages(LogLevel::Warn, kServiceTarget);
    ASSERT_FALSE(warnings.empty());
    EXPECT_TRUE(warnings[0].starts_with("diarization artifact write failed for m1 (persist still proceeds): "))
        << warnings[0];
    switch (block) {
      case Block::ArtifactIsAFolder:
        EXPECT_TRUE(fs::is_directory(artifact())) << "only a file is taken away";
        // There was no earlier artifact file to report on, so the write failure is the sole
        // warning.
        EXPECT_EQ(warnings.size(), 1u);
        break;
      case Block::OutsideTheRoot:
        EXPECT_EQ(read_file(artifact()), "{}") << "nothing is removed where the guard does not let the run write";
        // warnings[0] is compared with itself, as its start was checked above. What this pins is
        // that exactly two warnings came and how the second reads.
        EXPECT_EQ(warnings, (std::vector<std::string>{warnings[0],
                                                      "the earlier diarization artifact of m1 stays and disagrees "
                                                      "with its stored speakers: the meeting folder does not pass "
                                                      "the meeting-folder guard"}));
        break;
      case Block::TempNameIsAFolderBesideAnEarlierArtifact:
        // The earlier file would describe other speakers than those now stored, so it is removed,
        // and the second warning says so.
        EXPECT_FALSE(fs::exists(artifact()));
        EXPECT_EQ(warnings, (std::vector<std::string>{warnings[0],
                                                      "removed the earlier diarization artifact of m1: it no longer "
                                                      "matches the stored speakers"}));
        break;
    }
  }
}

TEST_F(BatchRunTest, ADamagedProfileIsSkippedAndAMatchingOneBound) {
  using Repo = database::SpeakerProfilesRepository;
  // Profile 7 has three values and a dimension of 3. Profile 8 claims 5 dimensions but stores a
  // single value, which makes it the damaged one.
  exec(
      "INSERT INTO speaker_profiles (id, display_name, description, embedding, embedding_dim, occurrence_count, "
      "created_at, updated_at, archived) VALUES (7, 'Ana', '', ?, 3, 0, 'T', 'T', 0), "
      "(8, 'Broken', '', ?, 5, 0, 'T', 'T', 0)",
      {Repo::encode_embedding({0.0f, 1.0f, 0.0f}), Repo::encode_embedding({1.0f})});
  Run r = run({.engine_builder = testing::canned_engine(testing::fixture_turns_result())});
  ASSERT_TRUE(r.result) << r.result.error().chain();
  // The run has to succeed despite profile 8 and bind profile 7 to the second speaker.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meeting_speakers WHERE meeting_id = 'm1' AND bound_profile_id = 7 AND "
                  "source_cluster_key = 'Speaker 2'"),
            1);
}

}  // namespace
}  // namespace corvane::diarization::service
