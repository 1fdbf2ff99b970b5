/*
 * Checks how values stored in SQLite turn into model fields and usage figures. The first test
 * feeds SQL literals to decode_utc_instant over an in-memory connection. The others each open a
 * fresh database file through DatabaseManager, seed it with raw SQL, and read it back through a
 * model's from_row or through query_usage_stats. Failures matter as much as values here: a refused
 * read must name the column that caused it.
 */
#include "database/models.h"

#include <gtest/gtest.h>

#include "database/database_manager.h"
#include "database/tests/db_test_support.h"
#include "util/json.h"

namespace corvane::database {
namespace {

using db_testing::TempDir;

// An in-memory connection for decoding single values.
Connection memory() { return Connection::open(":memory:", {.create = true}).value(); }

// One row of the decoding table: the literal is pasted into a SELECT as it stands, so its spelling
// also picks the SQLite type.
struct DateCase {
  const char* sql_value;  // a SQL literal
  std::optional<const char*> expected;  // RFC 3339 of the decoded instant; none: the read fails
};

TEST(DateDecoding, StoredFormsDecodeToUtc) {
  // Text with an offset is moved to UTC: 03:04 at -01:30 becomes 04:34. Text without one is taken
  // as UTC already. An integer counts seconds from 1970, so 86401 is one day and one second. A
  // real is a Julian day number, where 1970-01-01 00:00 is 2440587.5, so 2440588.5 is one day
  // later.
  const DateCase cases[] = {
      {"'2025-01-02T03:04:05.5+02:00'", "2025-01-02T01:04:05.500+00:00"},
      {"'2025-01-02T03:04:05+00:00'", "2025-01-02T03:04:05+00:00"},
      {"'2025-01-02T03:04:05.123456789Z'", "2025-01-02T03:04:05.123456789+00:00"},
      {"'2025-01-02 03:04:05'", "2025-01-02T03:04:05+00:00"},
      {"'2025-01-02 03:04:05.25'", "2025-01-02T03:04:05.250+00:00"},
      {"'2025-01-02 03:04'", "2025-01-02T03:04:00+00:00"},
      {"'2025-01-02T03:04Z'", "2025-01-02T03:04:00+00:00"},
      {"'2025-01-02T03:04-01:30'", "2025-01-02T04:34:00+00:00"},
      {"0", "1970-01-01T00:00:00+00:00"},
      {"86401", "1970-01-02T00:00:01+00:00"},
      {"2440588.5", "1970-01-02T00:00:00+00:00"},
      {"'yesterday'", std::nullopt},
      {"'2025-02-30 00:00:00'", std::nullopt},
      {"'2025-01-02'", std::nullopt},
      {"'2025-01-02T03:04:05+0200'", std::nullopt},
      {"x'00'", std::nullopt},
      {"'9999-12-31 00:00:00'", std::nullopt},  // beyond what an instant holds: refused, not wrapped
      {"99999999999", std::nullopt},
  };
  auto c = memory();
  for (const auto& k : cases) {
    // Without a table there is no column affinity, so quoted text, 0, 2440588.5 and x'00' reach
    // the decoder as TEXT, INTEGER, REAL and BLOB. The alias gives the value the name that the
    // decoder looks up.
    auto st = c.prepare(std::string("SELECT ") + k.sql_value + " AS created_at").value();
    ASSERT_TRUE(st.step().value());
    auto v = decode_utc_instant(st, "created_at");
    if (k.expected) {
      ASSERT_TRUE(v) << k.sql_value << ": " << v.error().text();
      // Comparing the formatted text also pins how fractions print: .5 comes out as .500, while
      // nine digits stay nine.
      EXPECT_EQ(format_rfc3339_utc(*v), *k.expected) << k.sql_value;
    } else {
      ASSERT_FALSE(v) << k.sql_value;
      EXPECT_EQ(v.error().kind, DbErrorKind::Column);
      EXPECT_NE(v.error().text().find("created_at"), std::string::npos) << v.error().text();
    }
  }
}

// Gives each test its own database file and one connection from the manager's pool.
class Rows : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = DatabaseManager::open((dir_ / "corvane_meetings.sqlite").string(), "").value();
    conn_ = manager_->pool().acquire().value();
  }
  void TearDown() override {
    // The connection goes back before cleanup(), so the fixture has none lent out when the manager
    // shuts down.
    conn_ = {};
    manager_->cleanup();
  }
  // ASSERT_TRUE returns from this helper only: a failed seed marks the test as failed, but the
  // test body goes on.
  void exec(const std::string& sql) { ASSERT_TRUE(conn_->execute_script(sql)) << sql; }
  template <class T>
  DbResult<std::vector<T>> read(const std::string& sql) {
    // from_row can refuse a row, and one refused row makes the whole read an error instead of a
    // shorter list.
    return conn_->query<T>(sql, {}, [](const Statement& s) { return T::from_row(s); });
  }

  // Members are destroyed in reverse order, so the folder outlives the manager and the connection
  // that use files in it.
  TempDir dir_;
  std::optional<DatabaseManager> manager_;
  PooledConnection conn_;
};

TEST_F(Rows, MeetingReadsByNameIgnoringExtraColumns) {
  // The 'x' in updated_at is no date, but the first read below never sees it because it selects 0
  // under that name.
  exec("INSERT INTO meetings (id, title, created_at, updated_at, transcript_gap_dismissed_at, "
       "interrupted_dismissed_at) VALUES ('m', 'T', '2025-01-02 03:04:05', 'x', 'x', 'not a time')");
  // Columns in another order, an extra one, and an INTEGER time (TEXT affinity would store it as text).
  auto rows = read<MeetingModel>(
      "SELECT 1 AS extra, 0 AS updated_at, status, interrupted_dismissed_at, transcript_gap_dismissed_at, "
      "audio_purged_at, folder_path, created_at, title, id FROM meetings");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ(rows->size(), 1u);
  const auto& m = (*rows)[0];
  EXPECT_EQ(format_rfc3339_utc(m.created_at.value), "2025-01-02T03:04:05+00:00");
  EXPECT_EQ(format_rfc3339_utc(m.updated_at.value), "1970-01-01T00:00:00+00:00");
  // The INSERT gave no status, so this is the column's default.
  EXPECT_EQ(m.status, "completed");
  // This field is passed on as raw text, so a value that is no time does not fail the read.
  EXPECT_EQ(m.interrupted_dismissed_at, "not a time");
  EXPECT_FALSE(m.audio_purged_at);

  // updated_at still holds 'x', which is no date either, so the check on the name also expects
  // created_at to be the column reported.
  exec("UPDATE meetings SET created_at = 'yesterday'");
  auto bad = read<MeetingModel>("SELECT * FROM meetings");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("\"created_at\""), std::string::npos) << bad.error().text();
  // Many columns are missing here, and the error is expected to name title.
  auto missing = read<MeetingModel>("SELECT id FROM meetings");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("title"), std::string::npos) << missing.error().text();
}

TEST_F(Rows, RequiredAndOptionalFields) {
  exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 'T', 'a', 'b')");
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, words, audio_end_time) "
       "VALUES ('t', 'm', 'hi', '00:01', 'not json', 3)");
  auto t = read<Transcript>("SELECT * FROM transcripts");
  ASSERT_TRUE(t) << t.error().text();
  // words is handed over as stored and not parsed, so broken JSON does not stop the transcript
  // from loading.
  EXPECT_EQ((*t)[0].words, "not json");
  EXPECT_EQ((*t)[0].audio_end_time, 3.0);  // an INTEGER reads as real
  EXPECT_FALSE((*t)[0].speaker);
  // The column is present but NULL, which must give its own message, unlike a column that is
  // absent.
  auto null_meeting = read<Transcript>("SELECT id, NULL AS meeting_id, transcript, timestamp FROM transcripts");
  ASSERT_FALSE(null_meeting);
  EXPECT_NE(null_meeting.error().text().find("\"meeting_id\": unexpected null"), std::string::npos);

  // archived is 2 for the first row to show that a value other than 1 also reads as true. The
  // times 'a' and 'b' load without error, so this model does not decode them as dates.
  exec("INSERT INTO speaker_profiles (display_name, created_at, updated_at, archived) VALUES "
       "('A', 'a', 'b', 2), ('B', 'a', 'b', 0)");
  auto p = read<SpeakerProfile>("SELECT * FROM speaker_profiles ORDER BY id");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_TRUE((*p)[0].archived);
  EXPECT_FALSE((*p)[1].archived);
  EXPECT_EQ((*p)[0].description, "");

  // Both times are valid so that chunk_count is the field that fails. Writing NULL explicitly
  // keeps a column default from filling it in.
  exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, chunk_count) "
       "VALUES ('m', 'completed', '2025-01-02T03:04:05+00:00', '2025-01-02T03:04:05+00:00', NULL)");
  auto s = read<SummaryProcess>("SELECT * FROM summary_processes");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("chunk_count"), std::string::npos);
}

TEST_F(Rows, UsageStatsOnAnEmptyDatabaseIsByteExact) {
  auto stats = query_usage_stats(*conn_);
  ASSERT_TRUE(stats) << stats.error().text();
  // In SQLite max() and sum() over no rows give NULL, yet the JSON must show zeros. The text
  // comparison also fixes the key order and the 0.0 that keeps the seconds a real number.
  EXPECT_EQ(util::to_compact(to_json(*stats)),
            R"({"meetingCount":0,"totalRecordingSeconds":0.0,"meetingsWithTranscript":0,"totalTranscriptChars":0,"summariesGenerated":0})");
}

TEST_F(Rows, UsageStatsAggregates) {
  exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('a', 'A', 'x', 'x'), ('b', 'B', 'x', 'x'), "
       "('c', 'C', 'x', 'x')");
  // The data separates likely mistakes: two segments in one meeting, a letter of two bytes in
  // UTF-8, and a missing end time.
  exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_end_time) VALUES "
       "('1', 'a', 'héllo', '', 10.5), ('2', 'a', 'xy', '', 4), ('3', 'b', 'z', '', NULL)");
  exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES "
       "('a', 'completed', 'x', 'x'), ('b', 'COMPLETED', 'x', 'x')");
  auto stats = query_usage_stats(*conn_).value();
  EXPECT_EQ(stats.meeting_count, 3);
  // This is the latest end time in meeting a, not the sum of its ends, 14.5. The NULL end in b
  // adds nothing.
  EXPECT_EQ(stats.total_recording_seconds, 10.5);
  EXPECT_EQ(stats.meetings_with_transcript, 2);
  // Characters are counted, not bytes: 5 + 2 + 1 = 8, where UTF-8 bytes would give 9.
  EXPECT_EQ(stats.total_transcript_chars, 8);
  // The status match is case sensitive, so 'COMPLETED' is left out.
  EXPECT_EQ(stats.summaries_generated, 1);
}

}  // namespace
}  // namespace corvane::database
