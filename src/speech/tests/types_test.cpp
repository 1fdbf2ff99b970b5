/*
 * Fixes the stored JSON of word timings and transcript updates, the texts of transcription errors
 * and the names of provider types. Values are written and compared as exact text, then read back
 * and compared as values, so drift on either side is caught. Refused input is checked by its full
 * message, which makes the wording and the order in which faults are found part of what is tested.
 * The update tests build on one sample record and its golden text, which must change together.
 */
#include "speech/types.h"

#include <gtest/gtest.h>

#include "speech/batch/transcript_update.h"
#include "util/json.h"

namespace corvane::speech {
namespace {

TEST(WordTimingJson, WritesTheStoredFormByteForByte) {
  // Whole seconds keep their ".0" and an absent confidence leaves no key behind, in both the
  // compact and the pretty form.
  const WordTiming plain{"hi", 1.0, 1.5, std::nullopt};
  EXPECT_EQ(util::to_compact(to_json(plain)), R"({"word":"hi","startSec":1.0,"endSec":1.5})");
  EXPECT_EQ(util::to_pretty(to_json(plain)), "{\n  \"word\": \"hi\",\n  \"startSec\": 1.0,\n  \"endSec\": 1.5\n}");
  // A 32-bit confidence keeps its short form; a non-finite time is null.
  const WordTiming sure{"ok", 2.0, std::numeric_limits<double>::infinity(), 0.9f};
  EXPECT_EQ(util::to_compact(to_json(sure)), R"({"word":"ok","startSec":2.0,"endSec":null,"confidence":0.9})");
}

TEST(WordTimingJson, ReadsTheStoredFormStrictly) {
  struct Case {
    const char* text;
    std::optional<WordTiming> expected;
    const char* error;
  };
  // Integer times are accepted and become doubles, and an unknown key is skipped even when its
  // value is nested. Keys match by exact spelling: "start_sec" counts as unknown, so startSec is
  // reported missing, and "Word" beside "word" is no repeat, so the error in that row is about the
  // second startSec.
  const Case cases[] = {
      {R"({"word":"hi","startSec":1.0,"endSec":1.5})", WordTiming{"hi", 1.0, 1.5, std::nullopt}, ""},
      {R"({"word":"hi","startSec":1,"endSec":2,"confidence":null})", WordTiming{"hi", 1.0, 2.0, std::nullopt}, ""},
      {R"({"word":"a","startSec":0,"endSec":1,"speaker":{"x":[1]},"confidence":0.9})", WordTiming{"a", 0, 1, 0.9f},
       ""},
      {R"({"word":"hi","start_sec":1.0,"endSec":1.5})", std::nullopt, "missing field `startSec`"},
      {R"({"word":"hi","Word":"x","startSec":1,"endSec":2,"startSec":3})", std::nullopt, "duplicate field `startSec`"},
      {R"({"word":7,"startSec":1,"endSec":2})", std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"({"word":"x","startSec":1,"endSec":2,"confidence":"high"})", std::nullopt,
       R"(invalid type: string "high", expected f32)"},
  };
  for (const auto& c : cases) {
    // The parser takes only a list, so each object is wrapped in one. The expected errors are
    // those of the element itself, with no position added.
    const std::string list = std::string("[") + c.text + "]";
    auto words = parse_word_timings(list);
    if (c.expected) {
      ASSERT_TRUE(words) << c.text << ": " << words.error();
      ASSERT_EQ(words->size(), 1u);
      EXPECT_EQ(words->front(), *c.expected) << c.text;
    } else {
      ASSERT_FALSE(words) << c.text;
      EXPECT_EQ(words.error(), c.error) << c.text;
    }
  }
  // Read and written again: 1 becomes 1.0, a null confidence is left out, 0.9 stays 0.9.
  auto again = parse_word_timings(R"([{"word":"hi","startSec":1,"endSec":2,"confidence":null},)"
                                  R"({"word":"b","startSec":2,"endSec":3,"confidence":0.9}])");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(util::to_compact(to_json(*again)),
            R"([{"word":"hi","startSec":1.0,"endSec":2.0},{"word":"b","startSec":2.0,"endSec":3.0,"confidence":0.9}])");
  EXPECT_FALSE(parse_word_timings(R"({"word":"hi","startSec":1,"endSec":2})")) << "not a list";
}

TEST(TranscriptionErrorText, EveryKindDisplaysItsText) {
  const std::pair<TranscriptionError, const char*> cases[] = {
      {TranscriptionError::model_not_loaded(), "No transcription model is loaded"},
      {TranscriptionError::audio_too_short(0, 1600), "Audio too short: 0 samples (minimum 1600)"},
      {TranscriptionError::engine_failed("boom"), "Transcription engine failed: boom"},
      {TranscriptionError::timeout("Request timed out. The API server may be overloaded."),
       "Transcription engine failed: Request timed out. The API server may be overloaded."},
      {TranscriptionError::language_not_supported("xx"), "Language 'xx' is not supported by this provider"},
  };
  // A timeout reads like an engine failure to the user, so the displayed text can't tell the two
  // apart; only the kind does.
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
  EXPECT_NE(TranscriptionError::timeout("a"), TranscriptionError::engine_failed("a")) << "kinds stay apart";
}

TEST(ProviderTypeName, RoundTripsTheFourNames) {
  for (auto type : {ProviderType::LocalBatch, ProviderType::RemoteBatch, ProviderType::LocalStreaming,
                    ProviderType::RemoteStreaming}) {
    EXPECT_EQ(provider_type_from_name(provider_type_name(type)), type);
  }
  // The round trip would also pass if the names were listed in another order, so one name is
  // checked literally.
  EXPECT_EQ(provider_type_name(ProviderType::RemoteStreaming), "RemoteStreaming");
  // Names compare case-sensitively, and an unknown one gives nullopt instead of a default.
  EXPECT_EQ(provider_type_from_name("remotestreaming"), std::nullopt);
}

}  // namespace

namespace batch {
namespace {

// Sets the fields that GOLDEN_PLAIN spells out. is_partial keeps its default of false, and speaker
// and word_timestamps stay empty, so neither appears in the written text.
TranscriptUpdate sample_update() {
  TranscriptUpdate u;
  u.text = "Hello there.";
  u.timestamp = "14:03:27";
  u.source = "Audio";
  u.sequence_id = 3;
  u.chunk_start_time = 12.5;
  u.confidence = 0.85f;
  u.audio_start_time = 12.5;
  u.audio_end_time = 14.0;
  u.duration = 1.5;
  return u;
}

// The 32-bit confidence 0.85f must appear as 0.85, not as the longer digits of its value widened
// to double.
constexpr const char* GOLDEN_PLAIN =
    R"({"text":"Hello there.","timestamp":"14:03:27","source":"Audio","sequence_id":3,"chunk_start_time":12.5,)"
    R"("is_partial":false,"confidence":0.85,"audio_start_time":12.5,"audio_end_time":14.0,"duration":1.5})";

TEST(TranscriptUpdateJson, WritesCompactRecordAndReadsItBack) {
  const auto plain = sample_update();
  EXPECT_EQ(util::to_compact(to_json(plain)), GOLDEN_PLAIN);
  auto back = parse_transcript_update(GOLDEN_PLAIN);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, plain);

  // The two optional members come last, after duration, so comparing the tail of the text is
  // enough to check them; reading the whole text back covers the rest.
  auto full = sample_update();
  full.speaker = "mic";
  full.word_timestamps = std::vector<WordTiming>{{"Hello", 12.5, 12.9, std::nullopt}, {"there.", 13.0, 13.6, 0.5f}};
  const std::string text = util::to_compact(to_json(full));
  EXPECT_TRUE(text.ends_with(R"("duration":1.5,"speaker":"mic","word_timestamps":[{"word":"Hello","startSec":12.5,)"
                             R"("endSec":12.9},{"word":"there.","startSec":13.0,"endSec":13.6,"confidence":0.5}]})"))
      << text;
  auto full_back = parse_transcript_update(text);
  ASSERT_TRUE(full_back) << full_back.error();
  EXPECT_EQ(*full_back, full);
}

TEST(TranscriptUpdateJson, ReadingRefusesWhatIsMissingRepeatedOrShort) {
  std::string with_null = GOLDEN_PLAIN;
  // Inserting at size() - 1 puts the members just before the closing brace. Null optionals read as
  // absent and the unknown meeting_id is skipped, so the result equals the plain sample.
  with_null.insert(with_null.size() - 1, R"(,"speaker":null,"word_timestamps":null,"meeting_id":"m1")");
  auto nulls = parse_transcript_update(with_null);
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_EQ(*nulls, sample_update());

  // The second row lacks most fields too, yet the repeat is what gets reported. In the fourth, the
  // first "3," in the golden text is the sequence_id, and replacing one character turns 3 into -3,
  // which an unsigned field refuses.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"text":"a","timestamp":"t","sequence_id":0})", "missing field `source`"},
      {R"({"text":"a","text":"b"})", "duplicate field `text`"},
      {R"(["a","t","Audio",1,0.0,false,0.5,0.0,1.0,1.0,null])",
       "invalid length 11, expected struct TranscriptUpdate with 12 elements"},
      {std::string(GOLDEN_PLAIN).replace(std::string(GOLDEN_PLAIN).find("3,"), 1, "-3"),
       "invalid value: integer `-3`, expected u64"},
      {R"("text")", R"(invalid type: string "text", expected struct TranscriptUpdate)"},
  };
  for (const auto& [text, error] : refused) {
    auto parsed = parse_transcript_update(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), error) << text;
  }

  // The array form is positional, in the order the object form writes its members. It needs all
  // twelve elements, so an absent speaker must be given as null rather than left out, as the
  // eleven-element row above shows.
  auto array = parse_transcript_update(R"(["a","t","Audio",1,0.0,true,0.5,0.0,1.0,1.0,"system",)"
                                       R"([{"word":"a","startSec":0,"endSec":1}]])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->speaker, "system");
  EXPECT_TRUE(array->is_partial);
  EXPECT_EQ(array->word_timestamps, (std::vector<WordTiming>{{"a", 0.0, 1.0, std::nullopt}}));
}

}  // namespace
}  // namespace batch
}  // namespace corvane::speech
