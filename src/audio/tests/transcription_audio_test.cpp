/*
 * Checks the steps around a transcription request: refusing audio that is too short, cutting long
 * segments near a pause, assigning timed words to segments, building the records and choosing the
 * API key. Samples count 16 to the millisecond. Segment times are in milliseconds while word and
 * record times are in seconds, so the grouping and the record building both have to convert. The
 * key tests change the database and a store file in turn to show which of them wins.
 */
#include "audio/common/transcription_audio.h"

#include <gtest/gtest.h>

#include <numeric>

#include "audio/tests/meeting_folder_fixture.h"
#include "shell/kv_store.h"
#include "util/time_format.h"

namespace corvane::audio::common {
namespace {

namespace fs = std::filesystem;

TEST(MinimumTranscriptionAudio, RefusesLessThanAQuarterSecond) {
  EXPECT_TRUE(validate_minimum_transcription_audio(4'000, "Imported audio"));
  // 3,999 / 16 is 249.9, which the message rounds to 250ms: the refusal depends on the sample
  // count, not on the rounded figure. Likewise 1,000 / 16 = 62.5 is shown as 63ms.
  auto just_short = validate_minimum_transcription_audio(3'999, "Retranscription audio");
  ASSERT_FALSE(just_short);
  EXPECT_NE(just_short.error().find("(received about 250ms)"), std::string::npos);
  auto short_one = validate_minimum_transcription_audio(1'000, "Imported audio");
  ASSERT_FALSE(short_one);
  EXPECT_EQ(short_one.error(),
            "Imported audio is too short for speech detection and transcription. Minimum duration is 250ms "
            "(received about 63ms).");
}

// An end of 0 means "work it out from the sample count", for example 480,000 samples give 30,000
// ms, so a real end of 0 cannot be asked for.
SpeechSegment segment_of(std::size_t n, float value, double start = 0, double end = 0) {
  SpeechSegment s;
  s.samples.assign(n, value);
  s.start = start;
  s.end = end == 0 ? static_cast<double>(n) / 16.0 : end;  // milliseconds
  s.score = 0.75f;
  return s;
}

std::vector<std::size_t> sizes(const std::vector<SpeechSegment>& pieces) {
  std::vector<std::size_t> out;
  for (const auto& p : pieces) out.push_back(p.samples.size());
  return out;
}

TEST(SplitSegmentAtSilence, ShortSegmentsStayWhole) {
  // A segment of exactly the maximum length is still within the limit and comes back as one piece.
  auto pieces = split_segment_at_silence(segment_of(MAX_SEGMENT_SAMPLES, 0.1f), MAX_SEGMENT_SAMPLES);
  EXPECT_EQ(sizes(pieces), std::vector<std::size_t>{MAX_SEGMENT_SAMPLES});
}

TEST(SplitSegmentAtSilence, SilenceIsCutAtTheFirstWindowInRange) {
  // 60 s of zeros: the first window of the range (target - 48,000) wins every cut.
  auto pieces = split_segment_at_silence(segment_of(960'000, 0.0f), MAX_SEGMENT_SAMPLES);
  // The target is 400,000, so the first window starts at 352,000 and the cut falls 800 samples
  // into it. Two such cuts leave 960,000 - 705,600 = 254,400 samples, few enough to stay whole.
  EXPECT_EQ(sizes(pieces), (std::vector<std::size_t>{352'800, 352'800, 254'400}));
  for (const auto& p : pieces) EXPECT_EQ(p.score, 0.75f);
}

TEST(SplitSegmentAtSilence, LoudAudioIsCutWithOneSecondOverlapAndTimesInterpolated) {
  // 30 s of 0.5 from 1,000 ms to 31,000 ms: no window is quiet, the earliest wins, the cut runs 1 s further.
  auto pieces = split_segment_at_silence(segment_of(480'000, 0.5f, 1'000, 31'000), MAX_SEGMENT_SAMPLES);
  // The cut at 352,800 moves on by 16,000 samples to 368,800. The sizes add up to 480,000, so no
  // sample is in both pieces.
  ASSERT_EQ(sizes(pieces), (std::vector<std::size_t>{368'800, 111'200}));
  EXPECT_DOUBLE_EQ(pieces[0].start, 1'000);
  EXPECT_DOUBLE_EQ(pieces[0].end, 1'000 + 368'800 / 16.0);
  // The second piece starts where the first ends: 368,800 / 16 = 23,050 ms after the segment's
  // start, at 24,050 ms.
  EXPECT_DOUBLE_EQ(pieces[1].start, 1'000 + 368'800 / 16.0);
  EXPECT_DOUBLE_EQ(pieces[1].end, 31'000);
}

TEST(SplitSegmentAtSilence, FindsTheQuietestWindowAndKeepsEverySampleOnce) {
  SpeechSegment s = segment_of(700'000, 0.5f);
  std::iota(s.samples.begin(), s.samples.end(), 0.0f);  // distinct values to check the pieces' contents
  // Maps the indices to about 0.3 to 0.37: loud throughout, yet rising from sample to sample, so a
  // piece with samples lost, repeated or swapped would not match when joined.
  for (auto& v : s.samples) v = 0.3f + 1e-7f * v;
  for (std::size_t i = 420'000; i < 421'600; ++i) s.samples[i] = 0.001f;  // a pause 1.25 s past the target
  auto pieces = split_segment_at_silence(s, MAX_SEGMENT_SAMPLES);
  // The cut lands in the middle of the pause, 420,000 + 800, and not at the earliest window as in
  // the uniform cases.
  ASSERT_EQ(sizes(pieces), (std::vector<std::size_t>{420'800, 279'200}));
  std::vector<float> joined;
  for (const auto& p : pieces) joined.insert(joined.end(), p.samples.begin(), p.samples.end());
  EXPECT_EQ(joined, s.samples);
}

TEST(GroupWordsBySegment, WordsGoToEverySegmentTheyStartIn) {
  // Segments b and c overlap between 2,000 and 2,500 ms, so the word starting at 2.2 s belongs to
  // both.
  const std::vector<TimedText> segments = {{"a", 0, 1'000}, {"b", 1'000, 2'500}, {"c", 2'000, 3'000}, {"d", 5'000, 6'000}};
  EXPECT_EQ(group_words_by_segment(segments, {}), (std::vector<std::optional<std::vector<WordTiming>>>(4)));

  const std::vector<WordTiming> words = {{"one", 0.0, 0.4, {}}, {"two", 1.0, 1.2, {}}, {"three", 2.2, 2.9, {}}, {"four", 3.0, 3.5, {}}};
  auto grouped = group_words_by_segment(segments, words);
  ASSERT_EQ(grouped.size(), 4u);
  // The word at 1.0 s falls on the border of a and b and goes to b alone: a segment includes its
  // start but not its end.
  EXPECT_EQ(grouped[0], (std::vector<WordTiming>{words[0]}));
  EXPECT_EQ(grouped[1], (std::vector<WordTiming>{words[1], words[2]}));
  EXPECT_EQ(grouped[2], (std::vector<WordTiming>{words[2]})) << "a start equal to the end is outside";
  // A segment in which no word starts gets no list at all, as opposed to an empty one.
  EXPECT_FALSE(grouped[3]);
}

TEST(CreateTranscriptSegmentsWithWords, OneTrimmedRecordPerSegmentWithFreshIdsAndSecondTimes) {
  const std::vector<TimedText> segments = {{"  hello there \n", 1'500, 4'250}, {"again", 5'000, 6'000}};
  // Deliberately shorter than the segment list; the second record must simply end up without
  // words.
  const std::vector<std::optional<std::vector<WordTiming>>> words = {std::vector<WordTiming>{{"hello", 1.6, 2.0, {}}}};
  auto records = create_transcript_segments_with_words(segments, words);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "hello there");
  EXPECT_EQ(records[0].audio_start_time, 1.5);
  EXPECT_EQ(records[0].audio_end_time, 4.25);
  EXPECT_EQ(records[0].duration, 2.75);
  EXPECT_EQ(records[0].words, words[0]);
  EXPECT_FALSE(records[1].words);
  EXPECT_FALSE(records[0].speaker);
  EXPECT_FALSE(records[0].sequence_id);
  for (const auto& record : records) {
    EXPECT_TRUE(record.id.starts_with("transcript-")) << record.id;
    EXPECT_EQ(record.id.size(), std::string("transcript-").size() + 36);
    EXPECT_TRUE(util::parse_rfc3339(record.timestamp)) << record.timestamp;
  }
  EXPECT_NE(records[0].id, records[1].id);
}

class TranscriptApiKeyTest : public testing::MeetingFolderTest {
 protected:
  void SetUp() override {
    // The base fixture is set up first because the stores find their folder through base_.
    MeetingFolderTest::SetUp();
    reopen_stores();
  }
  void reopen_stores() {
    stores_ = std::make_unique<shell::FileKvStores>([this]() -> util::Result<fs::path> { return base_ / "app"; });
  }
  void stored_key(const std::string& column, const std::string& key) {
    // The insert only makes sure that row '1' exists and does nothing on later calls; the update
    // then sets the key. A column name cannot be a bound parameter, so it is joined into the text,
    // while the key is bound.
    exec("INSERT INTO transcript_settings (id, provider, model) VALUES ('1', 'groq', '') ON CONFLICT(id) DO NOTHING");
    exec("UPDATE transcript_settings SET " + column + " = ? WHERE id = '1'", {database::Value(key)});
  }
  std::optional<std::string> key(std::string_view provider) {
    auto got = load_transcript_api_key(pool_, *stores_, provider);
    // A load error fails the test here, so an empty result in the checks below normally means that
    // no key was found.
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::nullopt;
  }
  std::unique_ptr<shell::FileKvStores> stores_;
};

TEST_F(TranscriptApiKeyTest, SettingsFirstThenTheStoreFileBlankKeysCountAsNone) {
  EXPECT_EQ(key("groq"), std::nullopt);

  write(base_ / "app" / "transcription_config.json",
        R"({"api_keys":{"groq":"gsk-from-store","openai":"   "}})");
  reopen_stores();  // the shell keeps a store it has opened; a fresh set reads the file
  EXPECT_EQ(key("groq"), "gsk-from-store");
  EXPECT_EQ(key("openai"), std::nullopt);
  EXPECT_EQ(key("deepgram"), std::nullopt);

  write(base_ / "app" / "transcription_config.json", R"({"api_keys":{"groq":"gsk-from-store","deepgram":5}})");
  reopen_stores();
  // One bad value discards the whole map: the number under deepgram hides the valid groq key as
  // well.
  EXPECT_EQ(key("groq"), std::nullopt) << "a map with a value that is not a text counts as absent";
  write(base_ / "app" / "transcription_config.json", R"({"api_keys":{"groq":"gsk-from-store"}})");
  reopen_stores();

  stored_key("groqApiKey", "  ");
  EXPECT_EQ(key("groq"), "gsk-from-store") << "a key of spaces in the settings falls back to the store";
  stored_key("groqApiKey", " gsk-db ");
  // Spaces only matter when deciding whether a key is blank; a key with other characters wins over
  // the store and is not trimmed.
  EXPECT_EQ(key("groq"), " gsk-db ") << "answered as stored";
}

}  // namespace
}  // namespace corvane::audio::common
