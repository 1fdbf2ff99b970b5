// An import right after a launch on a new user's folders, through the application's own set-up and command
// table: the import's local Whisper engine is the one the launch set up, with no recording made before.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/command_table.h"
#include "app/neighbours.h"
#include "app/run_events.h"
#include "app/setup_sequence.h"
#include "app/tests/lifecycle_test_support.h"
#include "database/app_state.h"
#include "database/meetings_repository.h"
#include "import/tests/media_fixture.h"
#include "jobs/events.h"
#include "notifications/manager.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "util/json.h"
#include "util/testing/temp_dir.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/tests/engine_test_support.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set-up bindings and the Whisper engine are process-wide, so they are reset after the test.
// TearDown runs before the members are destroyed, while the folders still exist.
class ImportAtLaunch : public ::testing::Test {
 protected:
  void TearDown() override {
    reset_setup_bindings();
    whisper_engine::commands::reset_for_tests();
  }
  lifecycle_testing::TempUserFolders folders_{"import_at_launch"};
  // Capturing starts with the fixture, before the launch, so the log check at the end covers
  // start-up as well as the import.
  lifecycle_testing::LogCapture log_;
};

TEST_F(ImportAtLaunch, AnImportBeforeAnyRecordingCompletesOnTheLaunchsEngine) {
  const fs::path audio_file = folders_.root() / "a.wav";
  // Writes the spoken audio the import will read; the failure text names the tools it needs.
  ASSERT_TRUE(import::testing::write_three_sentences(folders_.root(), audio_file)) << "espeak-ng and sox";
  // A user past onboarding: the database file exists; the models folder holds one (generated) model.
  fs::create_directories(folders_.app_data() / "models" / "custom");
  util::testing::write_file(folders_.app_data() / "corvane_meetings.sqlite", "");
  // The file name matters: the import below asks for this model as "custom:micro.bin".
  fs::copy_file(whisper_engine::testing::generated_model("micro", true),
                folders_.app_data() / "models" / "custom" / "micro.bin");

  // The setup hook holds references to these two, so they are declared before the shell and
  // outlive it.
  Neighbours neighbours;
  RunEvents events(nullptr);
  shell::ShellHooks hooks;
  hooks.app_data_dir = [this]() -> util::Result<fs::path> { return folders_.app_data(); };
  hooks.state = std::make_shared<shell::StateRegistry>();
  // The notification slot is registered before the shell is built, so it is already there when
  // run_setup runs.
  hooks.state->manage_new<notifications::NotificationManagerState>();
  hooks.setup = [&neighbours, &events](shell::Shell& s) { return run_setup(s, neighbours, events); };
  auto table = build_command_table();
  ASSERT_TRUE(table) << table.error();
  hooks.invoke_handler = shell::Dispatcher(std::move(*table)).handler();
  auto built = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(built) << built.error();
  auto& shell = **built;
  // The database state can appear after build has returned, and the import must not start before
  // it is there.
  ASSERT_TRUE(lifecycle_testing::eventually([&] { return shell.state().try_get<database::AppState>() != nullptr; }));

  // A successful answer only means the import has started; its outcome arrives later as a job
  // event.
  auto started = shell.invoke("start_import_audio_command", util::OrderedJson{{"sourcePath", audio_file.string()},
                                                                              {"title", "Budget"},
                                                                              {"model", "custom:micro.bin"},
                                                                              {"provider", "localWhisper"}});
  ASSERT_TRUE(started) << util::to_compact(started.error());
  bool ended = false;
  // Polls every 50 ms for either outcome, for at most 180 s, so a failed job ends the wait at once
  // instead of using up the limit.
  for (auto until = std::chrono::steady_clock::now() + 180s; !ended && std::chrono::steady_clock::now() < until;) {
    ended = !shell.events_named(jobs::JOB_COMPLETED).empty() || !shell.events_named(jobs::JOB_FAILED).empty();
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ended) << "the import never ended";
  const auto failed = shell.events_named(jobs::JOB_FAILED);
  // The streamed text is evaluated only when the assertion fails, so failed[0] is never read from
  // an empty list.
  ASSERT_TRUE(failed.empty()) << failed[0].payload.dump();
  EXPECT_FALSE(log_.has("Whisper engine not initialized"));

  auto app = shell.state().try_get<database::AppState>();
  ASSERT_TRUE(app);
  auto meetings = database::MeetingsRepository::get_meetings(app->database_manager.pool());
  ASSERT_TRUE(meetings) << meetings.error();
  ASSERT_EQ(meetings->size(), 1u);
  auto details = database::MeetingsRepository::get_meeting(app->database_manager.pool(), (*meetings)[0].id);
  // Two checks in one: the query succeeded, and it found a meeting with that id.
  ASSERT_TRUE(details && *details);
  // Only the presence of rows is checked, not their wording, since the model is a generated one.
  EXPECT_FALSE((*details)->transcripts.empty());
}

}  // namespace
}  // namespace corvane::app
