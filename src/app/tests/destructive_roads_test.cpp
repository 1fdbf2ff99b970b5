// What the user deleted stays deleted and what a killed process left is cleaned up, through the commands the page
// sends and the launch that follows a kill: a delete racing a move, a purge followed by a transcript save, and a
// launch after a move killed mid-way and an import cut off before its rows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app/command_table.h"
#include "app/launch_notices.h"
#include "app/run_events.h"
#include "app/setup_sequence.h"
#include "app/tests/lifecycle_test_support.h"
#include "audio/testing/crash_child.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "database/database_manager.h"
#include "database/meetings_repository.h"
#include "import/unfinished_imports.h"
#include "notifications/manager.h"
#include "notifications/testing/recording_toast_module.h"
#include "recordings/transfer_commands.h"
#include "recordings/transfer_names.h"
#include "shell/headless/headless_shell.h"
#include "shell/state.h"
#include "util/json.h"
#include "util/process.h"
#include "util/testing/answer_schema.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using util::testing::read_file;
using util::testing::write_file;

constexpr std::string_view kStandup = "Standup_2025-01-02_03-04";

using lifecycle_testing::open_app_database;

// The whole command table over a real database in the app-data folder, without the start-up sequence.
class CommandRoadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = build_command_table();
    ASSERT_TRUE(table) << table.error();
    shell::ShellHooks hooks;
    hooks.app_data_dir = [this]() -> util::Result<fs::path> { return folders_.app_data(); };
    hooks.invoke_handler = shell::Dispatcher(*table).handler();
    fs::create_directories(folders_.app_data());
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    auto db = open_app_database(folders_.app_data());
    ASSERT_TRUE(db) << db.error();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*db)});
    shell_->state().manage(state_);
    root_ = folders_.root() / "rec" / "corvane-recordings";
    fs::create_directories(root_);
    ASSERT_TRUE(config::set_recordings_root(shell_->stores(), root_));
  }
  void TearDown() override {
    recordings::set_transfer_command_probes({});
    shell_.reset();
    state_->database_manager.pool().close();
  }

  const database::Pool& pool() const { return state_->database_manager.pool(); }
  std::string call(const std::string& command, util::OrderedJson args) {
    auto answer = shell_->invoke_written(command, std::move(args));
    return answer ? *answer : "error: " + util::to_compact(answer.error());
  }
  std::int64_t rows(std::string_view table, const std::string& id) {
    auto conn = pool().acquire();
    const std::string sql =
        fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?", table, table == "meetings" ? "id" : "meeting_id");
    const std::vector<database::Value> params{id};
    auto n = conn->get().query<std::int64_t>(sql, params, [](database::Statement& s) { return s.get_int64(0); });
    EXPECT_TRUE(n) << n.error().text();
    return n ? n->front() : -1;
  }
  // A meeting row with its folder (audio and metadata) under the root, stored relative.
  fs::path meeting(const std::string& id, const std::string& created_at) {
    const fs::path folder = root_ / kStandup;
    write_file(folder / "audio.mp4", "audio");
    write_file(folder / "metadata.json", R"({"meeting_id":")" + id + R"(","status":"completed"})");
    auto done = pool().execute(
        "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, 'Standup', ?, ?, ?)",
        {id, created_at, created_at, std::string(kStandup)});
    EXPECT_TRUE(done) << done.error().text();
    return folder;
  }

  lifecycle_testing::TempUserFolders folders_{"roads"};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
  fs::path root_;
};

TEST_F(CommandRoadsTest, ADeleteRacingAMoveLeavesNoAudioInTheNewRoot) {
  meeting("m1", "2025-01-02T03:04:00Z");
  const fs::path destination = folders_.root() / "usb";
  fs::create_directories(destination);
  // The delete arrives once every file is staged, just before the commit.
  std::string during;
  recordings::TransferCommandProbes probes;
  probes.transfer.recording_blocks = [] { return false; };
  probes.transfer.device = [&](const fs::path& p) {
    if (during.empty()) during = call("api_delete_meeting", {{"meetingId", "m1"}, {"deleteFiles", true}});
    return recordings::device_of(p);
  };
  recordings::set_transfer_command_probes(probes);
  const std::string moved = call("transfer_recordings", {{"mode", "move"}, {"destination", destination.string()}});
  ASSERT_TRUE(moved.starts_with(R"({"bytes":)")) << moved;
  EXPECT_ANSWER_MATCHES_SCHEMA("transfer_recordings", moved);
  const fs::path new_root = destination / "corvane-recordings";
  ASSERT_EQ(config::get_recordings_root(shell_->stores()), new_root);

  // Either the delete waited its turn (refused while the move ran) and the meeting moved whole, or it went
  // through, and then nothing of it may be in the new root.
  if (rows("meetings", "m1") == 0) {
    EXPECT_FALSE(fs::exists(new_root / kStandup / "audio.mp4")) << "a deleted meeting came back: " << during;
  } else {
    EXPECT_TRUE(during.starts_with("error: \"Cannot delete a meeting while recordings are being moved")) << during;
    EXPECT_TRUE(fs::exists(new_root / kStandup / "audio.mp4"));
  }
  // After the move the delete goes through, in the new root.
  EXPECT_EQ(call("api_delete_meeting", {{"meetingId", "m1"}, {"deleteFiles", true}}),
            R"({"status":"success","message":"Meeting deleted successfully"})");
  EXPECT_FALSE(fs::exists(new_root / kStandup));
}

TEST_F(CommandRoadsTest, APurgedMeetingIsNotWrittenBackByATranscriptSave) {
  const fs::path folder = meeting("old", "2020-01-01T00:00:00Z");
  ASSERT_TRUE(config::update_recording_preferences(shell_->stores(), [](config::RecordingPreferences p) {
    p.audio_retention_days = 30;
    p.retention_mode = config::RetentionMode::WholeMeeting;
    return p;
  }));
  EXPECT_EQ(call("confirm_retention_sweep", {{"confirm", true}, {"settingKey", "30:whole_meeting"}}),
            R"({"audioPurgeFailed":0,"audioPurged":0,"meetingsRemoved":1,"skippedAbsent":0,"skippedOutsideRoot":0,)"
            R"("wholeMeetingFailed":0})");
  EXPECT_FALSE(fs::exists(folder));

  // The page still shows the meeting and saves its transcript.
  util::OrderedJson line{{"id", "s1"},          {"text", "still here"},  {"timestamp", "2020-01-01T00:00:00Z"},
                         {"audio_start_time", 0.0}, {"audio_end_time", 1.5}, {"sequence_id", 1}};
  const std::string saved = call("api_save_transcript", {{"meetingId", "old"},
                                                         {"meetingTitle", "Standup"},
                                                         {"transcripts", util::OrderedJson::array({line})}});
  EXPECT_FALSE(saved.starts_with("error")) << saved;
  EXPECT_EQ(rows("meetings", "old"), 0);
  EXPECT_EQ(rows("transcripts", "old"), 0);
}

// Run by the launch test below in a child: a move into `CZ_KILLED_MOVE_DEST` that reports once every file is
// staged and then waits to be killed.
TEST(CrashChild, MoveKilledBeforeItsCommit) {
  const char* app_data_env = std::getenv("CZ_KILLED_MOVE_APP_DATA");
  const char* dest_env = std::getenv("CZ_KILLED_MOVE_DEST");
  if (app_data_env == nullptr || dest_env == nullptr) GTEST_SKIP() << "only run by the killed-move test";
  shell::ShellHooks hooks;
  hooks.app_data_dir = [dir = fs::path(app_data_env)]() -> util::Result<fs::path> { return dir; };
  auto shell = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(shell) << shell.error();
  auto db = open_app_database(app_data_env);
  ASSERT_TRUE(db) << db.error();
  recordings::TransferCommandProbes probes;
  probes.transfer.recording_blocks = [] { return false; };
  probes.transfer.device = [](const fs::path&) -> util::Result<dev_t> {
    audio::testing::report("1\n");
    std::this_thread::sleep_for(60s);
    return util::fail("not killed");
  };
  recordings::set_transfer_command_probes(probes);
  (void)recordings::transfer_recordings_command(**shell, db->pool(), "move", dest_env, false);
  ADD_FAILURE() << "not killed";
}

class LaunchAfterKillTest : public ::testing::Test {
 protected:
  std::unique_ptr<shell::HeadlessShell> launch(Neighbours& neighbours, RunEvents& events) {
    return lifecycle_testing::headless_launch(folders_.app_data(), neighbours, events);
  }
  void SetUp() override { reset_setup_bindings(); }
  void TearDown() override { reset_setup_bindings(); }

  lifecycle_testing::TempUserFolders folders_{"launchkill"};
  lifecycle_testing::LogCapture log_;
};

TEST_F(LaunchAfterKillTest, NoStagingFolderAndNoHalfImportedMeetingOutliveTheNextLaunch) {
  notifications::testing::reset_toast_module();
  const fs::path root = config::get_default_recordings_folder();
  fs::create_directories(folders_.app_data());
  write_file(root / kStandup / "audio.mp4", std::string(4096, 'a'));
  // A completed import and one whose process died before its rows: both folders hold their audio copy.
  const fs::path done = root / "Done_2025-01-02_04-00";
  const fs::path killed = root / "Killed_2025-01-02_05-00";
  write_file(done / "audio.wav", "finished import");
  write_file(killed / "audio.wav", "half an import");
  {
    auto db = open_app_database(folders_.app_data());
    ASSERT_TRUE(db) << db.error();
    for (const auto& [id, name] : {std::pair{"m-standup", std::string(kStandup)},
                                   std::pair{"m-done", done.filename().string()}}) {
      ASSERT_TRUE(db->pool().execute("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES "
                                     "(?, 'T', '2025-01-02T03:04:00Z', '2025-01-02T03:04:00Z', ?)",
                                     {std::string(id), name}));
    }
    db->pool().close();
  }
  {
    shell::ShellHooks hooks;
    hooks.app_data_dir = [this]() -> util::Result<fs::path> { return folders_.app_data(); };
    auto stores_shell = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(stores_shell) << stores_shell.error();
    // The finished import's record was left by a kill after its commit; the other never reached its rows.
    ASSERT_TRUE(import::record_unfinished_import((*stores_shell)->stores(), {done, "m-done", "done.wav"}));
    ASSERT_TRUE(import::record_unfinished_import((*stores_shell)->stores(), {killed, "m-killed", "talk.m4a"}));
  }

  // The move, killed with every file staged in a destination that is neither beside the root nor beside the
  // default folder.
  const fs::path destination = folders_.root() / "usb";
  fs::create_directories(destination);
  ::setenv("CZ_KILLED_MOVE_APP_DATA", folders_.app_data().c_str(), 1);
  ::setenv("CZ_KILLED_MOVE_DEST", destination.c_str(), 1);
  auto child = util::ChildGuard::spawn({"/proc/self/exe", "--gtest_filter=CrashChild.MoveKilledBeforeItsCommit"},
                                       {.pipe_stdout = true, .inherit_stderr = false});
  ::unsetenv("CZ_KILLED_MOVE_APP_DATA");
  ::unsetenv("CZ_KILLED_MOVE_DEST");
  ASSERT_TRUE(child) << child.error();
  const std::string out =
      audio::testing::read_reports(*child, std::chrono::steady_clock::now() + 60s, audio::testing::has_report);
  child->kill();
  ASSERT_EQ(audio::testing::last_report(out), 1u) << out;
  const fs::path staging = destination / recordings::STAGING_FOLDER_NAME;
  ASSERT_TRUE(fs::exists(staging / kStandup / "audio.mp4"));

  {
    Neighbours neighbours;
    RunEvents events(nullptr);
    auto shell = launch(neighbours, events);
    ASSERT_TRUE(shell);
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_EQ(read_file(done / "audio.wav"), "finished import");
    EXPECT_EQ(read_file(root / kStandup / "audio.mp4"), std::string(4096, 'a'));
    // One notice, naming the file.
    const std::string notice = import::interrupted_import_notice("talk.m4a");
    EXPECT_TRUE(lifecycle_testing::eventually([&] {
      for (const auto& toast : notifications::testing::toast_calls().shown) {
        if (toast.message == notice) return true;
      }
      return false;
    }));
  }
  // The next launch has nothing more to say.
  notifications::testing::reset_toast_module();
  {
    Neighbours neighbours;
    RunEvents events(nullptr);
    auto shell = launch(neighbours, events);
    ASSERT_TRUE(shell);
    std::this_thread::sleep_for(500ms);
    for (const auto& toast : notifications::testing::toast_calls().shown) EXPECT_NE(toast.title, INTERRUPTED_IMPORT_TITLE);
    EXPECT_TRUE(import::load_unfinished_imports(shell->stores()).empty());
  }
}

}  // namespace
}  // namespace corvane::app
