/*
 * Checks how word times inside a segment become times in the whole recording, and the names of the
 * batch job kinds. Segment start and word times are rounded to milliseconds. Words with negative
 * or non-finite times are dropped with a warning, while the others keep their order.
 */
#include "audio/common/audio_job_helpers.h"

#include <gtest/gtest.h>

#include <limits>

#include "audio/tests/meeting_folder_fixture.h"

namespace corvane::audio::common {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST(OffsetWords, OffsetAndTimesAreRoundedToWholeMilliseconds) {
  struct Case {
    double segment_start;
    WordTiming word;
    double start, end;
  } cases[] = {
      {12.3456, {"a", 0.0004, 0.25, 0.9}, 12.346, 12.596},
      {0.0025, {"b", 0.0, 0.001, {}}, 0.003, 0.004},   // halves away from zero, not to even
      {-4.0, {"c", 0.0004, 0.0015, {}}, 0.0, 0.002},   // a negative start gives no offset
      {NaN, {"d", 1.0, 2.0, {}}, 1.0, 2.0},
      {1.0, {"e", -0.0, -0.0, {}}, 1.0, 1.0},          // negative zero counts as zero
  };
  // First case: 12.3456 rounds to 12.346; the word start 0.0004 rounds to 0 and its end adds 0.25,
  // giving 12.346 and 12.596. An unusable segment start counts as 0, so the word keeps its own
  // rounded times.
  for (const auto& c : cases) {
    auto out = offset_words_to_recording_relative({c.word}, c.segment_start);
    ASSERT_EQ(out.size(), 1u) << c.word.word;
    EXPECT_DOUBLE_EQ(out[0].start_sec, c.start) << c.word.word;
    EXPECT_DOUBLE_EQ(out[0].end_sec, c.end) << c.word.word;
    EXPECT_EQ(out[0].word, c.word.word);
    EXPECT_EQ(out[0].confidence, c.word.confidence);
  }
}

TEST(OffsetWords, BadWordsAreDroppedWithAWarningAndTheRestKeepTheirOrder) {
  // The log collector has to exist before the call whose warnings it records.
  testing::LogLines logs;
  auto out = offset_words_to_recording_relative(
      {{"first", 0.1, 0.2, {}}, {"neg", -0.01, 0.5, {}}, {"inf", 0.3, inf, {}}, {"nan", NaN, 0.4, {}},
       {"last", 0.5, 0.6, {}}},
      2.0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].word, "first");
  // Both dropped neighbours and the order are visible here: "last" follows "first" directly.
  EXPECT_EQ(out[1].word, "last");
  EXPECT_DOUBLE_EQ(out[1].start_sec, 2.5);
  EXPECT_TRUE(logs.has(util::LogLevel::Warn,
                       "offset_words_to_recording_relative: dropping bad word \"neg\" (start=-0.01, end=0.5)"));
  EXPECT_TRUE(logs.has(util::LogLevel::Warn,
                       "offset_words_to_recording_relative: dropping bad word \"inf\" (start=0.3, end=inf)"));
  EXPECT_TRUE(offset_words_to_recording_relative({}, 1.0).empty());
}

TEST(BatchAudioJobName, IsTheVariantName) {
  EXPECT_EQ(batch_audio_job_name(BatchAudioJob::Import), "Import");
  EXPECT_EQ(batch_audio_job_name(BatchAudioJob::Retranscription), "Retranscription");
}

}  // namespace
}  // namespace corvane::audio::common
