// The update records of the transcript-editing commands: their object and sequence forms and the reader's
// messages, also as the command dispatcher decodes an `updates` list.
#include "api/transcript_edit.h"

#include <gtest/gtest.h>

#include <vector>

#include "shell/dispatcher.h"

namespace corvane::api {
namespace {

using util::OrderedJson;

// Text that does not parse fails the test with the parser's message, and the caller goes on with a
// null document.
OrderedJson doc(std::string_view text) {
  auto parsed = util::parse_strict(text);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : OrderedJson();
}

TEST(TranscriptUpdates, ReadObjectsAndPairsAndRefuseEverythingElse) {
  EXPECT_EQ(*text_update_from_json(doc(R"({"id":"t1","text":"x","extra":1})")), (TranscriptTextUpdate{"t1", "x"}));
  EXPECT_EQ(*text_update_from_json(doc(R"(["t1","x"])")), (TranscriptTextUpdate{"t1", "x"}));
  EXPECT_EQ(*speaker_update_from_json(doc(R"({"speaker":"Ann","id":"t2"})")), (TranscriptSpeakerUpdate{"t2", "Ann"}));

  struct Case {
    std::string_view json;
    // Chooses the reader: true for the speaker record, false for the text record.
    bool speaker;
    std::string_view error;
  };
  // The expected messages show the order of the checks. `["t1"]` and `["t1","x","y"]` are refused
  // for their length, while `[1,"x"]` has the right length and is refused for the type of its
  // first element. A bare `5` matches neither form, so the message names the struct instead of a
  // field.
  const Case cases[] = {
      {R"({"id":"t1"})", true, "missing field `speaker`"},
      {R"({"text":"x"})", false, "missing field `id`"},
      {R"({"id":"t1","text":5})", false, "invalid type: integer `5`, expected a string"},
      {R"(5)", false, "invalid type: integer `5`, expected struct TranscriptTextUpdate"},
      {R"("t1")", true, R"(invalid type: string "t1", expected struct TranscriptSpeakerUpdate)"},
      {R"(["t1"])", false, "invalid length 1, expected struct TranscriptTextUpdate with 2 elements"},
      {R"(["t1","x","y"])", true, "invalid length 3, expected fewer elements in array"},
      {R"([1,"x"])", true, "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    const OrderedJson value = doc(c.json);
    const std::string error =
        c.speaker ? speaker_update_from_json(value).error() : text_update_from_json(value).error();
    EXPECT_EQ(error, c.error) << c.json;
  }
  // A repeated key never reaches the reader: the strict parser refuses it.
  EXPECT_EQ(util::parse_strict(R"({"id":"a","id":"b","text":"x"})").error(), "duplicate field `id`");
}

TEST(TranscriptUpdates, OneBadElementRefusesTheWholeList) {
  // One list may mix both forms: an object first, then a pair.
  auto good = shell::decode_json<std::vector<TranscriptSpeakerUpdate>>(doc(R"([{"id":"a","speaker":"A"},["b","B"]])"));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, (std::vector<TranscriptSpeakerUpdate>{{"a", "A"}, {"b", "B"}}));
  // The first element is valid and the second lacks its speaker. No partial list comes back, and
  // the message is the element's own, without its position.
  auto bad = shell::decode_json<std::vector<TranscriptSpeakerUpdate>>(doc(R"([{"id":"a","speaker":"A"},{"id":"b"}])"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "missing field `speaker`");
}

}  // namespace
}  // namespace corvane::api
