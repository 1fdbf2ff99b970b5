/*
 * Covers the commands that write and read files, log update checks and clear model caches. Some
 * checks call the underlying functions directly, others go through invoke on a shell to see the
 * JSON answers and wrapped errors as the caller gets them. The file tests work on real files in a
 * folder of their own, while the cache test records which clearers were called and in what order.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "app/cache_commands.h"
#include "app/diagnostics_commands.h"
#include "app/file_commands.h"
#include "app/tests/core_commands_support.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::shell_with;
using util::OrderedJson;

class FileCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time apart. Tests within one process
    // share the path, so leftovers are removed before the folder is made.
    dir_ = fs::temp_directory_path() / ("corvane-files-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  // The temporary stream closes with the statement, so the content is on disk before the command
  // under test looks at it.
  void touch(const std::string& name, const std::string& content = "x") const { std::ofstream(dir_ / name) << content; }
  // Opened as binary and read byte by byte, so zero bytes and line ends come back unchanged.
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(FileCommandsTest, UniqueFilePathProposesTheFirstFreeSiblingName) {
  for (const char* name : {"report.txt", "archive.tar.gz", ".env", "notes", "photo.jpg", "photo (1).jpg", "trail."}) {
    touch(name);
  }
  fs::create_directories(dir_ / "folder.d");
  // The number goes before the last dot: "archive.tar.gz" gives "archive.tar (1).gz". A leading
  // dot starts no extension, so ".env" gets it at the end, and a closing dot counts as an empty
  // extension. "photo (1).jpg" is taken, so "photo.jpg" moves on to 2; asked for itself, "photo
  // (1).jpg" gets a second suffix instead of a higher number. Folders follow the same rule as
  // files.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.txt", "report (1).txt"},         {"archive.tar.gz", "archive.tar (1).gz"},
      {".env", ".env (1)"},                      {"notes", "notes (1)"},
      {"photo.jpg", "photo (2).jpg"},           {"photo (1).jpg", "photo (1) (1).jpg"},
      {"folder.d", "folder (1).d"},             {"trail.", "trail (1)."}};
  for (const auto& [given, expected] : cases) {
    auto answer = get_unique_file_path(path(given));
    ASSERT_TRUE(answer) << given << ": " << answer.error();
    EXPECT_EQ(*answer, path(expected)) << given;
  }
  // Nothing there: the path comes back byte for byte, relative or not.
  for (std::string given : {path("missing"), std::string("relative/none yet"), std::string("./x//y")}) {
    EXPECT_EQ(*get_unique_file_path(given), given);
  }
  // The root has no last part at all, while ".." has one that cannot be a file name, so the two
  // errors differ.
  EXPECT_EQ(get_unique_file_path("/").error(), "Invalid file path");
  EXPECT_EQ(get_unique_file_path(path("..")).error(), "Invalid file name");
}

TEST_F(FileCommandsTest, SavesCreateTheFolderAndReplaceTheOldFileWhole) {
  auto shell = shell_with(file_commands());
  // Neither "new" nor "deeper" exists yet, so the save has to create both levels.
  auto target = path("new/deeper/notes.md");
  ASSERT_EQ(*shell->invoke("save_text_file", {{"filePath", target}, {"content", "héllo"}}), OrderedJson(nullptr));
  EXPECT_EQ(read(target), "héllo");
  ASSERT_TRUE(shell->invoke("save_text_file", {{"filePath", target}, {"content", "second"}}));
  EXPECT_EQ(read(target), "second");
  // No temporary file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "new/deeper"), fs::directory_iterator()), 1);

  auto bin = path("out.bin");
  ASSERT_TRUE(shell->invoke("save_binary_file", {{"filePath", bin}, {"data", {0, 1, 255}}}));
  // The length is given because the data begins with a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(read(bin), std::string("\x00\x01\xff", 3));
  // 300 does not fit into a byte, whose highest value is 255. The data is refused before the file
  // is touched, so the three earlier bytes are still there.
  auto bad = shell->invoke("save_binary_file", {{"filePath", bin}, {"data", {1, 300}}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().get<std::string>().find("invalid value: integer `300`, expected u8"), std::string::npos);
  EXPECT_EQ(read(bin), std::string("\x00\x01\xff", 3));

  // A folder standing where the file should go is refused and left alone.
  fs::create_directories(dir_ / "taken");
  auto refused = shell->invoke("save_text_file", {{"filePath", path("taken")}, {"content", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().get<std::string>().starts_with("Failed to write text file: "));
  EXPECT_TRUE(fs::is_directory(dir_ / "taken"));
}

TEST_F(FileCommandsTest, ReadAudioFileAnswersBytesUpToTheLimit) {
  touch("a.wav", std::string("RI\x00\xff", 4));
  auto shell = shell_with(file_commands());
  // The bytes come out as unsigned numbers: the last one is 255 and not -1, and the zero in the
  // middle doesn't end the data.
  EXPECT_EQ(util::to_compact(*shell->invoke("read_audio_file", {{"filePath", path("a.wav")}})), "[82,73,0,255]");
  EXPECT_TRUE(shell->invoke("read_audio_file", {{"filePath", path("none.wav")}})
                  .error()
                  .get<std::string>()
                  .starts_with("Failed to read audio file: No such file or directory"));
  // The limit itself is still allowed: four bytes pass with a limit of 4 and fail with 3.
  EXPECT_TRUE(read_audio_file(path("a.wav"), 4));
  auto big = read_audio_file(path("a.wav"), 3);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Failed to read audio file: the file is larger than 3 bytes");
}

TEST(DiagnosticsCommandsTest, UpdateCheckLineIsCleanedAndCut) {
  LogCapture logs;
  auto shell = shell_with(diagnostics_commands());
  std::string long_reason;
  // Makes 40 times 7, thus 280 characters, well past the cut at 120.
  for (int i = 0; i < 40; ++i) long_reason += "v1.2.3 ";
  ASSERT_TRUE(shell->invoke("log_update_check", {{"outcome", "failed"},
                                                 {"currentVersion", " 1.2 beta https://u:p@example.com/x?token=abc "},
                                                 {"error", long_reason}}));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0].message;
  // Outer blanks are dropped and inner ones become underscores, which keeps each value a single
  // word in the line. The user part and the query of the address are taken out.
  EXPECT_TRUE(line.starts_with("[UPDATER] check outcome=failed current=1.2_beta_https://example.com/x")) << line;
  EXPECT_EQ(line.find("token=abc"), std::string::npos) << line;
  EXPECT_EQ(line.find("u:p@"), std::string::npos) << line;
  // Builds the expected reason: 20 times 7 makes 140 characters with the blanks already replaced,
  // cut to 120. That is 17 full repeats and a last "v".
  std::string cut_reason;
  for (int i = 0; i < 20; ++i) cut_reason += "v1.2.3_";
  cut_reason.resize(120);
  EXPECT_TRUE(line.ends_with(" offered=none reason=" + cut_reason)) << line;

  // A missing version reads "unknown" and a missing reason leaves its field out altogether.
  EXPECT_EQ(*update_check_line("failed", std::nullopt, "2.0", std::nullopt),
            "[UPDATER] check outcome=failed current=unknown offered=2.0");
  // A reason is dropped when the outcome isn't a failure.
  EXPECT_EQ(*update_check_line("up_to_date", "1.0", std::nullopt, "ignored"),
            "[UPDATER] check outcome=up_to_date current=1.0 offered=none");
  // Outcomes are matched by exact case, so "Failed" is refused although "failed" is known.
  EXPECT_EQ(shell->invoke("log_update_check", {{"outcome", "Failed"}}).error(),
            OrderedJson("unknown update check outcome: Failed"));
  EXPECT_EQ(update_check_line("  ", {}, {}, {}).error(), "unknown update check outcome: empty");
  // The cut counts characters, not bytes.
  std::string accented;
  for (int i = 0; i < 130; ++i) accented += "é";
  // Each "é" takes two bytes in UTF-8, so 130 of them cut to 120 characters leave 240 bytes. A cut
  // at 120 bytes would leave 120.
  EXPECT_EQ(clean_update_log_value(accented, "none").size(), 240u);
}

TEST(CacheCommandsTest, ProviderNamesSelectTheirCaches) {
  std::vector<std::string> cleared;
  // The clearers are filled in by position, so the order here has to match the order of the
  // struct's members.
  ModelCacheClearers clearers{[&] { cleared.push_back("openai"); }, [&] { cleared.push_back("anthropic"); },
                              [&] { cleared.push_back("groq"); }, [&] { cleared.push_back("openrouter"); }};
  LogCapture logs;
  auto shell = shell_with(cache_commands(clearers));
  ASSERT_TRUE(shell->invoke("clear_llm_models_cache"));
  EXPECT_EQ(cleared, (std::vector<std::string>{"openai", "anthropic", "groq", "openrouter"}));
  cleared.clear();
  // Six names lead to four clears: "custom-openai" selects the openai cache and "claude" the
  // anthropic one. "anthropic" and "ollama" clear nothing but still answer without an error; of
  // these two, only "anthropic" is logged as having no cache.
  for (const char* provider : {"custom-openai", "claude", "anthropic", "ollama", "groq", "openrouter"}) {
    EXPECT_EQ(*shell->invoke("clear_provider_models_cache", {{"provider", provider}}), OrderedJson(nullptr));
  }
  EXPECT_EQ(cleared, (std::vector<std::string>{"openai", "anthropic", "groq", "openrouter"}));
  EXPECT_EQ(logs.count_containing("No model cache for provider: anthropic"), 1);
  EXPECT_EQ(logs.count_containing("No model cache for provider: ollama"), 0);
  EXPECT_EQ(logs.count_containing("Cleared model cache for provider: claude"), 1);
}

}  // namespace
}  // namespace corvane::app
