/*
 * Checks the VAD settings from file to answer and back. Files are read leniently, key by key,
 * while command arguments go through a strict reader that refuses what the lenient one repairs.
 * Saving merges into the stored object, so the tests look at the exact bytes left on disk as well
 * as the values read back.
 */
#include "config/vad_config.h"

#include "settings_test_support.h"
#include "util/json.h"
#include "util/testing/answer_schema.h"

namespace corvane::config::vad_config {
namespace {

using testing::golden;
using util::OrderedJson;

class VadConfigTest : public testing::SettingsFolderTest {};

TEST_F(VadConfigTest, MissingFileThenStartupWritesDefaults) {
  auto answer = command::get_vad_config();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(util::to_compact(*answer), golden("vad_config_default_answer.json"));
  EXPECT_ANSWER_MATCHES_SCHEMA("get_vad_config", *answer);
  EXPECT_FALSE(exists(FILE_NAME));

  ASSERT_TRUE(initialize_vad_config());
  EXPECT_EQ(read_file(FILE_NAME), golden("vad_config_default.json"));
  EXPECT_EQ(*get_vad_config(), VadConfigData{});
}

TEST_F(VadConfigTest, FileIsReadKeyByKey) {
  struct Case {
    const char* file;
    VadConfigData expected;
  };
  VadConfigData onset3;
  onset3.onset_frames = 3;
  VadConfigData mixed;
  mixed.onset_frames = 2;
  VadConfigData low_bits;
  low_bits.redemption_time_ms = 500;
  low_bits.speech_threshold = 1.0f;
  low_bits.enabled = false;
  // In the second case only onset_frames survives: -3 is negative, "0.5" is a string and 14.0 is a
  // floating-point number, so each falls back to its default. The value 4294967796 is 4294967296 +
  // 500, and its low 32 bits give 500. An integer 1 is accepted as the threshold 1.0.
  const Case cases[] = {
      {R"({"onset_frames":3})", onset3},
      {R"({"prefill_frames":-3,"speech_threshold":"0.5","onset_frames":2,"hangover_frames":14.0,"enabled":"no"})",
       mixed},
      {R"({"prefill_frames":14.5})", VadConfigData{}},
      {R"({"redemption_time_ms":4294967796,"speech_threshold":1,"enabled":false})", low_bits},
      {"[1,2]", VadConfigData{}},
  };
  for (const auto& c : cases) {
    write_file(FILE_NAME, c.file);
    auto config = get_vad_config();
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(*config, c.expected) << c.file;
    EXPECT_ANSWER_MATCHES_SCHEMA("get_vad_config", *command::get_vad_config());
  }
  write_file(FILE_NAME, "not json");
  auto broken = get_vad_config();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Failed to parse VAD config: ")) << broken.error();
}

// Keys the record does not know are kept, nested values included, while onset_frames goes from 9
// to the saved 1. The file's keys come out in alphabetical order.
TEST_F(VadConfigTest, SaveMergesIntoTheStoredObject) {
  write_file(FILE_NAME, R"({"zeta_extra":{"keep":[1,2.5]},"onset_frames":9,"alpha":"x"})");
  VadConfigData mine;
  mine.speech_threshold = 0.3f;
  mine.redemption_time_ms = 700;
  ASSERT_TRUE(save_vad_config(mine));
  const std::string expected = R"({
  "alpha": "x",
  "enabled": true,
  "hangover_frames": 14,
  "onset_frames": 1,
  "prefill_frames": 14,
  "redemption_time_ms": 700,
  "silence_threshold": 0.20000000298023224,
  "speech_threshold": 0.30000001192092896,
  "zeta_extra": {
    "keep": [
      1,
      2.5
    ]
  }
})";
  EXPECT_EQ(read_file(FILE_NAME), expected);
  // The file holds the float widened to a double, 0.30000001192092896, which narrows back to
  // exactly 0.3f.
  EXPECT_EQ(get_vad_config()->speech_threshold, 0.3f);
  EXPECT_FALSE(exists("vad_config.json.bak"));
}

TEST_F(VadConfigTest, SaveOverMalformedFileKeepsABackup) {
  // The last two are valid JSON but not objects, so nothing can be merged into them. Each round
  // replaces the backup of the round before.
  for (const char* malformed : {"{\"onset_frames\": 3,", "[1]", "null"}) {
    write_file(FILE_NAME, malformed);
    ASSERT_TRUE(save_vad_config(VadConfigData{})) << malformed;
    EXPECT_EQ(read_file(FILE_NAME), golden("vad_config_default.json"));
    EXPECT_EQ(read_file("vad_config.json.bak"), malformed);
  }
}

TEST_F(VadConfigTest, StrictArgumentReading) {
  // Has no braces, so that each case can add its own last key.
  const std::string full =
      R"("enabled":true,"prefill_frames":14,"onset_frames":1,"hangover_frames":14,"speech_threshold":1,)"
      R"("silence_threshold":0.2)";
  struct Case {
    std::string json;
    const char* error;
  };
  // 4294967295 is the largest 32-bit value and passes; one more is refused, where the file reader
  // would keep the low bits. With several fields missing, the first in record order is named, but
  // a bad value is reported ahead of them.
  const Case cases[] = {
      {"{" + full + R"(,"redemption_time_ms":4294967295,"x":1})", nullptr},
      {"{" + full + "}", "missing field `redemption_time_ms`"},
      {R"({"enabled":true})", "missing field `prefill_frames`"},
      {"{" + full + R"(,"redemption_time_ms":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"prefill_frames":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"prefill_frames":14.5})", "invalid type: floating point `14.5`, expected u64"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto parsed = from_json_strict(OrderedJson::parse(c.json));
    if (c.error == nullptr) {
      ASSERT_TRUE(parsed) << c.json << ": " << parsed.error();
      EXPECT_EQ(parsed->speech_threshold, 1.0f);
      EXPECT_EQ(parsed->redemption_time_ms, 4294967295u);
    } else {
      ASSERT_FALSE(parsed) << c.json;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

TEST(VadConfigDebugForm, ShowsEveryFieldInOrder) {
  EXPECT_EQ(debug_form(VadConfigData{}),
            "VadConfigData { enabled: true, prefill_frames: 14, onset_frames: 1, hangover_frames: 14, "
            "speech_threshold: 0.3, silence_threshold: 0.2, redemption_time_ms: 500 }");
}

}  // namespace
}  // namespace corvane::config::vad_config
