// The meeting-detection settings file: defaults, the per-key rules of the JSON form, the clamped countdowns, the
// fall-back to defaults on a bad file and the durable writer.
#include <sys/stat.h>

#include <filesystem>

#include "config/meeting_detection_config.h"
#include "settings_test_support.h"
#include "util/json.h"

namespace corvane::config::meeting_detection {
namespace {

using testing::golden;
using testing::LogCapture;
using util::LogLevel;

// Log target the tests filter captured messages by, so a line logged under another target is not
// counted here.
constexpr std::string_view kTarget = "corvane::config::meeting_detection";

// Puts a settings file into the test's own folder and loads it through the real reader, so each
// test sees the same path as the program: bytes on disk, parse, clamp, record.
class MeetingDetectionConfigTest : public testing::SettingsFolderTest {
 protected:
  // For text expected to load. A load error is recorded as a failure but the test goes on with a
  // default record, because a function returning a value cannot use ASSERT. Tests that expect an
  // error call get_meeting_detection_config themselves.
  MeetingDetectionConfig read(std::string_view text) {
    write_file(FILE_NAME, text);
    auto config = get_meeting_detection_config();
    EXPECT_TRUE(config) << config.error();
    return config ? *config : MeetingDetectionConfig{};
  }
  // Counts direct entries, folders included, without descending. A temporary left behind by a save
  // therefore raises the count by one. The folder must exist, as directory_iterator throws
  // otherwise.
  std::size_t files_in_folder() const {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(app_dir()), {}));
  }
};

TEST_F(MeetingDetectionConfigTest, AMissingFileGivesTheDefaultsAndWritesNothing) {
  LogCapture logs;
  auto config = get_meeting_detection_config();
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(*config, MeetingDetectionConfig{});
  EXPECT_EQ(logs.messages(LogLevel::Info, kTarget),
            std::vector<std::string>{"Meeting detection config not found, returning defaults"});
  // Loading must not create the settings folder as a side effect, let alone the file.
  EXPECT_FALSE(std::filesystem::exists(app_dir()));
}

TEST_F(MeetingDetectionConfigTest, AnEmptyObjectGivesTheTableDefaults) {
  EXPECT_EQ(util::to_compact(to_answer(read("{}"))), golden("meeting_detection_config_default_answer.json"));
}

TEST_F(MeetingDetectionConfigTest, KeysReadOneByOne) {
  struct Case {
    const char* file;
    const char* field;
    // Takes the whole record, so one case can check several fields together, as the switches case
    // does.
    std::function<bool(const MeetingDetectionConfig&)> holds;
  };
  const Case cases[] = {
      {R"({"ignored_apps": []})", "an empty list stays empty", [](auto& c) { return c.ignored_apps.empty(); }},
      {R"({"ignored_apps": ["zoom", "Teams"]})", "a list replaces the defaults",
       [](auto& c) { return c.ignored_apps == std::vector<std::string>{"zoom", "Teams"}; }},
      {R"({"check_interval_seconds": 0})", "interval 0 is kept", [](auto& c) { return c.check_interval_seconds == 0; }},
      {R"({"check_interval_seconds": 3600})", "a long interval is kept",
       [](auto& c) { return c.check_interval_seconds == 3600; }},
      {R"({"enabled": false, "show_notifications": false, "auto_record_start_enabled": true,
           "auto_record_end_enabled": true})",
       "switches", [](auto& c) {
         return !c.enabled && !c.show_notifications && c.auto_record_start_enabled && c.auto_record_end_enabled;
       }},
      {R"({"future_key": {"x": 1}, "enabled": false})", "unknown keys are skipped", [](auto& c) { return !c.enabled; }},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_TRUE(c.holds(read(c.file))) << c.field;
    // None of these inputs may warn. That covers the interval, which is kept at 0 and at 3600
    // because it has no clamp, and the unknown key, which is skipped silently.
    EXPECT_TRUE(logs.messages(LogLevel::Warn, kTarget).empty()) << c.field;
  }
}

TEST_F(MeetingDetectionConfigTest, CountdownsAreClampedWithAWarning) {
  // A case names both delays even when its file sets one; the other must then hold its default, 15
  // for the start and 60 for the end.
  struct Case {
    const char* file;
    std::uint64_t start;
    std::uint64_t end;
    std::vector<std::string> warnings;
  };
  // The start delay is held to 3..300 and the end delay to 10..300, both ends included: 3 and 300
  // pass without a warning, while 9 as an end delay becomes 10. The last case uses the largest
  // unsigned 64-bit value, which still parses and is then clamped to 300, so clamping has to
  // happen at full width.
  const Case cases[] = {
      {R"({"auto_record_start_delay_seconds": 0})", 3, 60,
       {"auto_record_start_delay_seconds 0 out of range, clamped to 3"}},
      {R"({"auto_record_start_delay_seconds": 301})", 300, 60,
       {"auto_record_start_delay_seconds 301 out of range, clamped to 300"}},
      {R"({"auto_record_start_delay_seconds": 3, "auto_record_end_delay_seconds": 300})", 3, 300, {}},
      {R"({"auto_record_start_delay_seconds": 300, "auto_record_end_delay_seconds": 10})", 300, 10, {}},
      {R"({"auto_record_end_delay_seconds": 9})", 15, 10, {"auto_record_end_delay_seconds 9 out of range, clamped to 10"}},
      {R"({"auto_record_start_delay_seconds": 1, "auto_record_end_delay_seconds": 18446744073709551615})", 3, 300,
       {"auto_record_start_delay_seconds 1 out of range, clamped to 3",
        "auto_record_end_delay_seconds 18446744073709551615 out of range, clamped to 300"}},
  };
  for (const auto& c : cases) {
    // A fresh capture per case keeps one case's warnings out of the next comparison.
    LogCapture logs;
    auto config = read(c.file);
    EXPECT_EQ(config.auto_record_start_delay_seconds, c.start) << c.file;
    EXPECT_EQ(config.auto_record_end_delay_seconds, c.end) << c.file;
    // Compares the complete list, so an extra warning fails too, and with two clamped values the
    // start delay must be reported before the end delay.
    EXPECT_EQ(logs.messages(LogLevel::Warn, kTarget), c.warnings) << c.file;
  }
}

TEST_F(MeetingDetectionConfigTest, AFileThatDoesNotReadAsTheRecordFallsBackToAllDefaults) {
  struct Case {
    const char* file;
    const char* why;
  };
  // Every case also sets `enabled` false, so a fall-back that kept part of the file would show.
  const Case cases[] = {
      {R"({"enabled": false, "check_interval_seconds": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"enabled": false, "check_interval_seconds": 5.5})", "invalid type: floating point `5.5`, expected u64"},
      {R"({"enabled": false, "check_interval_seconds": 18446744073709551616})", "expected u64"},
      {R"({"enabled": false, "enabled": false})", "duplicate field `enabled`"},
      {R"({"enabled": false, "ignored_apps": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {R"({"enabled": false, "ignored_apps": null})", "invalid type: null, expected a sequence"},
      {R"({"enabled": "no"})", "invalid type: string \"no\", expected a boolean"},
      {R"([false])", "expected struct MeetingDetectionConfig"},
      {R"({"enabled": false)", ""},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    EXPECT_EQ(read(c.file), MeetingDetectionConfig{}) << c.file;
    auto warnings = logs.messages(LogLevel::Warn, kTarget);
    // Stops the test here if the count is off, because the checks below index the first warning.
    ASSERT_EQ(warnings.size(), 1u) << c.file;
    EXPECT_TRUE(warnings[0].starts_with("Failed to parse meeting detection config at ")) << warnings[0];
    // The parser's reason stands in parentheses before this ending, which is where the text in
    // `why` is looked for.
    EXPECT_TRUE(warnings[0].ends_with("); falling back to defaults")) << warnings[0];
    EXPECT_NE(warnings[0].find(c.why), std::string::npos) << warnings[0];
    EXPECT_EQ(read_file(FILE_NAME), c.file) << "the bad file stays untouched";
  }
}

TEST_F(MeetingDetectionConfigTest, AnUnreadableFileIsAnError) {
  // The byte 0xff cannot occur in UTF-8. Such a file counts as unreadable and gives an error,
  // unlike bad JSON, which gives the defaults with a warning.
  write_file(FILE_NAME, "{\"ignored_apps\": [\"\xff\"]}");
  auto config = get_meeting_detection_config();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "Failed to read meeting detection config: stream did not contain valid UTF-8");

  // The file has to go first, since a folder cannot be created over it. Reading a folder then
  // fails as I/O, and the same error prefix is expected.
  std::filesystem::remove(file(FILE_NAME));
  std::filesystem::create_directories(file(FILE_NAME));
  config = get_meeting_detection_config();
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().starts_with("Failed to read meeting detection config: ")) << config.error();
}

TEST_F(MeetingDetectionConfigTest, ASaveClampsWritesThePrettyFormAndLeavesOnlyTheTarget) {
  // Mixes values that must change with values that must not: the delays 0 and 1000 come back as 3
  // and 300, while the interval 0 is kept. The non-ASCII app name pins how such text is written in
  // the golden file.
  MeetingDetectionConfig config;
  config.ignored_apps = {"zoom", "\u00e9cran"};
  config.check_interval_seconds = 0;
  config.auto_record_start_enabled = true;
  config.auto_record_start_delay_seconds = 0;
  config.auto_record_end_delay_seconds = 1000;
  auto saved = save_meeting_detection_config(config);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->auto_record_start_delay_seconds, 3u);
  EXPECT_EQ(saved->auto_record_end_delay_seconds, 300u);
  EXPECT_EQ(read_file(FILE_NAME), golden("meeting_detection_config_saved.json"));
  // One entry means the temporary used for the write was renamed away and not left beside the
  // target.
  EXPECT_EQ(files_in_folder(), 1u);
  struct stat st{};
  ASSERT_EQ(::stat(file(FILE_NAME).c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  // The returned record is the clamped one, so it must equal what a later load gives.
  EXPECT_EQ(*get_meeting_detection_config(), *saved);

  // A key the record does not know is gone after the next save.
  write_file(FILE_NAME, R"({"future_key": 1, "enabled": false})");
  // Unknown keys are skipped on load and the save writes the record, not the old text, so load
  // followed by save loses them.
  auto again = save_meeting_detection_config(*get_meeting_detection_config());
  ASSERT_TRUE(again);
  EXPECT_EQ(read_file(FILE_NAME).find("future_key"), std::string::npos);
}

TEST_F(MeetingDetectionConfigTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  ASSERT_TRUE(save_meeting_detection_config({}));
  const std::string before = read_file(FILE_NAME);
  {
    // The pretty form is longer than 16 bytes, so the write breaks off partway. The limit ends
    // with this block, before the old file is checked and the next write is tried.
    testing::FileSizeLimit limit(16);
    MeetingDetectionConfig changed;
    changed.enabled = false;
    auto failed = save_meeting_detection_config(changed);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Failed to write meeting detection config: ")) << failed.error();
  }
  EXPECT_EQ(read_file(FILE_NAME), before);
  EXPECT_EQ(files_in_folder(), 1u);

  // A folder standing at the target refuses the rename.
  const auto blocked = app_dir() / "blocked.json";
  // A file cannot be renamed over a folder, so here the temporary is written in full and the
  // failure comes at the last step, after which it still has to be removed.
  std::filesystem::create_directories(blocked / "inside");
  auto moved = write_config_atomic(blocked, "{}");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().starts_with("Failed to move meeting detection config into place: ")) << moved.error();
  EXPECT_EQ(files_in_folder(), 2u);  // the target file and the folder, no temporary
}

TEST_F(MeetingDetectionConfigTest, TheDispatcherDecoderCarriesTheReaderText) {
  // Command arguments are decoded by the JSON library's get, which reports failure by throwing.
  // The exception must carry the reader's message unchanged, without the file path or fall-back
  // wording of the load.
  auto argument = util::OrderedJson::parse(R"({"check_interval_seconds": "5"})");
  try {
    (void)argument.get<MeetingDetectionConfig>();
    FAIL() << "decoded a string interval";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid type: string \"5\", expected u64");
  }
  EXPECT_EQ(util::OrderedJson::parse("{}").get<MeetingDetectionConfig>(), MeetingDetectionConfig{});
}

}  // namespace
}  // namespace corvane::config::meeting_detection
