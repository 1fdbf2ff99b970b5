// The two validate commands through a headless shell's command table, with scripted dialog answers.
#include <gtest/gtest.h>

#include <filesystem>

#include "import/commands.h"
#include "import/tests/media_fixture.h"
#include "shell/dispatcher.h"
#include "util/testing/answer_schema.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/temp_dir.h"
#include "whisper_engine/tests/engine_test_support.h"

namespace corvane::import {
namespace {

namespace fs = std::filesystem;
using util::OrderedJson;

// Sends commands through the real dispatcher into a headless shell, so argument names, answers and
// errors are tested as a caller of the command table meets them.
class ImportCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<shell::CommandTable>();
    // A refused entry stops the setup here rather than showing up later as a failed command.
    for (auto& entry : import_commands()) ASSERT_TRUE(table->add(std::move(entry)));
    shell::ShellHooks hooks;
    hooks.app_data_dir = [dir = tmp_.app_data()] { return util::Result<fs::path>(dir); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    wav_ = tmp_.path() / "Talk.wav";
    // One second of sound in "Talk.wav" is the source of the expected title, duration and format
    // in the tests.
    testing::write_file(wav_, testing::tone(1.0));
  }

  // Declared first and therefore destroyed last, so the directory outlives the shell that uses it.
  util::testing::TempDir tmp_{"cz-import-commands", util::testing::TempDir::Home::Isolate};
  std::unique_ptr<shell::HeadlessShell> shell_;
  fs::path wav_;
};

TEST_F(ImportCommandsTest, ValidateAnswersTheDescriptionOrTheCheckText) {
  auto described = shell_->invoke("validate_audio_file_command", {{"path", wav_.string()}});
  ASSERT_TRUE(described) << described.error();
  EXPECT_ANSWER_MATCHES_SCHEMA("validate_audio_file_command", *described);
  EXPECT_EQ((*described)["filename"], "Talk");
  EXPECT_EQ((*described)["duration_seconds"], 1.0);
  EXPECT_EQ((*described)["format"], "WAV");

  // The content does not matter: the extension is refused before any decoder sees the file.
  util::testing::write_file(tmp_.path() / "x.txt", "text");
  auto refused = shell_->invoke("validate_audio_file_command", {{"path", (tmp_.path() / "x.txt").string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            OrderedJson("Unsupported format: .txt. Supported: mp4, m4a, wav, mp3, flac, ogg, aac, mkv, webm, wma"));
}

TEST_F(ImportCommandsTest, TheDialogOffersTheAudioFilesAndItsAnswerIsDescribed) {
  shell_->script_dialog(shell::Cancel{});
  auto cancelled = shell_->invoke("select_and_validate_audio_command");
  ASSERT_TRUE(cancelled) << cancelled.error();
  // Closing the dialog is a successful answer of null, not an error.
  EXPECT_TRUE(cancelled->is_null());
  const auto dialogs = shell_->dialogs();
  // The log of dialogs is copied after a single command, hence one entry.
  ASSERT_EQ(dialogs.size(), 1u);
  ASSERT_EQ(dialogs[0].file.filters.size(), 1u);
  EXPECT_EQ(dialogs[0].file.filters[0].name, "Audio Files");
  EXPECT_EQ(dialogs[0].file.filters[0].extensions,
            (std::vector<std::string>{"mp4", "m4a", "wav", "mp3", "flac", "ogg", "aac", "mkv", "webm", "wma"}));

  shell_->script_dialog(wav_);
  auto chosen = shell_->invoke("select_and_validate_audio_command");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ((*chosen)["path"], wav_.string());

  util::testing::write_file(tmp_.path() / "x.txt", "text");
  // A scripted answer can bypass the dialog's filter, so the chosen path must still pass the same
  // checks as a path given directly.
  shell_->script_dialog(tmp_.path() / "x.txt");
  auto refused = shell_->invoke("select_and_validate_audio_command");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            OrderedJson("Unsupported format: .txt. Supported: mp4, m4a, wav, mp3, flac, ogg, aac, mkv, webm, wma"));
}

// The dialog function drops its answer callback without calling it. The command must then finish
// with an error, as it would otherwise wait for a choice that cannot come.
TEST(ImportDialog, AnAnswerDroppedUncalledFailsTheCommand) {
  shell::Runtime runtime{1, 1};
  auto answer = whisper_engine::testing::run(
      runtime, select_and_validate_audio_command(runtime, [](const shell::FileDialogOptions&, shell::PathAnswer) {}));
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().starts_with("File dialog task failed: ")) << answer.error();
}

}  // namespace
}  // namespace corvane::import
