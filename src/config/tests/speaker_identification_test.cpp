/*
 * Checks a settings record whose reader may also correct the file it reads. Reading upgrades an
 * old detection method and resets labels that differ from the defaults, then writes the result
 * back. The tests follow that path through a successful write, a failing one and a file that needs
 * no change. Flags that outlive a single test take part in it, so the fixture resets them before
 * each one.
 */
#include "config/speaker_identification.h"

#include "settings_test_support.h"
#include "util/json.h"
#include "util/testing/answer_schema.h"

namespace corvane::config::speaker_identification {
namespace {

using testing::golden;
using util::OrderedJson;

class SpeakerIdentificationTest : public testing::SettingsFolderTest {
 protected:
  void SetUp() override {
    SettingsFolderTest::SetUp();
    // Without this, a write-back that failed in one test could silence the logging and writing
    // that a later test expects.
    reset_write_back_flags_for_tests();
  }
};

TEST_F(SpeakerIdentificationTest, MissingFileAnswersDefaultsWithoutWriting) {
  auto answer = command::get_speaker_identification_config();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(util::to_compact(*answer), golden("speaker_identification_default_answer.json"));
  EXPECT_ANSWER_MATCHES_SCHEMA("get_speaker_identification_config", *answer);
  EXPECT_FALSE(exists(FILE_NAME));
}

TEST_F(SpeakerIdentificationTest, ReadingCorrectsTheFileOnce) {
  const std::string canonical_disabled = R"({"enabled":false,"detection_method":"channel","host_label":"Host",)"
                                         R"("guest_label":"Guest","rms_hysteresis":2})";
  struct Case {
    std::string file;
    SpeakerIdentificationConfig answer;
    bool rewritten;
    const char* log;  // a line the reading logs, or nullptr
  };
  SpeakerIdentificationConfig disabled;
  disabled.enabled = false;
  disabled.rms_hysteresis = 2;
  SpeakerIdentificationConfig upper;
  upper.detection_method = "RMS";
  upper.enabled = false;
  // The upgrade matches lowercase "rms" exactly and also turns enabled on, while "RMS" stays as it
  // is, still disabled. A missing label counts as different from the default, and so does "host "
  // with its trailing space. Mistyped values such as "no" for enabled take their defaults.
  const Case cases[] = {
      {canonical_disabled, disabled, false, nullptr},
      {R"({"detection_method":"rms","enabled":false,"host_label":"Host","guest_label":"Guest"})", {}, true,
       "Auto-upgrading speaker identification config: detection_method 'rms' \u2192 'channel', enabled \u2192 true"},
      {R"({"host_label":"Alice","guest_label":"Guest"})", {}, true,
       "Resetting speaker identification labels to canonical defaults (was host=Some(\"Alice\"), guest=Some(\"Guest\"))"},
      {"{}", {}, true, "(was host=None, guest=None)"},
      {R"({"detection_method":"RMS","enabled":false,"host_label":"Host","guest_label":"Guest"})", upper, false,
       nullptr},
      {R"({"enabled":"no","rms_hysteresis":"x","host_label":"host ","guest_label":"Guest"})", {}, true, "host=Some(\"host \")"},
  };
  for (const auto& c : cases) {
    write_file(FILE_NAME, c.file);
    testing::LogCapture logs;
    auto config = get_speaker_identification_config();
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*config, c.answer) << c.file;
    if (c.log) {
      EXPECT_EQ(logs.count_containing(c.log), 1u) << c.file;
    }
    if (c.rewritten) {
      EXPECT_EQ(read_file(FILE_NAME), to_file_text(c.answer)) << c.file;
      // The corrected file is canonical: the next reading writes nothing.
      auto before = std::filesystem::last_write_time(file(FILE_NAME));
      // Moving the time back an hour makes a rewrite visible even if it falls within the same
      // clock tick.
      std::filesystem::last_write_time(file(FILE_NAME), before - std::chrono::hours(1));
      ASSERT_TRUE(get_speaker_identification_config());
      EXPECT_EQ(std::filesystem::last_write_time(file(FILE_NAME)), before - std::chrono::hours(1)) << c.file;
    } else {
      // The compact text would not survive a rewrite, so equal bytes mean that the file was left
      // alone.
      EXPECT_EQ(read_file(FILE_NAME), c.file);
    }
  }
}

// Saving writes the labels as given, and the next reading resets them. The disabled switch and the
// hysteresis of 1.1 survive, so the correction touches only the labels here.
TEST_F(SpeakerIdentificationTest, SavedLabelsHoldUntilTheNextReading) {
  SpeakerIdentificationConfig mine{false, "channel", "Me", "Them", 1.1f};
  ASSERT_TRUE(command::save_speaker_identification_config(mine));
  EXPECT_NE(read_file(FILE_NAME).find("\"host_label\": \"Me\""), std::string::npos);
  SpeakerIdentificationConfig expected = mine;
  expected.host_label = "Host";
  expected.guest_label = "Guest";
  EXPECT_EQ(*get_speaker_identification_config(), expected);
  SpeakerIdentificationConfig defaults;
  ASSERT_TRUE(write_config_to_disk(file(FILE_NAME), defaults));
  EXPECT_EQ(read_file(FILE_NAME), golden("speaker_identification_default.json"));
}

TEST_F(SpeakerIdentificationTest, FailedWriteBackIsLoggedOnceAndNotRetried) {
  write_file(FILE_NAME, R"({"host_label":"Alice","guest_label":"Bob"})");
  testing::LogCapture logs;
  {
    // Writes beyond a few bytes fail, as in a folder that refuses new files (tests run as root).
    testing::FileSizeLimit limit(8);
    // Every reading still answers the corrected labels from memory, but the three together log one
    // reset and one failure, so the write is not tried again.
    for (int i = 0; i < 3; ++i) {
      auto config = get_speaker_identification_config();
      ASSERT_TRUE(config) << config.error();
      EXPECT_EQ(config->host_label, "Host");
    }
  }
  EXPECT_EQ(logs.count_containing("Failed to persist speaker label reset: "), 1u);
  EXPECT_EQ(logs.count_containing("(will retry on next launch)"), 1u);
  EXPECT_EQ(logs.count_containing("Resetting speaker identification labels"), 1u);
  // The failed write must leave the old file whole, not cut off at 8 bytes.
  EXPECT_EQ(read_file(FILE_NAME), R"({"host_label":"Alice","guest_label":"Bob"})");
}

TEST_F(SpeakerIdentificationTest, ErrorsAndStrictArgument) {
  write_file(FILE_NAME, "{\"enabled\":");
  auto broken = get_speaker_identification_config();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to parse speaker identification config: ")) << broken.error();

  EXPECT_EQ(from_json_strict(OrderedJson::parse(R"({"enabled":true,"detection_method":"channel","host_label":"H",)"
                                                R"("guest_label":"G"})"))
                .error(),
            "missing field `rms_hysteresis`");
  // The wrong type is reported although other required fields are missing too, so a bad value
  // comes before an absent one.
  EXPECT_EQ(from_json_strict(OrderedJson::parse(R"({"host_label":null})")).error(),
            "invalid type: null, expected a string");
}

}  // namespace
}  // namespace corvane::config::speaker_identification
