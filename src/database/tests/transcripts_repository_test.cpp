/*
 * Checks how transcript segments are stored, replaced, searched and edited, by seeding a fixture
 * database, calling the repository and reading the rows back with plain SQL. Calls that take db()
 * run on the fixture's own connection, which matters where a test lowers a connection limit or
 * opens a transaction itself. Speaker searches also depend on metadata.json files written under
 * the fixture's directory. The hook that marks meetings as deleted outlives the call that sets it,
 * so the test using it has to clear it again.
 */
#include "database/transcripts_repository.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "database/tests/db_test_support.h"

namespace corvane::database {
namespace {

using db_testing::LogCapture;
using Transcripts = TranscriptsRepository;

// Sets only the text, a fixed timestamp and the optional number. Tests that store a record's own
// id, its words or its span must fill those in themselves.
TranscriptSegment seg(std::string text, std::optional<std::uint64_t> seq = std::nullopt) {
  TranscriptSegment s;
  s.text = std::move(text);
  s.timestamp = "00:01";
  s.sequence_id = seq;
  return s;
}

// Adds a reader for the stored sequence numbers to the database fixture. The rows come back in
// rowid order, so a comparison covers insertion order as well as content, and NULL reads as an
// empty optional.
class TranscriptsRepositoryTest : public db_testing::DatabaseFixture {
 protected:
  std::vector<std::optional<std::int64_t>> stored_sequences(const std::string& meeting) {
    const std::vector<Value> params{meeting};
    auto rows = db().query<std::optional<std::int64_t>>(
        "SELECT sequence_id FROM transcripts WHERE meeting_id = ? ORDER BY rowid", params,
        [](const Statement& s) { return s.get_opt_int64("sequence_id"); });
    EXPECT_TRUE(rows);
    // A failed query is already recorded by the line above. The empty list only lets the caller go
    // on to its own comparison.
    return rows ? *rows : std::vector<std::optional<std::int64_t>>{};
  }
};

TEST_F(TranscriptsRepositoryTest, InsertMissingSegmentsKeepsOnlyNewSequenceNumbers) {
  using Seqs = std::vector<std::optional<std::int64_t>>;
  // Against stored numbers 1 and 2, "a" is already there, "b" brings 3, "c" repeats 3 within the
  // same batch, "d" has no number and "e" brings 4. The filter must compare with the batch itself
  // as well as with the table.
  const std::vector<TranscriptSegment> incoming = {seg("a", 2), seg("b", 3), seg("c", 3), seg("d"), seg("e", 4)};

  // Rows with numbers 1 and 2: only 3 (once) and 4 are new; the unnumbered segment is dropped.
  add_meeting("numbered");
  exec(
      "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, sequence_id) VALUES "
      "('x1', 'numbered', 't', 'ts', 1), ('x2', 'numbered', 't', 'ts', 2)");
  auto n = Transcripts::insert_missing_segments(db(), "numbered", incoming);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(stored_sequences("numbered"), (Seqs{1, 2, 3, 4}));

  // No rows at all: everything, repeats and unnumbered included.
  add_meeting("empty");
  // With nothing stored there is nothing to compare against, so the batch is not filtered, even
  // for the repeated 3.
  EXPECT_EQ(*Transcripts::insert_missing_segments(db(), "empty", incoming), 5);

  // Legacy rows without numbers: nothing.
  add_meeting("legacy");
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('l1', 'legacy', 't', 'ts')");
  LogCapture logs;
  // A stored row without a number cannot be matched to an incoming one. Inserting anyway could
  // store the same speech twice, so the call succeeds with a count of 0 and logs the reason.
  EXPECT_EQ(*Transcripts::insert_missing_segments(db(), "legacy", incoming), 0);
  EXPECT_TRUE(db_testing::has_line(logs, util::LogLevel::Info, "[FINALIZE] legacy_rows_without_sequence_id meeting=legacy"));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM transcripts WHERE meeting_id = 'legacy'"), 1);
}

TEST_F(TranscriptsRepositoryTest, InsertRecoveredSegmentsDropsRepeatedNumbersOnly) {
  add_meeting("m");
  // The addition is done in the unsigned type because it would overflow in the signed one. The
  // result, 9223372036854775808, is the smallest number that a signed 64-bit column cannot hold.
  const std::uint64_t too_big = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  auto n = Transcripts::insert_recovered_segments(db(), "m",
                                                  {seg("a", 7), seg("b"), seg("c", 7), seg("d"), seg("e", too_big)});
  ASSERT_TRUE(n) << n.error();
  // Of five segments only "c" goes, as the second 7. Unlike the merge above, this path keeps both
  // unnumbered segments, because a missing number is not a repeat of another missing number.
  EXPECT_EQ(*n, 4);
  // The number above the signed range is stored as none.
  EXPECT_EQ(stored_sequences("m"),
            (std::vector<std::optional<std::int64_t>>{7, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM transcripts WHERE id NOT LIKE 'transcript-%'"), 0);
}

// The words column is written straight as text; it must read as the words' JSON tree writes them.
TEST_F(TranscriptsRepositoryTest, StoredWordsAreTheWordsJsonByteForByte) {
  add_meeting("m");
  TranscriptSegment s = seg("w");
  // These words cover the places where a hand-written serializer could drift from the JSON
  // library: quotes, a backslash and control characters, a two-byte character followed by a byte
  // that is not valid UTF-8, an absent confidence, a NaN, a very large double and a float that is
  // not exact in binary.
  s.words = std::vector<WordTiming>{{"say \"hi\"\n", 0.0, 1.0, 0.9f},
                                    {std::string("caf\xC3\xA9 \xFF"), 1.25, 2.0, std::nullopt},
                                    {"\\ \t", std::nan(""), 1e21, 0.333f}};
  ASSERT_TRUE(Transcripts::insert_recovered_segments(db(), "m", {s}));
  EXPECT_EQ(text("SELECT words AS v FROM transcripts WHERE meeting_id = 'm'"),
            util::to_compact(speech::to_json(*s.words)));
}

TEST_F(TranscriptsRepositoryTest, SaveTranscriptReplacesRowsAndHonoursDeletedMarks) {
  add_meeting("m", "Kept title", "old/folder");
  add_segment("old", "m", "old text");
  TranscriptSegment with_words = seg("new");
  with_words.words = std::vector<WordTiming>{{"new", 0.5, 1.0, std::nullopt}};
  // The blank title and the absent folder mean "leave as stored", so the meeting keeps both values
  // while its rows are replaced.
  auto id = Transcripts::save_transcript(pool_, "m", "  ", {with_words, seg("new")}, std::nullopt);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "m");
  EXPECT_EQ(text("SELECT title AS v FROM meetings WHERE id = 'm'"), "Kept title");
  EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = 'm'"), "old/folder");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM transcripts WHERE meeting_id = 'm' AND transcript = 'new'"), 2);
  EXPECT_EQ(text("SELECT words AS v FROM transcripts WHERE words IS NOT NULL"),
            R"([{"word":"new","startSec":0.5,"endSec":1.0}])");

  // A blank meeting id asks for a new one, and the meeting row is created even though there are no
  // segments.
  auto fresh = Transcripts::save_transcript(pool_, "   ", "Title", {}, std::nullopt);
  ASSERT_TRUE(fresh);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(fresh->rfind("meeting-", 0), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM meetings WHERE id = ?", {*fresh}), 1);

  set_deleted_meeting_check([](const std::string& id) { return id == "gone"; });
  auto dropped = Transcripts::save_transcript(pool_, "gone", "Title", {seg("x")}, std::nullopt);
  // The hook is cleared before the assertions. A failing ASSERT returns from the test at once and
  // would otherwise leave the hook set for later tests.
  set_deleted_meeting_check({});
  ASSERT_TRUE(dropped);
  // For a meeting marked deleted the save reports success and hands back the id, yet writes
  // nothing. Callers cannot tell from the result that the segments were dropped.
  EXPECT_EQ(*dropped, "gone");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM meetings WHERE id = 'gone'"), 0);
}

// A save's rows are new, but each takes over the speakers of the stored row it stands for: the one with its
// sequence number, else the one with its exact span. Statements of two rows each, so the labels must follow
// their rows across statements.
TEST_F(TranscriptsRepositoryTest, SaveTranscriptHandsEachRowTheSpeakersOfTheRowItReplaces) {
  // The limit belongs to this one connection, which is why the save below takes db() and not the
  // pool. How many rows fit depends on the variables bound per row, so a new column in the insert
  // can change the split this test relies on.
  sqlite3_limit(db().raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 25);
  add_meeting("m");
  auto stored = [&](const std::string& id, std::optional<std::int64_t> seq, double start, double end,
                    std::optional<std::int64_t> detected, std::optional<std::int64_t> assigned) {
    exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, "
         "sequence_id, detected_meeting_speaker_id, assigned_meeting_speaker_id) VALUES (?, 'm', 'old', '00:01', ?, "
         "?, ?, ?, ?)",
         {id, start, end, opt(seq), opt(detected), opt(assigned)});
  };
  stored("a", 1, 0.0, 1.0, 1, 2);                         // merged into speaker 2 by hand
  stored("b", std::nullopt, 5.0, 6.0, 1, std::nullopt);   // a child of a split row: no sequence number
  stored("c", 3, 8.0, 9.0, std::nullopt, std::nullopt);   // never labelled
  stored("d", 4, 10.0, 11.0, std::nullopt, 7);            // given to a manual speaker
  struct Case {
    std::string text;
    std::optional<std::uint64_t> seq;
    double start, end;
    std::string labels;  // detected|assigned
  };
  // The number is tried first: 1 finds "a" although the span now ends at 1.5. The span must match
  // exactly, so 5.0 to 6.5 takes nothing from 5.0 to 6.0. Number 99 finds no row and falls back to
  // the span 10.0 to 11.0, which yields speaker 7.
  const std::vector<Case> cases = {
      {"a's number, its span edited", 1, 0.0, 1.5, "1|2"},
      {"b's span", std::nullopt, 5.0, 6.0, "1|NULL"},
      {"near b's span", std::nullopt, 5.0, 6.5, "NULL|NULL"},
      {"c's number", 3, 8.0, 9.0, "NULL|NULL"},
      {"an unknown number on d's span", 99, 10.0, 11.0, "NULL|7"},
      {"new", 5, 12.0, 13.0, "NULL|NULL"},
  };
  std::vector<TranscriptSegment> segments;
  for (const auto& c : cases) {
    segments.push_back(seg(c.text, c.seq));
    segments.back().audio_start_time = c.start;
    segments.back().audio_end_time = c.end;
  }
  auto saved = Transcripts::save_transcript(db(), "m", "Title", segments, std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  for (const auto& c : cases) {
    // In SQL, joining NULL to a string gives NULL, so each label is replaced by the word before
    // the two are joined. The case's text is unique among the rows and serves as the key.
    EXPECT_EQ(text("SELECT COALESCE(detected_meeting_speaker_id, 'NULL') || '|' || "
                   "COALESCE(assigned_meeting_speaker_id, 'NULL') AS v FROM transcripts WHERE transcript = ?",
                   {c.text}),
              c.labels)
        << c.text;
  }
  // One row per case, with newly minted ids. The speakers move over but the old ids do not.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE meeting_id = 'm' AND id LIKE 'transcript-%'"), 6);
}

TEST_F(TranscriptsRepositoryTest, InterfaceSearchTreatsWildcardsAsSuchAndGatewaySearchDoesNot) {
  add_meeting("m", "Budget");
  add_segment("1", "m", "We sold 50 apples", 1.0);
  add_segment("2", "m", "Growth was 50% this year", 2.0);
  add_segment("3", "m", "path a\\b here", 3.0);

  // Here the percent sign stays a wildcard, so "50%" also finds "50 apples".
  auto wild = Transcripts::search_transcripts(pool_, "50%", dir_, false);
  ASSERT_TRUE(wild) << wild.error();
  EXPECT_EQ(wild->size(), 2u);
  auto literal = Transcripts::search_transcripts_page(pool_, "50%", 10, 0);
  ASSERT_TRUE(literal) << literal.error();
  ASSERT_EQ(literal->size(), 1u);
  EXPECT_EQ(literal->front().match_context, "Growth was 50% this year");
  EXPECT_EQ(literal->front().audio_start_time, 2.0);
  EXPECT_EQ(Transcripts::search_transcripts_page(pool_, "a\\b", 10, 0)->size(), 1u);
  // As wildcards these characters would match "50 apples". Taken literally, no row contains them.
  EXPECT_EQ(Transcripts::search_transcripts_page(pool_, "5_%", 10, 0)->size(), 0u);
  // A blank query returns nothing. Left to run as a pattern, it could match rows merely for
  // containing spaces.
  EXPECT_EQ(Transcripts::search_transcripts(pool_, "   ", dir_, true)->size(), 0u);
  // The input is A\%_ and the result is %a\\\%\_%. The letter is lowered, the three special
  // characters each get a backslash, and only the outer percent signs remain wildcards. The
  // backslash needs escaping too, or it would change the meaning of the character after it.
  EXPECT_EQ(escaped_like_pattern("A\\%_"), "%a\\\\\\%\\_%");
}

TEST_F(TranscriptsRepositoryTest, SearchIsCaseInsensitiveForAsciiLettersOnly) {
  add_meeting("m");
  add_segment("1", "m", "HELLO there");
  add_segment("2", "m", "ÉCOLE normale");
  add_segment("3", "m", "école primaire");
  EXPECT_EQ(Transcripts::search_transcripts(pool_, "hello", dir_, false)->size(), 1u);
  // The store lowers ASCII only: "ÉCOLE" stays upper-case and the lower-cased query misses it.
  auto accent = Transcripts::search_transcripts(pool_, "ÉCOLE", dir_, false);
  ASSERT_TRUE(accent);
  ASSERT_EQ(accent->size(), 1u);
  EXPECT_EQ(accent->front().match_context, "école primaire");
}

// The window reaches 100 characters to either side of the match, is cut off at the ends of the
// text, and has an ellipsis only on a side where text was left out.
TEST(MatchContext, WindowsAroundTheFirstMatch) {
  auto text_with = [](std::size_t at) {
    std::string t(300, 'x');
    t.replace(at, 5, "MATCH");
    return t;
  };
  struct Case {
    std::size_t at;
    std::string expected;
  };
  // With the match at 150 the window runs from 50 to 255, which is 205 characters with an ellipsis
  // on both sides. At 100 it starts exactly at 0 and needs no leading ellipsis. At 195 it ends at
  // 195 + 5 + 100 = 300, the length of the text.
  const std::vector<Case> cases = {
      {0, text_with(0).substr(0, 105) + "..."},
      {150, "..." + text_with(150).substr(50, 205) + "..."},
      {100, text_with(100).substr(0, 205) + "..."},
      {195, "..." + text_with(195).substr(95)},  // ends exactly at the text's end: no trailing ellipsis
  };
  for (const auto& c : cases) EXPECT_EQ(get_match_context(text_with(c.at), "match"), c.expected) << c.at;
  // Without a match the first 200 characters are returned, with no ellipsis although 100 are left
  // out. A shorter text comes back whole.
  EXPECT_EQ(get_match_context(std::string(300, 'y'), "match"), std::string(200, 'y'));
  EXPECT_EQ(get_match_context("short", "zzz"), "short");
}

TEST(MatchContext, WindowShiftsWhenLowerCasingChangesTheLength) {
  // "İ" lower-cases to two characters, so every position after it moves by one in the lower-cased text.
  std::u32string original = U"İ" + std::u32string(149, U'a') + U"MATCH" + std::u32string(145, U'b');
  // Encodes only one-byte and two-byte characters, which is enough up to U+07FF. "İ" is U+0130 and
  // becomes the bytes C4 B0.
  auto utf8 = [](const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  };
  // The match sits at character 150 of the original and 151 of the lower-cased text.
  const std::string expected = "..." + utf8(original.substr(51, 205)) + "...";
  // The window is computed from position 151 and then applied to the original text, giving 51 to
  // 256. It therefore shows 99 characters before the match and 101 after it. Counting in bytes
  // would shift it again, since "İ" takes two.
  EXPECT_EQ(get_match_context(utf8(original), "match"), expected);
}

class ChannelLabelTest : public TranscriptsRepositoryTest {
 protected:
  void write_metadata(const std::filesystem::path& folder, const std::string& body) {
    std::filesystem::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is read. Opening it also truncates, so a second call replaces the earlier body.
    std::ofstream(folder / "metadata.json") << body;
  }
};

TEST_F(ChannelLabelTest, OverridesComeFromMetadataWhenNonBlank) {
  const auto folder = dir_ / "meeting";
  EXPECT_FALSE(read_channel_label_overrides(folder).host_label);  // missing file: defaults, no log

  write_metadata(folder, R"({"host_label": "  Alice  ", "guest_label": "  ", "other": 1})");
  // Surrounding spaces are trimmed, and a label with nothing left counts as absent, so it cannot
  // replace the default with a blank.
  auto o = read_channel_label_overrides(folder);
  EXPECT_EQ(o.host_label, "Alice");
  EXPECT_FALSE(o.guest_label);

  write_metadata(folder, R"({"host_label": 5, "guest_label": "Bob"})");
  // A value of the wrong type loses only its own label. The other one is still read.
  o = read_channel_label_overrides(folder);
  EXPECT_FALSE(o.host_label);
  EXPECT_EQ(o.guest_label, "Bob");

  write_metadata(folder, "{not json");
  // Capturing starts after the earlier reads, so the single line counted below belongs to the
  // unparsable file.
  LogCapture logs;
  EXPECT_FALSE(read_channel_label_overrides(folder).guest_label);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].level, util::LogLevel::Warn);
  EXPECT_NE(logs.lines()[0].message.find("Unparsable metadata.json at "), std::string::npos);
}

TEST_F(ChannelLabelTest, SpeakerSearchFindsChannelAndDiarizedLabels) {
  add_meeting("labelled", "Labelled", "labelled-folder");  // relative to the recordings root
  add_meeting("plain", "Plain", "plain-folder");
  write_metadata(dir_ / "labelled-folder", R"({"host_label": "Alice"})");
  // The "mic" channel carries the host label and "system" the guest label. Only the labelled
  // meeting has a metadata file, and it overrides the host alone.
  add_segment("1", "labelled", "hello", 4.0, "mic");
  add_segment("2", "labelled", "reply", 2.0, "system");
  add_segment("3", "plain", "hi", 1.5, "mic");

  auto alice = Transcripts::search_transcripts(pool_, "alice", dir_, true);
  ASSERT_TRUE(alice) << alice.error();
  ASSERT_EQ(alice->size(), 1u);
  EXPECT_EQ(alice->front(), (TranscriptSearchResult{"labelled", "Labelled", "Speaker: Alice", "00:00:01", 4.0}));

  auto host = Transcripts::search_transcripts(pool_, "host", dir_, true);
  ASSERT_TRUE(host);
  ASSERT_EQ(host->size(), 1u);  // the labelled meeting's host is Alice
  EXPECT_EQ(host->front().id, "plain");
  // The one hit is the labelled meeting's "system" segment, which keeps the default guest label.
  EXPECT_EQ(Transcripts::search_transcripts(pool_, "guest", dir_, true)->size(), 1u);
  // The same query with speaker search off looks at the spoken text alone, where the name does not
  // occur.
  EXPECT_EQ(Transcripts::search_transcripts(pool_, "alice", dir_, false)->size(), 0u);

  // A diarized speaker bound to a profile matches by the profile's name.
  exec("INSERT INTO speaker_profiles (id, display_name, created_at, updated_at) VALUES (1, 'Dana Scully', 'c', 'u')");
  add_speaker(10, "plain", "k1", "Speaker 1", 0, 1);
  // The segment has no channel, so a hit can come only through speaker 10 and its profile.
  add_segment("4", "plain", "diarized", 7.0, std::nullopt, 10);
  auto dana = Transcripts::search_transcripts(pool_, "dana", dir_, true);
  ASSERT_TRUE(dana);
  ASSERT_EQ(dana->size(), 1u);
  EXPECT_EQ(dana->front().match_context, "Speaker: Dana Scully");
  EXPECT_EQ(dana->front().audio_start_time, 7.0);
  // Comparing the dumped text pins the key names and their order, which a comparison of fields
  // would miss.
  EXPECT_EQ(
      to_json(dana->front()).dump(),
      R"({"id":"plain","title":"Plain","matchContext":"Speaker: Dana Scully","timestamp":"00:00:04","audioStartTime":7.0})");
}

TEST_F(ChannelLabelTest, SpeakerSearchReadsNoMetadataOutsideTheRecordingsRoot) {
  const auto root = dir_ / "root";
  std::filesystem::create_directories(root);
  write_metadata(dir_ / "outside", R"({"host_label": "Mallory"})");
  // The link's own path lies inside the root, so comparing path text is not enough. The link has
  // to be resolved before the folder is judged.
  std::filesystem::create_directory_symlink(dir_ / "outside", root / "link");
  add_meeting("dots", "Dots", "../outside");
  add_meeting("absolute", "Absolute", (dir_ / "outside").string());
  add_meeting("linked", "Linked", "link");
  // An absolute path is not refused as such. This one points inside the root, so its metadata
  // counts.
  add_meeting("inside", "Inside", (root / "in").string());
  write_metadata(root / "in", R"({"host_label": "Mallory Inside"})");
  for (const char* id : {"dots", "absolute", "linked", "inside"}) add_segment(std::string("1") + id, id, "x", 1.0, "mic");

  // The root is passed here, not dir_, which puts the other folder outside it. The query matches
  // both labels, so reading the outside file for any of the three other meetings would add a hit.
  auto found = Transcripts::search_transcripts(pool_, "mallory", root, true);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().id, "inside");
}

TEST_F(TranscriptsRepositoryTest, EditsCountChangedRowsAndAssignSpeakers) {
  add_meeting("m");
  add_segment("1", "m", "old");
  auto n = Transcripts::update_transcript_texts(pool_, "m", {{"1", "new"}, {"missing", "x"}});
  ASSERT_TRUE(n) << n.error();
  // An edit for an id that does not exist is passed over without an error. The count tells the
  // caller how many rows were really changed.
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(text("SELECT transcript AS v FROM transcripts WHERE id = '1'"), "new");
  // Row "1" exists but belongs to "m", so the update must match on the meeting as well as on the
  // id.
  EXPECT_EQ(*Transcripts::update_transcript_speakers(pool_, "other", {{"1", "mic"}}), 0);
  ASSERT_TRUE(Transcripts::update_assigned_speaker(pool_, "m", "1", 42));
  EXPECT_EQ(count("SELECT assigned_meeting_speaker_id AS n FROM transcripts WHERE id = '1'"), 42);
  // An empty optional clears the assignment to NULL. The table has one row, so the count below
  // needs no filter.
  ASSERT_TRUE(Transcripts::update_assigned_speaker(pool_, "m", "1", std::nullopt));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM transcripts WHERE assigned_meeting_speaker_id IS NULL"), 1);
}

}  // namespace
}  // namespace corvane::database

namespace corvane::database {
namespace {

// Import and retranscription build their records first (ids included) and store them as they are; an empty word
// list is stored as NULL, a list with words as its JSON array, and the rows keep the records' order.
TEST_F(TranscriptsRepositoryTest, KeptRowFormStoresTheRecordsIdsAndNullForEmptyWords) {
  add_meeting("m1");
  TranscriptSegment first = seg("first");
  first.id = "transcript-a";
  // A list that is present but empty, unlike the third record, which has no list. Both must end up
  // as NULL.
  first.words = std::vector<WordTiming>{};
  TranscriptSegment second = seg("second");
  second.id = "transcript-b";
  second.words = std::vector<WordTiming>{{"hi", 1.0, 1.5, std::nullopt}};
  TranscriptSegment third = seg("third");
  third.id = "transcript-c";
  // Two calls, of one row and then two, so the order checked below also holds across calls.
  for (const auto& rows : {std::vector<const TranscriptSegment*>{&first},
                           std::vector<const TranscriptSegment*>{&second, &third}}) {
    ASSERT_TRUE(Transcripts::insert_segment_rows(db(), "m1", rows, Transcripts::RowForm::Kept));
  }
  const std::vector<Value> params{std::string("m1")};
  auto rows = db().query<std::pair<std::string, std::optional<std::string>>>(
      "SELECT id, words FROM transcripts WHERE meeting_id = ? ORDER BY rowid", params,
      [](const Statement& s) -> DbResult<std::pair<std::string, std::optional<std::string>>> {
        // Reading a column can fail, so each error is handed on before the values are combined.
        auto id = s.get_text(0);
        if (!id) return db_fail(id.error());
        auto words = s.get_opt_text(1);
        if (!words) return db_fail(words.error());
        return std::pair{*id, *words};
      });
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0], (std::pair<std::string, std::optional<std::string>>{"transcript-a", std::nullopt}));
  EXPECT_EQ((*rows)[1].first, "transcript-b");
  EXPECT_EQ((*rows)[1].second, std::optional<std::string>(R"([{"word":"hi","startSec":1.0,"endSec":1.5}])"));
  EXPECT_EQ((*rows)[2], (std::pair<std::string, std::optional<std::string>>{"transcript-c", std::nullopt}));

  // The fresh form keeps minting ids.
  ASSERT_TRUE(Transcripts::insert_segment_rows(db(), "m1", {&first}));
  // Storing "first" again in the default form must not reuse its id: one row still has it, while
  // the meeting grows from three rows to four.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE id = 'transcript-a'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE meeting_id = 'm1'"), 4);
}

// A call of more rows than one statement takes: every row in order across the statements, and a failure in a
// later statement leaves none of the call's rows, in a transaction or without one.
TEST_F(TranscriptsRepositoryTest, RowsBeyondOneStatementGoInInOrderAndAllOrNone) {
  sqlite3_limit(db().raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 35);  // three rows a statement
  add_meeting("m1");
  std::vector<TranscriptSegment> records;
  for (int i = 0; i < 8; ++i) {
    records.push_back(seg("row " + std::to_string(i)));
    records.back().id = "r-" + std::to_string(i);
  }
  std::vector<const TranscriptSegment*> rows;
  // The pointers are taken only once the records are complete. Growing the vector afterwards could
  // move its elements and leave the pointers dangling.
  for (const auto& r : records) rows.push_back(&r);
  ASSERT_TRUE(Transcripts::insert_segment_rows(db(), "m1", rows, Transcripts::RowForm::Kept));
  auto ids = db().query<std::string>("SELECT id FROM transcripts WHERE meeting_id = 'm1' ORDER BY rowid", {},
                                     [](const Statement& s) { return s.get_text(0); });
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"r-0", "r-1", "r-2", "r-3", "r-4", "r-5", "r-6", "r-7"}));

  // The trigger is created after the first insert, which contains "row 6" itself. At three rows a
  // statement the eight rows go in as 3, 3 and 2, so the refusal hits the third statement after
  // six rows are in. ABORT undoes only the statement that failed, so the repository has to take
  // back the first two itself.
  exec("CREATE TEMP TRIGGER refuse_seventh BEFORE INSERT ON transcripts WHEN new.transcript = 'row 6' "
       "BEGIN SELECT RAISE(ABORT, 'seventh refused'); END");
  add_meeting("m2");
  for (const bool in_transaction : {false, true}) {
    if (in_transaction) exec("BEGIN IMMEDIATE");
    // The default form mints ids, so reusing the records does not collide with the ids stored
    // under "m1".
    auto r = Transcripts::insert_segment_rows(db(), "m2", rows);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("seventh refused"), std::string::npos) << r.error();
    // COMMIT works only while a transaction is open. The failed call must undo its own rows
    // without ending the caller's transaction.
    if (in_transaction) exec("COMMIT");
    EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE meeting_id = 'm2'"), 0);
    EXPECT_FALSE(db().in_transaction());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE meeting_id = 'm1'"), 8);
}

}  // namespace
}  // namespace corvane::database
