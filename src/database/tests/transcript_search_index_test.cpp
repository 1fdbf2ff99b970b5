/*
 * Runs transcript searches twice over the same data, once through the trigram index and once as a
 * plain scan, and requires equal answers. The fixture fills a store with generated segments,
 * speakers and metadata.json files; expect_same_answers() then compares a list of queries and ends
 * by checking the index itself, and the main test repeats it after each kind of write. Other tests
 * cover the labels read from metadata.json, the lookup chosen for a page, and the repair or first
 * filling of the index when the database is opened. Work goes through the connection behind db(),
 * which has to be released before the database can be closed and reopened.
 */
#include "database/transcript_search_index.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>

#include "database/legacy_import.h"
#include "database/meetings_repository.h"
#include "database/migrations.h"
#include "database/repository_sql.h"
#include "database/tests/db_test_support.h"
#include "database/transcripts_repository.h"

namespace corvane::database {

// Readable failures: a result as its JSON.
void PrintTo(const TranscriptSearchResult& result, std::ostream* os) { *os << util::to_compact(to_json(result)); }

namespace {

using db_testing::LogCapture;
using Transcripts = TranscriptsRepository;

// The prefilter cuts each literal run into trigrams in steps of three and adds one that ends with
// the run. For "needle-term", 11 characters, these start at 0, 3, 6 and finally 8, giving nee,
// dle, -te and erm. Nullopt means that no run reaches three characters, so the index cannot narrow
// the search.
TEST(TrigramPrefilter, NamesTheTrigramsOfEveryLiteralRunOfThreeOrMore) {
  struct Case {
    std::string lowered;
    // When true, % and _ end a literal run: "ab%cde_fg" splits into ab, cde and fg, and only cde
    // is long enough. When false they are ordinary characters, so "a%c" is a trigram by itself.
    bool wildcards;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"hello", true, R"("hel" "llo")"},
      {"needle-term", false, R"("nee" "dle" "-te" "erm")"},
      {"ab", true, std::nullopt},
      {"", true, std::nullopt},
      {"a%c", true, std::nullopt},
      {"a%c", false, R"("a%c")"},
      {"_b_", true, std::nullopt},
      {"_b_", false, R"("_b_")"},
      {"100%", true, R"("100")"},
      {"ab%cde_fg", true, R"("cde")"},
      {"wörld", true, R"("wör" "rld")"},     // characters, not bytes
      {"say \"hi\"", true, R"("say" " ""h" "hi""")"},  // quotes doubled inside the FTS string
      {std::string("ab\0cdef", 7), false, std::nullopt},  // LIKE sees the text up to the NUL only
      {std::string("abc\0def", 7), false, R"("abc")"},
      {"   ", true, R"("   ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trigram_prefilter(c.lowered, c.wildcards), c.expected) << c.lowered;
  }
  // A long query keeps a spread of at most 16 trigrams.
  const auto many = trigram_prefilter(std::string(50, 'a') + std::string(50, 'b') + std::string(50, 'c'), false);
  ASSERT_TRUE(many);
  // Steps of three start at 0, 3, 6 and so on up to 147. The one starting at 48 covers two a's and
  // a b, the one at 99 a b and two c's; the rest fall inside one letter. That makes 50 trigrams
  // but only five different ones, which is why neither abb nor bbc appears.
  EXPECT_EQ(*many, R"("aaa" "aab" "bbb" "bcc" "ccc")");  // each trigram once
  std::string distinct;
  // Sixty different characters, from 'A' up to '|', give 20 different trigrams, more than the cap.
  // No space or double quote is among them, so the 15 spaces counted below are the separators
  // between 16 trigrams.
  for (int i = 0; i < 60; ++i) distinct += static_cast<char>('A' + i);
  const auto capped = trigram_prefilter(distinct, false);
  ASSERT_TRUE(capped);
  EXPECT_EQ(std::count(capped->begin(), capped->end(), ' '), 15);
}

// One generated store searched by both lookups; every answer must be the same, byte for byte.
class TranscriptSearchIndexTest : public db_testing::DatabaseFixture {
 protected:
  // Ids must stay a single digit, because add_segments() takes a segment's speaker from the last
  // character of the meeting id. The folders list in SetUp needs one entry for each meeting.
  static constexpr int kMeetings = 6;

  void SetUp() override {
    DatabaseFixture::SetUp();
    // The meetings with odd numbers link their speaker to this profile, so speaker searches meet
    // both profile names and plain meeting speakers.
    exec("INSERT INTO speaker_profiles (id, display_name, created_at, updated_at) VALUES (1, 'Ärger Hello', 'c', 'u')");
    // Stored last to first, so that the meetings' id order is not the order of their rows; each with its own kind
    // of folder for the channel labels.
    const std::optional<std::string> folders[kMeetings] = {
        "m0", (dir_ / "m1").string(), std::nullopt, "m3", "../outside", "m5"};
    for (int m = kMeetings - 1; m >= 0; --m) {
      add_meeting("m" + std::to_string(m), "Meeting " + std::to_string(m), folders[m]);
      add_speaker(10 + m, "m" + std::to_string(m), "k", "Speaker HELLO " + std::to_string(m), 0,
                  m % 2 ? std::optional<std::int64_t>(1) : std::nullopt);
    }
    for (int m : {0, 1, 3, 5}) std::filesystem::create_directories(dir_ / ("m" + std::to_string(m)));
    // The three files cover a label with spaces around it, a blank one and a file that does not
    // parse. The folder of m5 stays empty, m2 names no folder, and the folder of m4 points out of
    // the root.
    db_testing::write_file(dir_ / "m0" / "metadata.json", R"({"host_label": " Hello Host "})");
    db_testing::write_file(dir_ / "m1" / "metadata.json", R"({"host_label": "  ", "guest_label": "WÖRLD guest"})");
    db_testing::write_file(dir_ / "m3" / "metadata.json", "{not json");
    add_segments(3000, 1);
  }

  // Segments mixing ASCII and non-ASCII capitals, LIKE's wildcard characters, backslashes, empty and invalid texts.
  void add_segments(int n, unsigned seed) {
    static const char* kWords[] = {"hello",  "HELLO", "Hello", "wörld", "WÖRLD", "Wörld",  "Ärger",    "ärger",
                                   "ÄRGER",  "100%",  "1000",  "a%c",   "abc",   "x_b_y",  "xbby",     "back\\slash",
                                   "İstanbul", "ΣΟΦΟΣ", "σοφος", "ab",   "talk",  "budget", "roadmap", "ß"};
    // The generator is seeded and used directly with a remainder, not through a distribution, so
    // the same seed yields the same segments with every standard library.
    std::mt19937 rng(seed);
    // One transaction around all the inserts spares a commit for each row.
    auto tx = repo_sql::Transaction::begin(db());
    ASSERT_TRUE(tx);
    for (int i = 0; i < n; ++i) {
      TranscriptSegment s;
      const int words = static_cast<int>(rng() % 7);  // 0: an empty text
      for (int w = 0; w < words; ++w) s.text += std::string(w ? " " : "") + kWords[rng() % std::size(kWords)];
      if (i % 97 == 5) s.text += "\xC3 broken";  // a stray lead byte
      s.timestamp = "00:" + std::to_string(i % 60);
      if (i % 11) s.audio_start_time = static_cast<double>(rng() % 40);  // ties and NULLs exercise the page order
      s.speaker = i % 3 == 0 ? "mic" : (i % 3 == 1 ? "system" : "other");
      const std::string meeting = "m" + std::to_string(rng() % kMeetings);
      ASSERT_TRUE(Transcripts::insert_segment_row(db(), meeting, s));
      // Every fifth segment gets its meeting's own speaker: for m3, '3' - '0' is 3, which gives
      // speaker 13. last_insert_rowid() belongs to the connection, so this update has to follow
      // the insert directly and run on the same connection.
      if (i % 5 == 0) {
        exec("UPDATE transcripts SET detected_meeting_speaker_id = ? WHERE rowid = last_insert_rowid()",
             {std::int64_t{10} + meeting.back() - '0'});
      }
    }
    ASSERT_TRUE(tx->commit());
  }

  // Holds the central promise of the index: it may change how rows are found but not which ones,
  // nor their order. The queries mix cases, accents, wildcard characters, texts too short for a
  // trigram, and words that occur only in speaker names or channel labels.
  void expect_same_answers() {
    const std::string queries[] = {"hello", "HELLO", "wörld", "Ärger", "a",     "ab",       "a%c",
                                   "_b_",   "100%",  "",      "   ",   "\\",    "o wö",     "ΣΟΦ",
                                   "İst",   "ß",     "none-such", "k\\s", "1000", "ello h", "host",
                                   "Guest", "st",    "hello host",
                                   std::string("llo\0zzz", 7)};  // LIKE reads the pattern up to the NUL
    std::size_t found = 0;
    for (const auto& q : queries) {
      for (bool speakers : {false, true}) {
        auto indexed = Transcripts::search_transcripts(db(), q, dir_, speakers, TextMatchLookup::indexed);
        auto scanned = Transcripts::search_transcripts(db(), q, dir_, speakers, TextMatchLookup::scan);
        ASSERT_TRUE(indexed && scanned) << q;
        EXPECT_EQ(*indexed, *scanned) << "query '" << q << "' speakers " << speakers;
        found += indexed->size();
      }
      // Two neighbouring short pages, a longer one further in, a limit above the number of rows in
      // the store, and a page close to the end.
      for (auto [limit, offset] : {std::pair<std::int64_t, std::int64_t>{7, 0}, {7, 7}, {50, 20}, {5000, 0}, {3, 2990}}) {
        auto indexed = Transcripts::search_transcripts_page(db(), q, limit, offset, TextMatchLookup::indexed);
        auto scanned = Transcripts::search_transcripts_page(db(), q, limit, offset, TextMatchLookup::scan);
        ASSERT_TRUE(indexed && scanned) << q;
        EXPECT_EQ(*indexed, *scanned) << "page query '" << q << "' limit " << limit << " offset " << offset;
      }
    }
    // Without this, two lookups that both found nothing would also count as agreeing.
    EXPECT_GT(found, 1000u);  // the store really matches
    expect_consistent();
  }

  void expect_consistent() {
    EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
    // FTS5 takes commands as inserts into the column named after the table. This one changes no
    // data and makes the statement fail when the index does not pass its check.
    exec("INSERT INTO transcripts_fts (transcripts_fts) VALUES ('integrity-check')");
    auto check = check_transcript_search_index(db());
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->objects_ours && check->rows_agree) << check->reason;
  }

  // Counts the rows that the index alone would hand on, before the text itself is compared.
  std::int64_t candidates(const std::string& match) {
    return count("SELECT count(*) FROM transcripts_fts WHERE transcripts_fts MATCH ?", {match});
  }
};

TEST_F(TranscriptSearchIndexTest, IndexedAndScanningSearchesAgreeAndStayInStepThroughEveryWrite) {
  // The index narrows: a selective query has far fewer candidates than rows.
  EXPECT_LT(candidates(*trigram_prefilter("ärger", true)), count("SELECT count(*) FROM transcripts") / 2);
  expect_same_answers();

  // Inserts: a live meeting's segments and a whole transcript replaced.
  add_segments(300, 2);
  std::vector<TranscriptSegment> replaced(40);
  for (std::size_t i = 0; i < replaced.size(); ++i) {
    replaced[i].text = i % 2 ? "Hello WÖRLD replaced" : "ärger 100% replaced";
    replaced[i].timestamp = "01:00";
  }
  ASSERT_TRUE(Transcripts::save_transcript(db(), "m1", "Meeting 1", replaced, std::nullopt));
  expect_same_answers();

  // Finalisation's inserts put many rows in through one statement: in order, with exactly the values (and storage
  // classes) that rows inserted one by one get, and indexed like them.
  std::vector<TranscriptSegment> lines(200);
  // The fields are left out at different intervals, so that the 200 rows bring many combinations
  // of set and NULL columns. Every third text is empty, and such rows must be stored as well.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto& l = lines[i];
    l.text = i % 3 ? "staged wörld HELLO " + std::to_string(i) : "";
    l.timestamp = "02:" + std::to_string(i);
    // Most of these values have no exact binary form, so a loss of precision on the way into the
    // database would show in the comparison.
    if (i % 4) l.audio_start_time = 0.1 + 0.2 * static_cast<double>(i);
    if (i % 5) l.audio_end_time = 1e-7 * static_cast<double>(i);
    if (i % 6) l.duration = static_cast<double>(i);
    if (i % 2) l.speaker = "system";
    if (i % 7) l.sequence_id = i + 1;
    if (i % 8 == 1) l.words = std::vector<WordTiming>{{.word = "wörld", .start_sec = 0.5, .end_sec = 0.75, .confidence = 0.25f}};
  }
  add_meeting("one-by-one", "One by one");
  add_meeting("together", "Together");
  // The rows inserted one at a time are the reference for the batch inserts that follow.
  for (const auto& l : lines) ASSERT_TRUE(Transcripts::insert_segment_row(db(), "one-by-one", l));
  ASSERT_EQ(Transcripts::insert_recovered_segments(db(), "together", lines).value(), 200);
  // Renders each row as one string for comparison. quote() turns NULL into the word NULL; a bare
  // NULL would make the whole concatenation NULL and hide the other columns. typeof() tells an
  // integer from a real of equal value, and the order by rowid makes the insertion order part of
  // the comparison.
  auto stored = [&](const std::string& meeting) {
    const Value id[] = {meeting};
    return db().query<std::string>(
        "SELECT quote(transcript) || quote(timestamp) || typeof(audio_start_time) || quote(audio_start_time) || "
        "typeof(audio_end_time) || quote(audio_end_time) || typeof(duration) || quote(duration) || quote(speaker) || "
        "quote(words) || typeof(sequence_id) || quote(sequence_id) FROM transcripts WHERE meeting_id = ? ORDER BY rowid",
        id, [](Statement& st) { return st.get_text(0); });
  };
  ASSERT_EQ(stored("together").value(), stored("one-by-one").value());
  // Again in statements of a few rows each.
  add_meeting("again", "Again");
  // The limit belongs to the connection, not to one statement, so it also holds for everything
  // that db() runs later in this test. With 75 bound values at most, 200 rows cannot go in through
  // one insert.
  sqlite3_limit(db().raw(), SQLITE_LIMIT_VARIABLE_NUMBER, 75);
  // The meeting has no segments yet, so all 200 count as missing.
  ASSERT_EQ(Transcripts::insert_missing_segments(db(), "again", lines).value(), 200);
  EXPECT_EQ(stored("again").value(), stored("one-by-one").value());
  expect_same_answers();

  // Edits through the transcript edit path (and one text set to what it already was).
  auto ids = db().query<std::string>("SELECT id FROM transcripts WHERE meeting_id = 'm2' ORDER BY rowid LIMIT 30", {},
                                     [](Statement& s) { return s.get_text(0); });
  ASSERT_TRUE(ids && ids->size() == 30);
  std::vector<std::pair<std::string, std::string>> edits;
  for (std::size_t i = 0; i < ids->size(); ++i) {
    // The first edit writes back the text that is already stored, odd ones empty the text, and the
    // remaining ones bring in words with LIKE's wildcard characters.
    edits.emplace_back((*ids)[i], i == 0 ? *text("SELECT transcript FROM transcripts WHERE id = ?", {(*ids)[i]})
                                         : (i % 2 ? "" : "edited HELLO a%c x_b_y"));
  }
  // The unchanged text is counted too, which makes 30 and not 29.
  ASSERT_EQ(Transcripts::update_transcript_texts(db(), "m2", edits).value(), 30);
  expect_same_answers();

  // Deletes: single segments, a meeting through the repository, and one by cascade.
  exec("DELETE FROM transcripts WHERE rowid % 13 = 0");
  ASSERT_TRUE(MeetingsRepository::delete_meeting(db(), "m3").value());
  exec("DELETE FROM meetings WHERE id = 'm4'");
  EXPECT_EQ(count("SELECT count(*) FROM transcripts WHERE meeting_id IN ('m3', 'm4')"), 0);
  // Rows removed by the cascade have to leave the index as well; the check at the end of this call
  // would notice entries left behind.
  expect_same_answers();
}

// The channel labels of the folders' metadata.json files, as both forms find them.
TEST_F(TranscriptSearchIndexTest, ChannelLabelsAreReadAgainOnlyWhenTheirFileChanges) {
  // Searches with both lookups, requires equal answers and keeps only the hits on channel labels;
  // the fixture's speakers, all named "Speaker HELLO" and a number, are filtered out. A multiset
  // keeps repeated hits, so an unexpected duplicate would show.
  auto labels_found = [&](const std::string& q) {
    auto indexed = Transcripts::search_transcripts(db(), q, dir_, true).value();
    EXPECT_EQ(indexed, Transcripts::search_transcripts(db(), q, dir_, true, TextMatchLookup::scan).value()) << q;
    std::multiset<std::string> out;
    for (const auto& r : indexed) {
      if (r.match_context.starts_with("Speaker: ") && !r.match_context.starts_with("Speaker: Speaker")) {
        out.insert(r.id + " " + r.match_context);
      }
    }
    return out;
  };
  // Trimmed overrides, a blank one falling back to the default, and no override from a folder outside the root.
  EXPECT_EQ(labels_found("hello host"), (std::multiset<std::string>{"m0 Speaker: Hello Host"}));
  EXPECT_EQ(labels_found("guest"), (std::multiset<std::string>{"m0 Speaker: Guest", "m1 Speaker: WÖRLD guest",
                                                               "m2 Speaker: Guest", "m3 Speaker: Guest",
                                                               "m4 Speaker: Guest", "m5 Speaker: Guest"}));
  // The override in m1 consists of spaces only, so the default label Host applies.
  EXPECT_EQ(labels_found("host").count("m1 Speaker: Host"), 1u);

  // A settled file is read once; a changed one (same size, rewritten in place, or replaced) again.
  const auto m3 = dir_ / "m3" / "metadata.json";
  const auto m5 = dir_ / "m5" / "metadata.json";
  // Sets the modification time back by an hour, so that the file counts as settled. A file written
  // a moment ago may change again without a visible difference in time or size, and so its labels
  // cannot be kept.
  auto settle = [](const std::filesystem::path& file) {
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(1));
  };
  settle(m3);
  {
    // Each call searches with both lookups, so four searches together may produce only one
    // warning: the first one reads the file and the others use what was kept.
    LogCapture logs;
    labels_found("ana");
    labels_found("ana");
    EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Warn, "Unparsable metadata.json at "), 1)
        << "read once, then kept";
  }
  db_testing::write_file(m3, R"({"host_label": "Ana"})");
  settle(m3);
  EXPECT_EQ(labels_found("ana"), (std::multiset<std::string>{"m3 Speaker: Ana"}));
  db_testing::write_file(m3, R"({"host_label": "Bob"})");
  settle(m3);
  EXPECT_EQ(labels_found("ana"), (std::multiset<std::string>{}));
  EXPECT_EQ(labels_found("bob"), (std::multiset<std::string>{"m3 Speaker: Bob"}));
  db_testing::write_file(m5, R"({"guest_label": "Ana"})");  // a new file, just written
  EXPECT_EQ(labels_found("ana"), (std::multiset<std::string>{"m5 Speaker: Ana"}));
  db_testing::write_file(m5, R"({"guest_label": "Cid"})");  // the same size again, within the same second
  EXPECT_EQ(labels_found("ana"), (std::multiset<std::string>{}));
  std::filesystem::remove(m3);
  EXPECT_EQ(labels_found("bob"), (std::multiset<std::string>{}));
  // With the file gone, its override is gone too and m3 returns to the default label.
  EXPECT_EQ(labels_found("host").count("m3 Speaker: Host"), 1u);
}

// The label step's figures meeting by meeting, against the grouped form: a channel whose starts are all NULL,
// the smallest timestamp on the other channel, one channel only, rows of other speakers beside them, a folder
// that two meetings name (once relative, once absolute), and rows that lose their channel label to a speaker
// while the meeting's labels stay kept. A meeting without channel rows has its metadata.json left unread.
TEST_F(TranscriptSearchIndexTest, ChannelFiguresAreTheGroupedFormsMeetingByMeeting) {
  for (const char* folder : {"shared", "diarized"}) std::filesystem::create_directories(dir_ / folder);
  db_testing::write_file(dir_ / "shared" / "metadata.json", R"({"host_label": "Zed Host", "guest_label": "Zed Guest"})");
  db_testing::write_file(dir_ / "diarized" / "metadata.json", "{not json");
  // Ages the files so that each is read once and then kept. The unparsable file of m3 comes from
  // the fixture and is included so that its warning falls to the first search.
  for (const char* folder : {"shared", "diarized", "m3"}) {
    const auto file = dir_ / folder / "metadata.json";
    std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) - std::chrono::hours(1));
  }
  add_meeting("z-null-starts", "Null starts", "shared");
  add_meeting("z-mic-only", "Mic only", "shared");
  // Names the same folder as the two meetings above, but by its absolute path.
  add_meeting("z-system-only", "System only", (dir_ / "shared").string());
  add_meeting("z-diarized", "Diarized", "diarized");
  add_speaker(30, "z-diarized", "k", "Zed Speaker");
  struct Row {
    const char* meeting;
    const char* timestamp;
    std::optional<double> start;
    const char* speaker;
    // A detected speaker takes the row out of its channel, so it no longer counts for the Host or
    // Guest label.
    std::optional<std::int64_t> detected;
  };
  const Row rows[] = {
      {"z-null-starts", "09", std::nullopt, "mic", std::nullopt},
      {"z-null-starts", "03", std::nullopt, "mic", std::nullopt},
      {"z-null-starts", "05", 5.0, "system", std::nullopt},
      {"z-null-starts", "01", 2.0, "system", std::nullopt},
      {"z-null-starts", "02", std::nullopt, "system", std::nullopt},
      {"z-mic-only", "07", 7.0, "mic", std::nullopt},
      {"z-mic-only", "04", 3.5, "mic", std::nullopt},
      {"z-mic-only", "00", 0.0, "other", std::nullopt},
      {"z-mic-only", "00", 1.0, "system", 30},
      {"z-system-only", "11", 11.0, "system", std::nullopt},
      {"z-diarized", "00", 0.5, "mic", 30},
      {"z-diarized", "01", 0.25, "system", 30},
  };
  for (const auto& r : rows) {
    // The id joins meeting, timestamp and speaker, so no two rows of one meeting may share both of
    // the latter.
    exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, speaker, "
         "detected_meeting_speaker_id) VALUES (?, ?, 'words', ?, ?, ?, ?)",
         {std::string(r.meeting) + r.timestamp + r.speaker, r.meeting, r.timestamp, opt(r.start), r.speaker,
          opt(r.detected)});
  }
  auto both = [&](const std::string& q) {
    auto indexed = Transcripts::search_transcripts(db(), q, dir_, true).value();
    EXPECT_EQ(indexed, Transcripts::search_transcripts(db(), q, dir_, true, TextMatchLookup::scan).value()) << q;
    return indexed;
  };
  // The timestamp of a channel hit is the smallest among the meeting's channel rows, while the
  // start is the smallest of that channel alone. For z-null-starts both labels show "01", which
  // comes from a system row; Host has no start, and Guest has 2.0, the lower of 5.0 and 2.0. In
  // z-mic-only the two "00" rows do not count, as one has another speaker and one a detected
  // speaker, which leaves "04" and 3.5.
  const std::vector<TranscriptSearchResult> zed = {
      {"z-diarized", "Diarized", "Speaker: Zed Speaker", "01", 0.25},
      {"z-mic-only", "Mic only", "Speaker: Zed Host", "04", 3.5},
      {"z-null-starts", "Null starts", "Speaker: Zed Host", "01", std::nullopt},
      {"z-null-starts", "Null starts", "Speaker: Zed Guest", "01", 2.0},
      {"z-system-only", "System only", "Speaker: Zed Guest", "11", 11.0},
  };
  EXPECT_EQ(both("zed"), zed);
  for (const char* q : {"zed guest", "host", "guest", "st", "d h"}) {
    LogCapture logs;  // the fixture's unparsable file was read once, by the first search
    both(q);
    EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Warn, "Unparsable metadata.json at "), 0) << q;
  }

  // No file changes here, yet z-mic-only must drop out of the answer: labels may be kept between
  // searches, but which rows belong to a channel has to be looked up each time.
  exec("UPDATE transcripts SET assigned_meeting_speaker_id = 30 WHERE meeting_id = 'z-mic-only'");
  EXPECT_EQ(both("zed host"), (std::vector<TranscriptSearchResult>{
                                  {"z-null-starts", "Null starts", "Speaker: Zed Host", "01", std::nullopt}}));
  // The diarized meeting's rows go back to their channels: now its file is read, and found unparsable.
  exec("UPDATE transcripts SET detected_meeting_speaker_id = NULL WHERE meeting_id = 'z-diarized'");
  LogCapture logs;
  const auto host = Transcripts::search_transcripts(db(), "host", dir_, true).value();
  // "host" also matches the labels of the fixture's meetings, so only this one result is counted.
  // Its start of 0.5 is that of the mic row, and "00" is the smaller of the meeting's two
  // timestamps.
  EXPECT_EQ(std::count(host.begin(), host.end(),
                       TranscriptSearchResult{"z-diarized", "Diarized", "Speaker: Host", "00", 0.5}),
            1);
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Warn, "Unparsable metadata.json at "), 1);
}

// Pages of a word most segments hold walk the page order; a rare word's pages test the index's candidates. Every
// page of both is the scan's.
TEST_F(TranscriptSearchIndexTest, EveryPageOfCommonAndRareWordsIsTheScans) {
  add_meeting("long", "A long meeting");
  {
    std::mt19937 rng(7);
    auto tx = repo_sql::Transaction::begin(db());
    ASSERT_TRUE(tx);
    for (int i = 0; i < 6000; ++i) {
      TranscriptSegment seg;
      // About four of five segments hold Roadmap and one of five rare_word, so one word is found
      // quickly by walking the rows in page order, while the other is better looked up in the
      // index.
      seg.text = rng() % 5 ? "the Roadmap for " + std::to_string(i) : "a rare_word " + std::to_string(i);
      seg.timestamp = "00:00";
      if (i % 13) seg.audio_start_time = static_cast<double>(rng() % 500);  // ties and NULLs
      ASSERT_TRUE(Transcripts::insert_segment_row(db(), "long", seg));
    }
    ASSERT_TRUE(tx->commit());
  }
  struct Case {
    std::string query;
    std::int64_t limit;
    // The lookup expected for offset 0; deeper pages of the same query may use another one.
    PageLookup first_page;
  };
  // The query e_w gets the prefilter although there is only one letter on each side of the
  // underscore, so a page search treats the underscore as an ordinary character and the query is a
  // trigram itself. The two letters of "ap" make none.
  const Case cases[] = {
      {"roadmap", 50, PageLookup::ordered_walk},
      {"ROADMAP fo", 120, PageLookup::ordered_walk},
      {"rare_word", 50, PageLookup::prefilter},
      {"e_w", 50, PageLookup::prefilter},
      {"ap", 400, PageLookup::ordered_walk},  // no trigram to estimate with
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Transcripts::page_lookup(db(), c.query, c.limit, 0).value(), c.first_page) << c.query;
    EXPECT_EQ(Transcripts::page_lookup(db(), c.query, c.limit, 0, TextMatchLookup::scan).value(), PageLookup::scan);
    // The limit is far above the number of rows, so this is the full answer from which each
    // expected page is cut.
    const auto all = Transcripts::search_transcripts_page(db(), c.query, 100000, 0, TextMatchLookup::scan).value();
    ASSERT_GT(all.size(), 500u) << c.query;
    std::set<PageLookup> plans;
    // The comparison is <= so that an answer filling its last page exactly is followed by one more
    // request, which must come back empty.
    for (std::int64_t offset = 0; offset <= static_cast<std::int64_t>(all.size()); offset += c.limit) {
      plans.insert(Transcripts::page_lookup(db(), c.query, c.limit, offset).value());
      const auto page = Transcripts::search_transcripts_page(db(), c.query, c.limit, offset).value();
      const auto end = std::min<std::size_t>(all.size(), static_cast<std::size_t>(offset + c.limit));
      ASSERT_EQ(page, std::vector<TranscriptSearchResult>(all.begin() + offset, all.begin() + end))
          << c.query << " offset " << offset;
    }
    // A walk to a deep page passes over all the rows before it, so the plan has to change at some
    // offset. The query "ap" is exempt, as it has no trigram to look up candidates with.
    if (c.first_page == PageLookup::ordered_walk && c.query != "ap") {
      EXPECT_TRUE(plans.contains(PageLookup::prefilter)) << c.query << ": deep pages sort the candidates instead";
    }
  }
  // No limit: the candidates, sorted.
  EXPECT_EQ(Transcripts::page_lookup(db(), "roadmap", -1, 0).value(), PageLookup::prefilter);
  // A limit of -1 means no limit, as in SQLite, and the offset of 10 still applies.
  EXPECT_EQ(Transcripts::search_transcripts_page(db(), "roadmap", -1, 10).value(),
            Transcripts::search_transcripts_page(db(), "roadmap", -1, 10, TextMatchLookup::scan).value());
}

TEST_F(TranscriptSearchIndexTest, AnInconsistentIndexIsRebuiltAtOpenWithAWarning) {
  const auto path = dir_ / "corvane_meetings.sqlite";
  auto reopen = [&] {
    // The order matters: the fixture's own lease goes back first, then the pool closes, and only
    // then is the database opened again. The new pool has to be in place before db() is used.
    lease_ = PooledConnection();
    pool_.close();
    auto mgr = DatabaseManager::open(path.string(), (dir_ / "corvane_meetings.db").string());
    ASSERT_TRUE(mgr) << mgr.error().text();
    pool_ = mgr->pool();
  };
  // Taken by a scan before any damage, so it does not depend on the index.
  const auto expected = Transcripts::search_transcripts_page(db(), "wörld", 5000, 0, TextMatchLookup::scan).value();
  ASSERT_FALSE(expected.empty());

  struct Damage {
    std::string what;
    std::string sql;
  };
  // The second case leaves a row that the index has never seen. The third keeps a trigger of the
  // right name with a body that does nothing, so a check by name alone would miss it.
  const Damage damages[] = {
      {"emptied", "INSERT INTO transcripts_fts (transcripts_fts) VALUES ('delete-all')"},
      {"rows written with a trigger missing",
       "DROP TRIGGER transcripts_fts_after_insert; INSERT INTO transcripts (id, meeting_id, transcript, timestamp) "
       "VALUES ('late', 'm0', 'wörld late', '0')"},
      {"trigger replaced by another of the same name",
       "DROP TRIGGER transcripts_fts_after_delete; CREATE TRIGGER transcripts_fts_after_delete AFTER DELETE ON "
       "transcripts BEGIN SELECT 1; END"},
      {"table dropped", "DROP TABLE transcripts_fts"},
  };
  for (const auto& d : damages) {
    // The raw connection is a temporary that ends with this statement, so the damage is done
    // before the database is reopened.
    db_testing::RawDb(path).exec(d.sql);
    LogCapture logs;
    reopen();
    EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Warn, "Transcript search index is inconsistent ("), 1)
        << d.what;
    auto scanned = Transcripts::search_transcripts_page(db(), "wörld", 5000, 0, TextMatchLookup::scan).value();
    EXPECT_EQ(Transcripts::search_transcripts_page(db(), "wörld", 5000, 0).value(), scanned) << d.what;
    // At least as many and not equal, because the row 'wörld late' from the second case stays in
    // the store for the later ones.
    EXPECT_GE(scanned.size(), expected.size());
    expect_consistent();
    // A second start-up finds nothing to do.
    LogCapture quiet;
    reopen();
    EXPECT_EQ(db_testing::count_starting(quiet, util::LogLevel::Warn, "Transcript search index"), 0) << d.what;
  }
}

TEST(TranscriptSearchIndexMigration, FillsTheIndexOfAnOlderDatabaseOnceAndImportsKeepOurObjects) {
  db_testing::TempDir dir;
  const auto path = dir / "corvane_meetings.sqlite";
  {
    // A database of a build before the index: the first nine migrations, with segments.
    Connection::open(path, {.create = true, .journal_mode = "WAL"}).value();
    auto pool = Pool::connect(path).value();
    const auto all = migrations();
    // Leaving out the last migration gives a database without the index only as long as the index
    // migration is the last one. This assertion stops the test once another migration is added
    // after it.
    ASSERT_EQ(all.back().version, TRANSCRIPT_SEARCH_INDEX_VERSION);
    ASSERT_TRUE(run_migrations(pool, all.first(all.size() - 1)));
    ASSERT_TRUE(pool.execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 't', 'a', 'b')"));
    // The odd numbers get "Hello there", which is 25 of the 50 rows and the count that the search
    // for "hello" must return.
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(pool.execute("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES (?, 'm', ?, '0')",
                               {Value("t" + std::to_string(i)), Value(std::string(i % 2 ? "Hello there" : "nothing"))}));
    }
    pool.close();
  }
  LogCapture logs;
  auto manager = DatabaseManager::open(path.string(), "").value();
  // Filling the index for the first time is part of the migration and must not be reported as an
  // inconsistency.
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Warn, "Transcript search index"), 0);
  EXPECT_EQ(Transcripts::search_transcripts_page(manager.pool(), "hello", 100, 0).value().size(), 25u);
  {
    // FTS5 keeps one docsize row for each indexed row, so 50 shows that every segment was indexed,
    // not only those that the search finds. The inner block returns the lease before the manager
    // is cleaned up.
    auto lease = manager.pool().acquire().value();
    EXPECT_EQ(lease->query_optional<std::int64_t>("SELECT count(*) FROM transcripts_fts_docsize", {},
                                                  [](Statement& s) { return s.get_int64(0); })
                  .value(),
              50);
  }
  {
    // The import's clean-up (on its own hardened connection) keeps our table and triggers and drops a look-alike.
    Connection raw = Connection::open(path).value();
    ASSERT_TRUE(raw.execute_script("DROP TRIGGER transcripts_fts_after_update; CREATE TRIGGER "
                                   "transcripts_fts_after_update AFTER UPDATE ON transcripts BEGIN SELECT 1; END"));
    // Only the forged trigger is removed. It carries one of our names, so the clean-up must
    // compare more than the name.
    EXPECT_EQ(drop_foreign_schema_objects(raw).value(), 1);
    auto triggers = raw.query<std::string>("SELECT name FROM sqlite_master WHERE type = 'trigger' ORDER BY name", {},
                                           [](Statement& s) { return s.get_text(0); });
    EXPECT_EQ(triggers.value(),
              (std::vector<std::string>{"transcripts_fts_after_delete", "transcripts_fts_after_insert"}));
  }
  manager.cleanup();
  // This check goes by the name alone, which is why transcripts_fts_after_update passes although
  // the trigger was dropped above.
  for (const char* ours : {"transcripts_fts", "transcripts_fts_docsize", "transcripts_fts_after_update"}) {
    EXPECT_TRUE(is_transcript_search_object(ours)) << ours;
  }
  // Sharing the prefix is not enough to count as one of the index's objects.
  EXPECT_FALSE(is_transcript_search_object("transcripts_fts_evil"));
  EXPECT_FALSE(is_transcript_search_object("transcripts"));
  // The next open puts the missing trigger back.
  auto again = DatabaseManager::open(path.string(), "").value();
  auto lease = again.pool().acquire().value();
  EXPECT_EQ(check_transcript_search_index(lease.get()).value().reason, "");
}

}  // namespace
}  // namespace corvane::database
