// The import run on real parts (ffmpeg-made files, the decoder, the detector, a real SQLite file) where nothing
// needs a speech engine: a silent file, a video file, a file without audio, a failing insert, a cancel, and two
// imports of one title.
#include "import/import_run.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "audio/testing/crash_child.h"
#include "config/batch_abort_flags.h"
#include "database/database_manager.h"
#include "database/meetings_repository.h"
#include "import/tests/import_test_support.h"
#include "import/unfinished_imports.h"
#include "import/tests/media_fixture.h"
#include "shell/headless/headless_shell.h"
#include "transcription/live/whisper_adapter.h"
#include "util/testing/http_stub.h"
#include "util/testing/temp_dir.h"
#include "util/utf8.h"
#include "whisper_engine/tests/engine_test_support.h"
#include "whisper_engine/whisper_engine.h"

namespace corvane::import {
namespace {

namespace fs = std::filesystem;
namespace tx = transcription;

// Settings for runs without stored keys. It reports no API key and no Parakeet engine, so the
// "openai" runs in this suite succeed only where no speech unit needs an engine. import() fills in
// gate, whisper and base_url for each run.
class NoEngineSources final : public EngineSources {
 public:
  bool app_state_available() override { return true; }
  bool gate = false;
  util::Result<bool> speaker_diarization_gate() override { return gate; }
  std::shared_ptr<tx::WhisperEngineInterface> whisper;
  std::shared_ptr<tx::WhisperEngineInterface> whisper_engine() override { return whisper; }
  std::shared_ptr<tx::ParakeetEngineInterface> parakeet_engine() override { return nullptr; }
  util::Result<std::optional<std::string>> transcript_api_key(std::string_view) override { return std::nullopt; }
  // The stored base URL of "openai-compatible" (a loopback stub); none: the store is not read.
  std::optional<std::string> base_url;
  util::Result<database::TranscriptStoreFields> transcript_store_fields() override {
    if (!base_url) return util::fail("unused");
    database::TranscriptStoreFields fields;
    fields.base_url = base_url;
    return fields;
  }
  // With a base URL set, the lookup succeeds but holds no stored choice, so no model comes from
  // here.
  util::Result<std::optional<StoredTranscriptChoice>> transcript_config() override {
    if (!base_url) return util::fail("unused");
    return std::optional<StoredTranscriptChoice>();
  }
};

namespace svc = diarization::service;

// The diarization service as the speaker step sees it: a scripted artifact and cold runs, the notices recorded.
class FakeDiarization final : public DiarizationCalls {
 public:
  using ColdRun = std::function<shell::Task<svc::RunResult>(diarization::CancelFlag)>;
  // When set, the speaker step reattributes from this artifact and starts no cold run.
  std::optional<diarization::DiarizationArtifact> artifact;
  // One script for each cold run, in order, with the last one repeated: with two scripts, three
  // runs take indexes 0, 1 and 1. It must not be empty when a cold run starts, or at() throws.
  std::vector<ColdRun> cold_runs;
  // Guards the counters and the degraded list while an import runs. Tests read them without the
  // lock, which is fine once import() has returned.
  std::mutex mutex;
  int reattributions = 0;
  std::size_t cold_started = 0;
  std::vector<std::string> degraded;

  std::optional<diarization::DiarizationArtifact> try_load_locked_artifact(const fs::path&) override {
    return artifact;
  }
  shell::Task<util::Result<svc::ReattributeOutcome>> reattribute_from_locked_artifact(
      std::string, diarization::DiarizationArtifact, std::string) override {
    // Held up to the co_return with no co_await in between, so the coroutine cannot be suspended
    // while it owns the mutex.
    std::lock_guard lock(mutex);
    ++reattributions;
    co_return svc::ReattributeOutcome{0, 0, 0, true};
  }
  shell::Task<svc::RunResult> diarize_batch_meeting(std::string, fs::path, std::vector<speech::WordTiming>,
                                                    diarization::ProgressSender, diarization::CancelFlag stop,
                                                    std::string) override {
    // The script is copied out inside its own scope, so the mutex is released before the await
    // below. A coroutine may resume on another thread, and a std::mutex must be unlocked by the
    // thread that locked it.
    ColdRun script;
    {
      std::lock_guard lock(mutex);
      script = cold_runs.at(std::min(cold_started++, cold_runs.size() - 1));
    }
    // script lives in this coroutine's frame until the awaited run ends. That matters for
    // stopped_by(), whose coroutine reads its captured pointer through the function object held
    // here.
    auto run = script(std::move(stop));
    co_return co_await std::move(run);
  }
  // Only the reason is kept; the tests compare the list to see that a failed run is announced once
  // and a paused one not at all.
  void emit_diarization_degraded(std::string_view, std::string_view reason) override {
    std::lock_guard lock(mutex);
    degraded.emplace_back(reason);
  }
  void finish_attempt(util::DiarizationAnalyticsAttempt& attempt, const util::DiarizationTerminalOutcome& outcome) override {
    attempt.claim_finish(outcome);
  }
};

// Fails without looking at the cancel flag, so the speaker step sees an engine error and not a
// stop.
shell::Task<svc::RunResult> failing(diarization::CancelFlag) {
  co_return std::unexpected(svc::RunError{"engine failed", {}});
}
shell::Task<svc::RunResult> finished(diarization::CancelFlag) {
  co_return diarization::BatchDiarizationOutcome{{}, 2, 0, 0, 0, true, true};
}
// Raises a job request and fails once the pause bridge has stopped the run.
FakeDiarization::ColdRun stopped_by(std::atomic<bool>* request) {
  // Only the pointer is captured, so the flag must outlive the run. The callers pass the global
  // job flags.
  return [request](diarization::CancelFlag stop) -> shell::Task<svc::RunResult> {
    request->store(true);
    // Bounds the wait: if the stop never comes, the script still ends after 20 seconds and the
    // test fails on its checks instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop->load() && std::chrono::steady_clock::now() < deadline) {
      // An awaited sleep gives the worker thread back between looks at the flag, so other tasks on
      // the runtime can go on and raise it.
      co_await shell::sleep_for(std::chrono::milliseconds(1));
    }
    co_return std::unexpected(svc::RunError{"speaker diarization cancelled", {}});
  };
}

// Runs whole imports against a headless shell that records events, a migrated SQLite file and an
// empty recordings root. import() builds a fresh context for each call, while the database, the
// folders and the recorded events carry over from one import to the next within a test.
class ImportRunTest : public testing::BatchRunTest {
 protected:
  void SetUp() override {
    testing::BatchRunTest::SetUp();
    auto built = shell::HeadlessShell::build({});
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    auto manager = database::DatabaseManager::open((tmp_.path() / "corvane_meetings.sqlite").string(),
                                                   (tmp_.path() / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    pool_ = manager->pool();
    root_ = tmp_.path() / "recordings";
    fs::create_directories(root_);
  }

  // The arguments choose the engine. With whisper the request names the model "custom:micro.bin"
  // and no provider; with base_url it names "openai-compatible"; with neither it names "openai",
  // which has no key here and so suits only files without speech.
  util::Result<ImportResult> import(const fs::path& source, std::string title = "Talk",
                                    std::optional<std::string> base_url = std::nullopt,
                                    std::shared_ptr<tx::WhisperEngineInterface> whisper = nullptr) {
    ImportRunContext ctx;
    ctx.shell = shell_.get();
    ctx.run = run_;
    // Without coarse windows each detected segment is transcribed by itself, which is why three
    // sentences can be expected to give three rows. The change is made on the context's copy, so
    // run_ keeps its own setting.
    ctx.run.coarse_windowing = false;
    ctx.pool = pool_;
    ctx.recordings_root = root_;
    ctx.cells = &cells_;
    auto engines = std::make_shared<NoEngineSources>();
    // One switch for the speaker step: a test that sets diarization_ opens the gate and supplies
    // the service, and one that leaves it null closes the gate.
    engines->gate = diarization_ != nullptr;
    engines->base_url = base_url;
    engines->whisper = whisper;
    ctx.engines = engines;
    ctx.diarization = diarization_;
    // Blocks until the import has ended, so anything that must act during the run, such as a stub
    // handler or a parked helper, has to be in place before the call.
    return testing::run(runtime_, run_import(ctx, std::string("job-1"), "scope-1",
                                             whisper ? ImportRequest{source.string(), title, std::nullopt,
                                                                     std::string("custom:micro.bin"), std::nullopt}
                                                     : ImportRequest{source.string(), title, std::nullopt, std::nullopt,
                                                                     std::string(base_url ? "openai-compatible"
                                                                                          : "openai")},
                                             util::DiarizationAttemptKind::Initial));
  }
  // Takes a whole statement whose first column is an integer. The error text is evaluated only
  // when the check fails, so error() is not called on a good result. The -1 matches no expected
  // count.
  std::int64_t count(std::string_view sql) {
    auto conn = pool_.acquire();
    auto rows = conn->get().query<std::int64_t>(sql, {}, [](database::Statement& s) { return s.get_int64(0); });
    EXPECT_TRUE(rows) << rows.error().text();
    return rows ? rows->front() : -1;
  }
  // Directory order is unspecified, so tests take element 0 only after checking that there is
  // exactly one folder.
  std::vector<fs::path> folders() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(root_)) out.push_back(entry.path());
    return out;
  }
  // Turns each import-progress event into "stage percent", for example "copying 5", in the order
  // of sending. After two imports in one test the list holds the events of both.
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& e : shell_->events_named("import-progress")) {
      out.push_back(e.payload["stage"].get<std::string>() + " " + std::to_string(e.payload["progress_percentage"].get<int>()));
    }
    return out;
  }

  // Makes two seconds of silence on the first call and reuses the file afterwards, so a test with
  // two imports runs ffmpeg for it once.
  fs::path quiet_file() {
    const auto source = tmp_.path() / "quiet.wav";
    if (!fs::exists(source)) testing::write_file(source, {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "2"});
    return source;
  }

  std::shared_ptr<FakeDiarization> diarization_;
  // Declared before shell_ and pool_, so the folder is removed after both have been destroyed.
  util::testing::TempDir tmp_{"cz-import-run"};
  std::unique_ptr<shell::HeadlessShell> shell_;
  database::Pool pool_;
  fs::path root_;
  audio::session::Cells cells_;
};

// Silence is not an error: the meeting, its folder and its artifact files are made, no transcript
// row is written, and a warning event tells the user why.
TEST_F(ImportRunTest, ASilentFileBecomesAMeetingWithoutRowsAndAWarning) {
  const auto source = tmp_.path() / "quiet.wav";
  testing::write_file(source, {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "5"});
  auto result = import(source);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->segments_count, 0u);
  EXPECT_NEAR(result->duration_seconds, 5.0, 0.05);

  auto warnings = shell_->events_named("import-warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].payload["warning"], NO_SPEECH_WARNING);
  EXPECT_EQ(warnings[0].payload["details"], NO_SPEECH_DETAILS);
  const auto progress = stages();
  // The three fixed stages at the start plus at least the last one. It also protects begin() + 3
  // in the next check from running past the end.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(progress.begin(), progress.begin() + 3),
            (std::vector<std::string>{"copying 5", "copying 10", "decoding 15"}));
  EXPECT_EQ(progress.back(), "complete 100");
  // Each import-progress event must have a job-progress event beside it; only the counts are
  // compared here.
  EXPECT_EQ(shell_->events_named("job-progress").size(), progress.size());

  ASSERT_EQ(folders().size(), 1u);
  const fs::path folder = folders()[0];
  EXPECT_TRUE(fs::exists(folder / "audio.wav"));
  EXPECT_TRUE(fs::exists(folder / "metadata.json"));
  EXPECT_TRUE(fs::exists(folder / "transcripts.json"));
  // The mask drops the set-id and sticky bits. What is left must be 0600, whatever permissions the
  // source file had.
  EXPECT_EQ(fs::status(folder / "audio.wav").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts"), 0);
  auto conn = pool_.acquire();
  const std::vector<database::Value> id{result->meeting_id};
  auto stored = conn->get().query<std::string>("SELECT folder_path FROM meetings WHERE id = ?", id,
                                               [](database::Statement& s) { return s.get_text(0); });
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_EQ(stored->front(), folder.filename().string()) << "stored relative to the recordings root";
}

TEST_F(ImportRunTest, ThreeSpokenSentencesOnTheRemoteProviderBecomeThreeRowsWithTheirBands) {
  const auto source = tmp_.path() / "talk.wav";
  ASSERT_TRUE(testing::write_three_sentences(tmp_.path(), source)) << "espeak-ng and sox make the fixture";
  std::atomic<int> calls{0};
  util::testing::HttpStub stub([&](const util::testing::StubRequest&) {
    // Numbering the answers ties each row to its request: the rows sorted by start time must read
    // part 1, part 2, part 3.
    const int n = ++calls;
    return util::testing::StubReply{
        200, fmt::format(R"({{"text":"part {}","words":[{{"word":"part","start":0.1,"end":0.4}}]}})", n)};
  });
  auto result = import(source, "Talk", stub.base_url());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->segments_count, 3u);

  auto progress = stages();
  // The search and the offset from begin() below need these entries to exist.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(progress.begin(), progress.begin() + 3),
            (std::vector<std::string>{"copying 5", "copying 10", "decoding 15"}));
  // How many decoding events there are is not fixed, so everything between the three known stages
  // and the first "resampling 20" is checked by range instead of against a list.
  auto at = std::find(progress.begin(), progress.end(), "resampling 20");
  ASSERT_NE(at, progress.end());
  for (auto it = progress.begin() + 3; it != at; ++it) {
    EXPECT_TRUE(it->starts_with("decoding ")) << *it;
    // "decoding " has nine characters, so "decoding 17" leaves "17" to be parsed.
    const int percent = std::stoi(it->substr(9));
    EXPECT_TRUE(percent >= 15 && percent <= 20) << *it;
  }
  while (at != progress.end() && at->starts_with("resampling")) ++at;
  // From here on the sequence is exact. The transcribing values fit a band from 30 to 80 shared by
  // three units and cut to whole percent: 30 + 50/3 gives 46, 30 + 100/3 gives 63, and saving
  // starts at 80.
  EXPECT_EQ(std::vector<std::string>(at, progress.end()),
            (std::vector<std::string>{"vad 25", "transcribing 30", "vad 30", "transcribing 30", "transcribing 30",
                                      "transcribing 46", "transcribing 46", "transcribing 63", "transcribing 63",
                                      "saving 80", "saving 80", "complete 100"}));
  // The message must come exactly once, although the stage list above has two vad entries.
  auto found = shell_->events_named("import-progress");
  EXPECT_EQ(std::count_if(found.begin(), found.end(),
                          [](const auto& e) { return e.payload["message"] == "Found 3 speech segments"; }),
            1);

  auto conn = pool_.acquire();
  auto rows = conn->get().query<std::pair<std::string, std::string>>(
      "SELECT transcript, words FROM transcripts ORDER BY audio_start_time", {},
      [](database::Statement& st) -> database::DbResult<std::pair<std::string, std::string>> {
        // Each column read can fail by itself, so the mapper returns the first error and the query
        // reports it instead of giving a half-filled row.
        auto text = st.get_text(0);
        if (!text) return std::unexpected(text.error());
        auto words = st.get_text(1);
        if (!words) return std::unexpected(words.error());
        return std::pair{std::move(*text), std::move(*words)};
      });
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*rows)[i].first, fmt::format("part {}", i + 1));
    // The search text has no blank after the colon, so the words have to be stored as compact
    // JSON.
    EXPECT_NE((*rows)[i].second.find("\"word\":\"part\""), std::string::npos) << (*rows)[i].second;
  }
  ASSERT_EQ(folders().size(), 1u);
  for (const char* name : {"audio.wav", "metadata.json", "transcripts.json", "transcripts.txt"}) {
    EXPECT_TRUE(fs::exists(folders()[0] / name)) << name;
  }
}

TEST_F(ImportRunTest, WithoutAProviderTheTerseMicroWhisperModelWritesItsWord) {
  const auto source = tmp_.path() / "talk.wav";
  ASSERT_TRUE(testing::write_three_sentences(tmp_.path(), source)) << "espeak-ng and sox make the fixture";
  // The model folder is the test's own: "custom:micro.bin" in the request stands for
  // custom/micro.bin below the models directory, so the copy needs exactly that place and name.
  fs::create_directories(tmp_.path() / "models" / "custom");
  fs::copy_file(whisper_engine::testing::generated_model("micro", true),
                tmp_.path() / "models" / "custom" / "micro.bin");
  auto engine = whisper_engine::WhisperEngine::new_with_models_dir(runtime_, tmp_.path() / "models",
                                                                  whisper_engine::testing::low_tier_options());
  ASSERT_TRUE(engine) << engine.error();
  // No base URL and no provider in the request, so the run has to fall back to local Whisper with
  // the engine handed in here.
  auto result = import(source, "Talk", std::nullopt, tx::whisper_engine_handle(*engine));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->segments_count, 3u);
  auto conn = pool_.acquire();
  auto rows = conn->get().query<std::string>("SELECT transcript FROM transcripts", {},
                                             [](database::Statement& st) { return st.get_text(0); });
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 3u);
  // Trimmed, so blanks around the word do not matter. The query needs no order because the same
  // text is expected in each row.
  for (const auto& text : *rows) EXPECT_EQ(util::utf8_trim(text), "the");
}

TEST_F(ImportRunTest, ACancelWhileTheRemoteCallWaitsLeavesNoMeeting) {
  const auto source = tmp_.path() / "talk.wav";
  ASSERT_TRUE(testing::write_three_sentences(tmp_.path(), source)) << "espeak-ng and sox make the fixture";
  util::testing::HttpStub stub([](const util::testing::StubRequest&) {
    // Raised inside the handler, so the cancel arrives when the request has reached the server and
    // its answer is still 20 seconds away.
    config::IMPORT_CANCELLED = true;
    return util::testing::StubReply{200, R"({"text":"late"})", "application/json", std::chrono::seconds(20)};
  });
  // Must be set before import(), which copies run_ into its context.
  run_.remote_watch = std::chrono::milliseconds(5);
  // Started after the fixture is made, so the speech synthesis does not count towards the limit.
  const auto started = std::chrono::steady_clock::now();
  auto cancelled = import(source, "Talk", stub.base_url());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Import cancelled");
  // 15 seconds is below the 20 second delay of the reply, so passing means the import ended
  // without waiting for the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "the waiting request was dropped";
  EXPECT_TRUE(folders().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);
}

TEST_F(ImportRunTest, AVideoCopyLosesItsPictureAndAFileWithoutSoundLeavesNothing) {
  const auto video = tmp_.path() / "clip.mp4";
  // A test picture plus a silent sound track: the import succeeds without a speech engine, and the
  // stored copy can be checked for having lost its video stream.
  testing::write_file(video,
                      {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=2", "-f", "lavfi", "-i",
                       "anullsrc=r=16000:cl=mono", "-t", "2"},
                      {"-c:v", "mpeg4", "-c:a", "aac"});
  auto imported = import(video);
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_EQ(folders().size(), 1u);
  // The copy keeps its mp4 extension; the list of stream kinds shows that sound is its one
  // remaining stream.
  EXPECT_EQ(testing::stream_kinds(folders()[0] / "audio.mp4"), std::vector<std::string>{"audio"});

  const auto mute = tmp_.path() / "mute.mp4";
  // A picture with no sound track at all, unlike the silent track above, which still counts as
  // audio.
  testing::write_file(mute, {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1"}, {"-c:v", "mpeg4"});
  auto refused = import(mute, "Mute");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "No audio track found in file");
  EXPECT_EQ(folders().size(), 1u) << "the new folder is removed again";
  // The one meeting is the clip imported before; the refused file added no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 1);
}

TEST_F(ImportRunTest, AFailedInsertOrACancelLeavesNoRowAndNoFolderAndOneTitleGetsTwoFolders) {
  const auto source = tmp_.path() / "quiet.wav";
  testing::write_file(source, {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "2"});

  // Makes the insert fail after the audio has been copied to a new folder, so the run must remove
  // that folder on its way out.
  ASSERT_TRUE(pool_.execute("CREATE TRIGGER refuse BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'no'); END"));
  auto failed = import(source);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to create meeting: ")) << failed.error();
  EXPECT_TRUE(folders().empty());
  // The trigger would refuse the later imports too, so it has to go before them.
  ASSERT_TRUE(pool_.execute("DROP TRIGGER refuse"));

  // Raised before the run starts, so the import must honour a flag that is already set and not
  // clear it at its start. It is lowered again right after, or the two imports below would be
  // cancelled.
  config::IMPORT_CANCELLED = true;
  auto cancelled = import(source);
  config::IMPORT_CANCELLED = false;
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Import cancelled");
  EXPECT_TRUE(folders().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);

  ASSERT_TRUE(import(source));
  // The same file and title again, at nearly the same time. The second import must find a free
  // folder name and neither fail nor share the first folder, and the stored paths must differ as
  // well.
  ASSERT_TRUE(import(source));
  EXPECT_EQ(folders().size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(DISTINCT folder_path) FROM meetings"), 2);
}

TEST_F(ImportRunTest, ALockedArtifactIsReattributedAndAFailedColdRunOnlyDegrades) {
  diarization_ = std::make_shared<FakeDiarization>();
  // An empty artifact is enough to take the reattribution path. No cold run is scripted, so one
  // that started would throw instead of passing unnoticed.
  diarization_->artifact = diarization::DiarizationArtifact{};
  ASSERT_TRUE(import(quiet_file()));
  EXPECT_EQ(diarization_->reattributions, 1);
  EXPECT_EQ(diarization_->cold_started, 0u) << "no engine run";

  // A new fake starts with zero counters and no artifact, which sends the second import into a
  // cold run.
  diarization_ = std::make_shared<FakeDiarization>();
  diarization_->cold_runs = {failing};
  auto degraded = import(quiet_file());
  ASSERT_TRUE(degraded) << degraded.error();
  EXPECT_EQ(diarization_->degraded, std::vector<std::string>{"diarization_failed"});
  // The first import's meeting and this one. A failed speaker step costs the speakers but not the
  // meeting, and the run still ends at 100 percent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 2);
  EXPECT_EQ(stages().back(), "complete 100");
}

TEST_F(ImportRunTest, ACancelDuringColdDiarizationTakesTheMeetingBackOutAndAPauseRunsItAgain) {
  diarization_ = std::make_shared<FakeDiarization>();
  // The script itself raises the cancel, so it comes while the cold run is in progress. The
  // meeting has been committed by then and has to be deleted again, together with its folder.
  diarization_->cold_runs = {stopped_by(&config::IMPORT_CANCELLED)};
  auto cancelled = import(quiet_file());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Import cancelled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 0);
  EXPECT_TRUE(folders().empty());
  // Lowered by hand, or the second import would be cancelled as well.
  config::IMPORT_CANCELLED = false;

  diarization_ = std::make_shared<FakeDiarization>();
  // The first cold run asks for a pause and ends when it is stopped; the next one finishes. Its
  // error must be taken as the pause and not as an engine failure, hence the empty degraded list
  // below.
  diarization_->cold_runs = {stopped_by(&config::IMPORT_PAUSED), finished};
  // Has to exist before import(), which blocks this thread: a paused run would otherwise have
  // nobody to resume it.
  testing::ParkedHelper resume(import_profile(), testing::ParkedHelper::End::Resume);
  auto resumed = import(quiet_file());
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(diarization_->cold_started, 2u) << "the whole cold step runs again after the pause";
  EXPECT_TRUE(diarization_->degraded.empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 1);
}

// An import killed while its transcription waits, after another import has finished: the child below runs both
// in a folder the parent names and is killed with the second one in flight; what the next launch's clean-up
// finds there is the parent's to check.
class KilledImportTest : public ImportRunTest {
 protected:
  void SetUp() override {
    ImportRunTest::SetUp();
    // Set only in the child. The parent sets the variable in its test body, after its own SetUp
    // has run, so there it is null and the ordinary fixture stays in use.
    const char* dir = std::getenv("CZ_KILLED_IMPORT_DIR");
    if (dir == nullptr) return;
    // Replaces the shell, the pool and the root before the child's own temporary folder is
    // deleted. From then on the child must not use tmp_ or quiet_file().
    use(dir);
    // Killed, the child never removes its own folder: everything it makes goes into the parent's.
    fs::remove_all(tmp_.path());
  }
  // The shell (its store files in <dir>/app), database and recordings root of `dir`.
  void use(const fs::path& dir) {
    // The path is captured by value because the hooks move into the shell and are used after this
    // function has returned.
    shell::ShellHooks hooks;
    hooks.app_data_dir = [app = dir / "app"] { return util::Result<fs::path>(app); };
    fs::create_directories(dir / "app");
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    // Called on a folder that was used before, this acts as the next launch: a new shell and a new
    // pool open the store files and the database left there.
    shell_ = std::move(*built);
    auto manager = database::DatabaseManager::open((dir / "corvane_meetings.sqlite").string(),
                                                   (dir / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    pool_ = manager->pool();
    root_ = dir / "recordings";
    fs::create_directories(root_);
  }
};

TEST_F(KilledImportTest, ChildFinishesOneImportAndIsKilledInTheNext) {
  // Without the variable this test would wait for a kill that does not come and then fail, so an
  // ordinary run of the suite skips it.
  if (std::getenv("CZ_KILLED_IMPORT_DIR") == nullptr) GTEST_SKIP() << "only run by the killed-import test";
  // Placed beside the recordings root and not in it, so folders() counts imports and nothing else.
  const fs::path sources = root_.parent_path() / "sources";
  fs::create_directories(sources);
  const auto quiet = sources / "quiet.wav";
  testing::write_file(quiet, {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono", "-t", "2"});
  // A complete import goes first, so the clean-up has something it must leave alone.
  auto finished = import(quiet, "Finished");
  ASSERT_TRUE(finished) << finished.error();
  const auto source = sources / "talk.wav";
  ASSERT_TRUE(testing::write_three_sentences(sources, source)) << "espeak-ng and sox make the fixture";
  util::testing::HttpStub stub([](const util::testing::StubRequest&) {
    audio::testing::report("1\n");  // the audio is in its folder and the run waits for the provider
    // The long delay keeps the second import in flight until the parent has read the report and
    // killed this process.
    return util::testing::StubReply{200, R"({"text":"late"})", "application/json", std::chrono::seconds(60)};
  });
  (void)import(source, "Killed", stub.base_url());
  // Reached only when the import returns before the kill, so the child counts that as a failure.
  ADD_FAILURE() << "not killed";
}

TEST_F(KilledImportTest, TheNextLaunchRemovesTheKilledImportsFolderOnlyAndSaysSoOnce) {
  // Lies inside the parent's own temporary folder and is removed with it, although the killed
  // child cleans up nothing.
  const fs::path dir = tmp_.path() / "killed";
  ::setenv("CZ_KILLED_IMPORT_DIR", dir.c_str(), 1);
  // Starts this same test program again with a filter for the child test. The variable has to be
  // set before the spawn to be inherited, and it is cleared straight afterwards so that no later
  // test in this process sees it.
  auto child = util::ChildGuard::spawn(
      {"/proc/self/exe", "--gtest_filter=KilledImportTest.ChildFinishesOneImportAndIsKilledInTheNext"},
      {.pipe_stdout = true, .inherit_stderr = false});
  ::unsetenv("CZ_KILLED_IMPORT_DIR");
  ASSERT_TRUE(child) << child.error();
  // Waits up to 90 seconds for the child's report, which comes when the second import's request
  // has arrived at the stub.
  const std::string out = audio::testing::read_reports(*child, std::chrono::steady_clock::now() + std::chrono::seconds(90),
                                                       audio::testing::has_report);
  // Killed before the report is checked, so a failing check does not leave the child running.
  child->kill();
  ASSERT_EQ(audio::testing::last_report(out), 1u) << out;

  // Only after the kill, so the child is no longer working on the database and store files that
  // are opened here.
  use(dir);
  // Two folders but one meeting: the killed import had copied its audio and was still
  // transcribing, so its row had not been saved.
  ASSERT_EQ(folders().size(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 1);
  auto row = database::MeetingsRepository::get_meetings(pool_);
  ASSERT_TRUE(row && row->size() == 1);
  const fs::path finished = root_ / *row->front().folder_path;
  // Read before the clean-up, so the finished import's audio can be compared byte for byte
  // afterwards.
  const std::string finished_audio = util::testing::read_file(finished / "audio.wav");

  // Returns the source file names of the removed imports. "quiet.wav" must not be among them,
  // since its import had finished.
  EXPECT_EQ(remove_unfinished_imports(shell_->stores(), pool_, root_), std::vector<std::string>{"talk.wav"});
  EXPECT_EQ(folders(), std::vector<fs::path>{finished});
  EXPECT_EQ(util::testing::read_file(finished / "audio.wav"), finished_audio);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 1);
  // Told once: the next launch finds nothing left to say.
  EXPECT_TRUE(remove_unfinished_imports(shell_->stores(), pool_, root_).empty());
  // The stored list must be empty too, so the silence of the second call does not merely come from
  // the folder being gone.
  EXPECT_TRUE(load_unfinished_imports(shell_->stores()).empty());
}

}  // namespace
}  // namespace corvane::import
