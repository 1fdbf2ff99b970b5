/*
 * Pins down the custom words settings in two ways of reading: a lenient one for the file on disk
 * and a strict one for command arguments. The lenient read swaps a wrongly typed key for its
 * default and fails when the text can't be read or parsed; from_json_strict turns the same kind of
 * mistake into an error text. Startup and save write the same file that the getters read back.
 * Answers are compared as compact JSON text, so key order and number format count as well as
 * values.
 */
#include "config/custom_words.h"

#include "settings_test_support.h"
#include "util/json.h"
#include "util/testing/answer_schema.h"

namespace corvane::config::custom_words {
namespace {

using testing::golden;
using util::OrderedJson;

class CustomWordsTest : public testing::SettingsFolderTest {};

TEST_F(CustomWordsTest, MissingFileAnswersDefaultsAndCreatesNothing) {
  auto answer = command::get_custom_words_config();
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(util::to_compact(*answer), golden("custom_words_default_answer.json"));
  EXPECT_ANSWER_MATCHES_SCHEMA("get_custom_words_config", *answer);
  EXPECT_FALSE(exists(FILE_NAME));
}

TEST_F(CustomWordsTest, FileIsReadKeyByKey) {
  struct Case {
    const char* file;
    const char* answer;
  };
  // In the third case the string "false" is not a boolean, so enabled falls back to true; the
  // integer 1 is a valid threshold and comes back as 1.0; an object in place of the list gives no
  // words. In the fourth, entries without a string word are dropped, while an empty word stays and
  // its badly typed category and threshold become null.
  const Case cases[] = {
      {"{}", R"({"enabled":true,"matching_threshold":0.2,"words":[]})"},
      {"[]", R"({"enabled":true,"matching_threshold":0.2,"words":[]})"},
      {R"({"enabled":"false","matching_threshold":1,"words":{"word":"x"}})",
       R"({"enabled":true,"matching_threshold":1.0,"words":[]})"},
      {R"({"enabled":false,"words":[{"category":"p"},{"word":7},{"word":"","category":3,"threshold":"0.5"},)"
       R"({"word":"Ada","category":"name","threshold":0.5,"extra":1}]})",
       R"({"enabled":false,"matching_threshold":0.2,"words":[{"word":"","category":null,"threshold":null},)"
       R"({"word":"Ada","category":"name","threshold":0.5}]})"},
  };
  for (const auto& c : cases) {
    write_file(FILE_NAME, c.file);
    auto answer = command::get_custom_words_config();
    ASSERT_TRUE(answer) << c.file << ": " << answer.error();
    EXPECT_EQ(util::to_compact(*answer), c.answer) << c.file;
    EXPECT_ANSWER_MATCHES_SCHEMA("get_custom_words_config", *answer);
  }
}

TEST_F(CustomWordsTest, UnparsableFileFailsAndStaysUntouched) {
  write_file(FILE_NAME, "{\"enabled\": tru");
  auto config = get_custom_words_config();
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().starts_with("Failed to parse custom words config: ")) << config.error();
  EXPECT_NE(config.error().find("at line 1 column"), std::string::npos) << config.error();
  EXPECT_EQ(read_file(FILE_NAME), "{\"enabled\": tru");

  // A directory under the file's name makes reading fail before any parsing, which reaches the
  // other error prefix. The file has to go first, or the directory can't be created.
  std::filesystem::remove(file(FILE_NAME));
  std::filesystem::create_directory(file(FILE_NAME));
  auto unreadable = get_custom_words_config();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Failed to read custom words config: ")) << unreadable.error();
}

TEST_F(CustomWordsTest, StartupWritesDefaultsOnceAndSaveRoundTrips) {
  ASSERT_TRUE(initialize_custom_words_config());
  EXPECT_EQ(read_file(FILE_NAME), golden("custom_words_default.json"));

  // The same non-ASCII word appears twice and both entries must survive, as must a threshold above
  // 1. The fractions 0.75 and 1.5 are exact in binary, so comparing after the trip through text is
  // reliable.
  CustomWordsConfigData mine{false, 0.75f, {{"Ümit", "name", std::nullopt}, {"Ümit", std::nullopt, 1.5f}}};
  ASSERT_TRUE(save_custom_words_config(mine));
  ASSERT_TRUE(initialize_custom_words_config());  // present: left alone
  auto back = get_custom_words_config();
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, mine);
  // Only the file remains: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(app_dir()), {}), 1);
}

TEST_F(CustomWordsTest, StrictArgumentReading) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  // Unknown keys pass at both levels and null passes for the optional category and threshold, but
  // a missing required key or a wrong type is an error.
  const Case cases[] = {
      {R"({"enabled":true,"matching_threshold":0.2,"words":[{"word":"a","other":1}],"more":2})", nullptr},
      {R"({"enabled":true,"matching_threshold":0.2,"words":[{"word":"a","category":null,"threshold":null}]})", nullptr},
      {R"({"enabled":true,"matching_threshold":0.2})", "missing field `words`"},
      {R"({"enabled":true,"matching_threshold":0.2,"words":[{"category":"x"}]})", "missing field `word`"},
      {R"({"enabled":"yes","matching_threshold":0.2,"words":[]})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"enabled":true,"matching_threshold":"0.2","words":[]})", "invalid type: string \"0.2\", expected f32"},
      {R"([true,0.2,[]])", "invalid type: sequence, expected struct CustomWordsConfigData"},
  };
  for (const auto& c : cases) {
    auto parsed = from_json_strict(OrderedJson::parse(c.json));
    if (c.error == nullptr) {
      EXPECT_TRUE(parsed) << c.json << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.json;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace corvane::config::custom_words
