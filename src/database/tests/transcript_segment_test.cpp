// The transcript segment record's one reader and writer: both JSON forms, the default timestamp with its
// warning, the reader's messages and the writer's key order.
#include "database/transcript_segment.h"

#include <gtest/gtest.h>

#include "util/testing/log_capture.h"

namespace corvane::database {
namespace {

using util::OrderedJson;
using util::testing::LogCapture;

// A parse error is recorded without stopping the test, and an empty document goes on to the
// reader. Inputs passed here must therefore be well-formed JSON, so that a refusal seen later
// comes from the record's reader and not from the parser.
OrderedJson doc(std::string_view text) {
  auto parsed = util::parse_strict(text);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : OrderedJson();
}

constexpr std::string_view kWarning =
    "TranscriptSegment.timestamp was absent; defaulting to epoch sentinel (1970-01-01T00:00:00Z). Caller should "
    "supply an explicit wall-clock.";

TEST(TranscriptSegmentRecord, ObjectAndSequenceFormsReadTheSameSegment) {
  // The times are exact in binary, but 0.9f is not. It must still be written as 0.9, not as the
  // longer digits it gets when widened to double.
  TranscriptSegment full{"s1", "hello", "2025-03-04T09:15:00Z", 1.5, 2.0, 0.5, "mic", 7,
                         std::vector<WordTiming>{{"hello", 1.5, 2.0, 0.9f}}};
  const std::string written = util::to_compact(to_json(full));
  EXPECT_EQ(written,
            R"({"id":"s1","text":"hello","timestamp":"2025-03-04T09:15:00Z","audio_start_time":1.5,)"
            R"("audio_end_time":2.0,"duration":0.5,"speaker":"mic","sequence_id":7,)"
            R"("words":[{"word":"hello","startSec":1.5,"endSec":2.0,"confidence":0.9}]})");
  EXPECT_EQ(*transcript_segment_from_json(doc(written)), full);
  // The positions follow the writer's key order. The nested word keeps its object form.
  EXPECT_EQ(*transcript_segment_from_json(doc(
                R"(["s1","hello","2025-03-04T09:15:00Z",1.5,2.0,0.5,"mic",7,[{"word":"hello","startSec":1.5,"endSec":2.0,"confidence":0.9}]])")),
            full);

  // Unknown keys are ignored; nulls and missing keys leave the optionals empty; written back, only the three
  // required keys remain.
  auto bare = transcript_segment_from_json(doc(R"({"extra":[1],"text":"t","id":"s2","timestamp":"ts","speaker":null})"));
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(*bare, (TranscriptSegment{"s2", "t", "ts"}));
  EXPECT_EQ(util::to_compact(to_json(*bare)), R"({"id":"s2","text":"t","timestamp":"ts"})");
  // Empty optionals still need their places here: three strings and six nulls make up the nine
  // elements.
  EXPECT_EQ(*transcript_segment_from_json(doc(R"(["s2","t","ts",null,null,null,null,null,null])")), *bare);
}

TEST(TranscriptSegmentRecord, MissingTimestampTakesTheEpochWithOneWarningPerSegment) {
  LogCapture logs;
  auto read = transcript_segments_from_json(doc(R"([{"id":"a","text":"x"},{"id":"b","text":"y"},)"
                                                R"({"id":"c","text":"z","timestamp":"t"}])"));
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].timestamp, "1970-01-01T00:00:00Z");
  EXPECT_EQ((*read)[1].timestamp, "1970-01-01T00:00:00Z");
  EXPECT_EQ((*read)[2].timestamp, "t");
  // The third segment brings its own timestamp, so the count is two, not three.
  EXPECT_EQ(logs.count_containing(kWarning), 2u);
}

TEST(TranscriptSegmentRecord, RefusalsNameTheFault) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // An absent timestamp has a default, but an explicit null is refused, unlike the null speaker
  // accepted above. The array cases sit on either side of the required nine elements, with 2 and
  // 10, and get different messages.
  const Case cases[] = {
      {R"({"id":"a"})", "missing field `text`"},
      {R"({"id":5,"text":"x"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","text":"x","timestamp":null})", "invalid type: null, expected a string"},
      {R"({"id":"a","text":"x","sequence_id":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":"a","text":"x","audio_start_time":"1"})", R"(invalid type: string "1", expected f64)"},
      {R"({"id":"a","text":"x","words":[{"word":"w"}]})", "missing field `startSec`"},
      {R"("a segment")", R"(invalid type: string "a segment", expected struct TranscriptSegment)"},
      {R"(["a","x"])", "invalid length 2, expected struct TranscriptSegment with 9 elements"},
      {R"(["a","x","t",null,null,null,null,null,null,null])", "invalid length 10, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto read = transcript_segment_from_json(doc(c.json));
    // The assertion ends the test at the first input wrongly accepted, so error() is read only
    // from a refusal.
    ASSERT_FALSE(read) << c.json;
    EXPECT_EQ(read.error(), c.error) << c.json;
  }
  // A repeated key is caught while parsing, before any record is read. It cannot go through doc(),
  // which would report the parse error as a test failure.
  EXPECT_EQ(util::parse_strict(R"({"id":"a","text":"x","id":"b"})").error(), "duplicate field `id`");
  // The list reader checks the outer shape first: the object also lacks text, yet the message is
  // about the map.
  EXPECT_EQ(transcript_segments_from_json(doc(R"({"id":"a"})")).error(), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace corvane::database
