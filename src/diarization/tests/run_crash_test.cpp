// A diarization run killed at any instant leaves the meeting in one whole state: a child process re-runs
// run_diarization over the fixture meeting with two engine answers in turn and is SIGKILLed at random moments;
// the rows and speakers are those of one answer, diarization.json holds one answer (not always the same one: the file
// is written before the database), the database is intact.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>

#include "audio/testing/crash_child.h"
#include "diarization/artifact.h"
#include "diarization/commands.h"
#include "diarization/tests/review_test_support.h"
#include "diarization/tests/run_test_support.h"
#include "util/process.h"

namespace corvane::diarization {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::FIXTURE_FOLDER;
constexpr const char* kDirVariable = "CZ_RUN_CRASH_DIR";
constexpr const char* kTurnsVariable = "CZ_RUN_CRASH_TURNS";

// The engine's answer k: the turns' segments, speaker indices swapped in answer 1. `turns` is "index:start:end;…".
diarize_core::DiarizationResult answer(int k, const std::string& turns) {
  diarize_core::DiarizationResult r;
  std::stringstream in(turns);
  std::string item;
  while (std::getline(in, item, ';')) {
    std::size_t index = 0;
    double start = 0, end = 0;
    if (std::sscanf(item.c_str(), "%zu:%lf:%lf", &index, &start, &end) != 3) continue;
    if (k == 1) index = 1 - index;
    diarize_core::DiarizedSegment s;
    s.speaker = diarize_core::speaker_name(index);
    s.start = start;
    s.end = end;
    s.speaker_index = index;
    r.segments.push_back(s);
  }
  r.speaker_embeddings = {{0, {1.0f, 0.0f}}, {1, {0.0f, 1.0f}}};
  r.speaker_count = 2;
  r.total_embeddings = 2;
  return r;
}

std::string fixture_turns() {
  std::string out;
  for (const auto& t : testing::meeting_fixture().turns) {
    out += fmt::format("{}:{}:{};", t.speaker == "A" ? 0 : 1, t.start, t.end);
  }
  return out;
}

// Run by the crash test: diarizes the meeting for ever, the two answers in turn, reporting each finished run.
TEST(RunCrashChild, AlternatesTwoAnswers) {
  const char* dir = std::getenv(kDirVariable);
  const char* turns = std::getenv(kTurnsVariable);
  if (dir == nullptr || turns == nullptr) GTEST_SKIP() << "only run by the crash test";
  auto built_answers = std::make_shared<std::vector<diarize_core::DiarizationResult>>(
      std::vector{answer(0, turns), answer(1, turns)});
  auto runs = std::make_shared<std::atomic<int>>(0);
  DiarizationCommandDeps deps;
  deps.engine_builder = [built_answers, runs](const DiarizeCoreModelPaths& p, diarize_core::SegmentorConfig c) {
    return testing::canned_engine((*built_answers)[runs->fetch_add(1) % 2])(p, c);
  };
  auto table = std::make_shared<shell::CommandTable>();
  for (auto& entry : diarization_commands(std::move(deps))) ASSERT_TRUE(table->add(std::move(entry)));
  shell::ShellHooks hooks;
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  ASSERT_NE(config_home, nullptr);
  const fs::path app_data = fs::path(config_home) / "com.corvane.zyle";
  hooks.app_data_dir = [app_data] { return util::Result<fs::path>(app_data); };
  hooks.invoke_handler = shell::Dispatcher(table).handler();
  auto shell = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(shell) << shell.error();
  auto manager = database::DatabaseManager::open((fs::path(dir) / "corvane_meetings.sqlite").string(),
                                                 (fs::path(dir) / "corvane_meetings.db").string());
  ASSERT_TRUE(manager) << manager.error().text();
  (*shell)->state().manage(std::make_shared<database::AppState>(database::AppState{std::move(*manager)}));
  for (std::uint64_t n = 1;; ++n) {
    auto ran = (*shell)->invoke("run_diarization", {{"meetingId", "m1"}, {"recordingStartDiarization", true}});
    ASSERT_TRUE(ran) << util::to_compact(ran.error());
    audio::testing::report(std::to_string(n) + "\n");
  }
}

class RunCrash : public testing::SpeakerReviewTest {
 protected:
  std::vector<shell::CommandEntry> extra_commands() override {
    DiarizationCommandDeps deps;
    deps.engine_builder = [this](const DiarizeCoreModelPaths& p, diarize_core::SegmentorConfig c) {
      return testing::canned_engine(answer(next_, fixture_turns()))(p, c);
    };
    return diarization_commands(std::move(deps));
  }

  // Each row with its detected speaker's key, then the speaker count; then, after a blank line, the artifact
  // without its time of writing.
  std::string state() {
    std::string out;
    auto rows = database::repo_sql::with_connection(pool(), [&](database::Connection& c) {
      return database::repo_sql::query<std::string>(
          c,
          "SELECT t.id || '|' || IFNULL(s.source_cluster_key, '-') AS v FROM transcripts t LEFT JOIN "
          "meeting_speakers s ON s.id = t.detected_meeting_speaker_id WHERE t.meeting_id = 'm1' ORDER BY t.id",
          {}, [](const database::repo_sql::Stmt& s) { return s.text("v"); });
    });
    if (!rows) return "error: " + rows.error();
    for (const auto& r : *rows) out += r + "\n";
    out += "speakers " +
           scalar("SELECT CAST(COUNT(*) AS TEXT) AS v FROM meeting_speakers WHERE meeting_id = 'm1'") + "\n";
    auto artifact = parse_artifact(util::testing::read_file(root_ / FIXTURE_FOLDER / ARTIFACT_FILE_NAME));
    if (!artifact) return out + "\nartifact unreadable";
    artifact->created_at.clear();
    return out + "\n" + util::to_compact(to_json(*artifact));
  }

  static std::pair<std::string, std::string> halves(const std::string& state) {
    const auto gap = state.find("\n\n");
    return {state.substr(0, gap), gap == std::string::npos ? "" : state.substr(gap + 2)};
  }

  int next_ = 0;
};

TEST_F(RunCrash, AKilledRunLeavesOneWholeState) {
  testing::install_fixture_models(tmp_.app_data());
  testing::write_meeting_folder(root_ / FIXTURE_FOLDER, "m1");
  testing::finalize_fixture_rows(pool(), "m1", root_ / FIXTURE_FOLDER, std::string(FIXTURE_FOLDER));
  std::string states[2];
  for (int pass = 0; pass < 3; ++pass) {
    for (int k = 0; k < 2; ++k) {
      next_ = k;
      auto answered = call("run_diarization", {{"meetingId", "m1"}});
      ASSERT_TRUE(answered.starts_with(R"({"status":"success")")) << answered;
      if (pass == 0) continue;  // the first pass splits the spanning row
      if (pass == 1) states[k] = state();
      EXPECT_EQ(state(), states[k]) << "answer " << k << " leaves one state";
    }
  }
  ASSERT_NE(states[0], states[1]);

  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto child = util::ChildGuard::spawn({"/proc/self/exe", "--gtest_filter=RunCrashChild.AlternatesTwoAnswers"},
                                         {.pipe_stdout = true,
                                          .inherit_stderr = false,
                                          .environment = {{kDirVariable, tmp_.path().string()},
                                                          {kTurnsVariable, fixture_turns()}}});
    ASSERT_TRUE(child) << child.error();
    const std::string first =
        audio::testing::read_reports(*child, std::chrono::steady_clock::now() + 60s, audio::testing::has_report);
    ASSERT_TRUE(audio::testing::has_report(first)) << "the child finished no run";
    audio::testing::read_reports(*child, std::chrono::steady_clock::now() + std::chrono::milliseconds(random() % 300),
                                 [](const std::string&) { return false; });
    child->kill();
    EXPECT_EQ(scalar("SELECT integrity_check AS v FROM pragma_integrity_check"), "ok");
    // The artifact is written before the database (a kill between them pairs the new file with the old rows), so
    // each is checked on its own.
    const auto [rows, artifact] = halves(state());
    EXPECT_TRUE(rows == halves(states[0]).first || rows == halves(states[1]).first) << rows;
    EXPECT_TRUE(artifact == halves(states[0]).second || artifact == halves(states[1]).second) << artifact;
  }
}

}  // namespace
}  // namespace corvane::diarization
