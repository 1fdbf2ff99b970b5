/*
 * Runs the database location commands against a fixture's shell and temporary folders. Each test
 * lays out files or scripts the shell, calls a command, then compares the JSON answer, the
 * captured log lines or what the shell recorded. Finding nothing is a successful JSON null, not an
 * error, so many checks look for null inside a good result. Answers are also matched against the
 * schema named after their command, which ties the C++ output to the declared shape.
 */
#include "database/database_location_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>


#include "database/app_state.h"
#include "database/free_edition_checks.h"
#include "database/tests/db_test_support.h"
#include "database/tests/onboarding_fixture.h"
#include "shell/state.h"
#include "util/testing/answer_schema.h"

namespace corvane::database {
namespace {

namespace fs = std::filesystem;
using db_testing::write_file;
using onboarding_testing::LogTap;
using util::OrderedJson;

using DatabaseLocation = onboarding_testing::OnboardingFixture;

// A zero-byte file is enough to turn the answer from true to false, so existence alone decides and
// the content plays no part. The directory command then returns the folder, not the path of the
// file inside it.
TEST_F(DatabaseLocation, FirstLaunchIsTheAbsenceOfTheFileWhateverItHolds) {
  const auto first = check_first_launch_command(*shell_).value();
  EXPECT_EQ(first, OrderedJson(true));
  EXPECT_ANSWER_MATCHES_SCHEMA("check_first_launch", first);
  fs::create_directories(app_dir());
  write_file(app_dir() / DATABASE_FILE_NAME, "");
  EXPECT_EQ(check_first_launch_command(*shell_).value(), OrderedJson(false));
  const auto dir = get_database_directory_command(*shell_).value();
  EXPECT_EQ(dir, OrderedJson(app_dir().string()));
  EXPECT_ANSWER_MATCHES_SCHEMA("get_database_directory", dir);
}

TEST_F(DatabaseLocation, DetectLegacyDatabase) {
  const fs::path d = root_ / "pick";
  fs::create_directories(d / "both");
  write_file(d / "both" / "corvane_meetings.sqlite", "x");
  write_file(d / "both" / "corvane_meetings.db", "x");
  fs::create_directories(d / "backend_only" / "backend");
  write_file(d / "backend_only" / "backend" / "corvane_meetings.db", "x");
  fs::create_directories(d / "dir_named_sqlite" / "corvane_meetings.sqlite");
  write_file(d / "dir_named_sqlite" / "corvane_meetings.db", "x");
  fs::create_directories(d / "empty");
  write_file(d / "upper.SQLITE", "x");
  write_file(d / "any.db", "not a database");
  write_file(d / ".db", "x");

  // A picked folder is searched in order: the .sqlite name wins over .db, and a file inside
  // "backend" is found when the folder itself has none. A directory that bears the .sqlite name
  // does not count, so the .db beside it is the answer. A picked file is judged by its extension
  // only: any.db is accepted though its text is no database, while upper.SQLITE fails because case
  // matters. The path ".db" is a bare dot name, which std::filesystem gives no extension.
  const std::pair<fs::path, std::optional<fs::path>> cases[] = {
      {d / "both", d / "both" / "corvane_meetings.sqlite"},
      {d / "backend_only", d / "backend_only" / "backend" / "corvane_meetings.db"},
      {d / "dir_named_sqlite", d / "dir_named_sqlite" / "corvane_meetings.db"},
      {d / "empty", std::nullopt},
      {d / "upper.SQLITE", std::nullopt},
      {d / "any.db", d / "any.db"},
      {d / ".db", std::nullopt},
      {d / "missing", std::nullopt},
  };
  for (const auto& [input, want] : cases) {
    auto got = detect_legacy_database_command(input.string()).value();
    // A missing path and an unsuitable file both give null, so the caller cannot tell them apart
    // from this answer. The input is streamed to name the failing row of the table.
    EXPECT_EQ(got, want ? OrderedJson(want->string()) : OrderedJson(nullptr)) << input;
    EXPECT_ANSWER_MATCHES_SCHEMA("detect_legacy_database", got);
  }
}

TEST_F(DatabaseLocation, DatabaseFileChecks) {
  fs::create_directories(root_ / "brew");
  write_file(root_ / "brew" / "empty.sqlite", "");
  write_file(root_ / "brew" / "full.sqlite", "12345");
  LogTap logs;
  // An empty file is logged as found, with its 0 bytes, and yet answers null: only a file with
  // content counts as a database to import.
  const auto empty = check_homebrew_database_command((root_ / "brew" / "empty.sqlite").string()).value();
  EXPECT_TRUE(empty.is_null());
  EXPECT_ANSWER_MATCHES_SCHEMA("check_homebrew_database", empty);
  EXPECT_TRUE(logs.contains("INFO Found Homebrew database: "));
  EXPECT_TRUE(logs.contains("(0 bytes)"));
  EXPECT_TRUE(logs.has("INFO Database file exists but is empty"));
  const auto full = check_homebrew_database_command((root_ / "brew" / "full.sqlite").string()).value();
  EXPECT_EQ(util::to_compact(full), R"({"exists":true,"size":5})");
  EXPECT_ANSWER_MATCHES_SCHEMA("check_homebrew_database", full);
  // A folder at the given path is no database file, so it answers null as well.
  EXPECT_TRUE(check_homebrew_database_command((root_ / "brew").string())->is_null());

  // The free edition: nothing installed, then an empty database file and a folder of models, then a database.
  const std::pair<const char*, OrderedJson> nothing_installed[] = {
      {"check_halvy_edition_models", check_halvy_edition_models_command().value()},
      {"get_halvy_edition_database_path", get_halvy_edition_database_path_command().value()},
      {"check_halvy_edition_database", check_halvy_edition_database_command().value()},
  };
  // These answers were taken when the array was built, before the steps below create anything
  // under free_dir(). Moving that set-up above the array would change what is tested.
  for (const auto& [command, answer] : nothing_installed) {
    EXPECT_TRUE(answer.is_null()) << command;
    EXPECT_ANSWER_MATCHES_SCHEMA(command, answer);
  }
  EXPECT_TRUE(logs.has("INFO No models directory found in halvy edition app data"));
  EXPECT_TRUE(logs.has("INFO No halvy edition database found"));

  // Nested folders without files must not count as models, and the zero-byte database written next
  // must not count as a database.
  fs::create_directories(free_dir() / "models" / "sub" / "empty");
  write_file(free_dir() / DATABASE_FILE_NAME, "");
  EXPECT_TRUE(check_halvy_edition_models_command()->is_null());
  EXPECT_TRUE(logs.has("INFO Models directory exists but contains no files"));
  write_file(free_dir() / "models" / "sub" / "a.bin", "a");
  write_file(free_dir() / "models" / "sub" / "b.bin", "b");
  write_file(free_dir() / "models" / "c.bin", "c");
  // The walk goes into subfolders and counts regular files: a.bin and b.bin in "sub" plus c.bin
  // make 3. The link to c.bin would make it 4 if links were counted.
  fs::create_symlink(free_dir() / "models" / "c.bin", free_dir() / "models" / "link.bin");
  const auto models = check_halvy_edition_models_command().value();
  EXPECT_EQ(util::to_compact(models), R"({"exists":true,"model_count":3})");
  EXPECT_ANSWER_MATCHES_SCHEMA("check_halvy_edition_models", models);
  // The path command answers while the file is still 0 bytes, whereas the check command right
  // after gives null for the same file. Two bytes written to it then make the check answer with
  // size 2.
  const auto free_path = get_halvy_edition_database_path_command().value();
  EXPECT_EQ(free_path, OrderedJson((free_dir() / DATABASE_FILE_NAME).string()));
  EXPECT_ANSWER_MATCHES_SCHEMA("get_halvy_edition_database_path", free_path);
  EXPECT_TRUE(check_halvy_edition_database_command()->is_null());
  write_file(free_dir() / DATABASE_FILE_NAME, "12");
  const auto free_database = check_halvy_edition_database_command().value();
  EXPECT_EQ(util::to_compact(free_database), R"({"exists":true,"size":2})");
  EXPECT_ANSWER_MATCHES_SCHEMA("check_halvy_edition_database", free_database);
}

// A second call must not replace the managed state, since holders of the first one would be left
// with a different database manager. It still emits the event, so two calls give two events.
TEST_F(DatabaseLocation, FreshDatabaseTwiceKeepsTheFirstStateAndAnnouncesBoth) {
  ASSERT_TRUE(initialize_fresh_database_command(*shell_));
  auto first = shell_->state().try_get<AppState>();
  ASSERT_TRUE(first);
  ASSERT_TRUE(initialize_fresh_database_command(*shell_));
  EXPECT_EQ(shell_->state().try_get<AppState>(), first);
  EXPECT_EQ(shell_->events_named("database-initialized").size(), 2u);
  EXPECT_TRUE(fs::exists(app_dir() / DATABASE_FILE_NAME));

  // With emitting made to fail, the command reports an error even though the database was set up
  // by the earlier calls. The shell's reason is appended to the command's own text.
  shell_->fail_emits("window gone");
  auto failed = initialize_fresh_database_command(*shell_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to emit database-initialized event: window gone");
  // The pool is closed through the state kept from the first call, which the later calls did not
  // replace.
  first->database_manager.cleanup();
}

TEST_F(DatabaseLocation, SelectLegacyDatabasePathAsksForOneDatabaseFile) {
  // Spawns the coroutine on the shell's executor and blocks the test thread on the future, so each
  // pick() is finished before the next line runs. An exception in the coroutine would be rethrown
  // by get().
  auto pick = [&] {
    return boost::asio::co_spawn(shell_->runtime().executor(), select_legacy_database_path_command(*shell_),
                                 boost::asio::use_future)
        .get();
  };
  // No dialog answer has been scripted yet, which gives null: choosing no file is not an error.
  EXPECT_TRUE(pick().value().is_null());
  shell_->script_dialog(fs::path("/picked/old.db"));
  const auto picked = pick().value();
  EXPECT_EQ(picked, OrderedJson("/picked/old.db"));
  EXPECT_ANSWER_MATCHES_SCHEMA("select_legacy_database_path", picked);
  // The filters are read from the dialog opened last. Extensions are listed without a leading dot.
  const auto filters = shell_->dialogs().back().file.filters;
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_EQ(filters[0].name, "Database Files");
  EXPECT_EQ(filters[0].extensions, (std::vector<std::string>{"db", "sqlite"}));
}

TEST_F(DatabaseLocation, OpenDatabaseFolderCreatesItFirst) {
  // The folder must exist once the command returns, and the path handed to the shell's opener must
  // be that same folder.
  ASSERT_TRUE(open_database_folder_command(*shell_));
  EXPECT_TRUE(fs::is_directory(app_dir()));
  EXPECT_EQ(shell_->opened().back(), app_dir().string());
}

}  // namespace
}  // namespace corvane::database
