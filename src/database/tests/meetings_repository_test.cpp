/*
 * Exercises the meetings repository against a real SQLite database: reading a meeting with its
 * segments, deleting it with its dependent rows, creating and updating rows, and listing. Rows are
 * seeded through the fixture's helpers or raw SQL, and results are compared with the stored rows
 * or with the same query written out in the test. Most repository calls take the pool; some take
 * the fixture's own connection instead, which matters where a temporary trigger or a statement
 * trace exists on that connection alone.
 */
#include "database/meetings_repository.h"

#include <gtest/gtest.h>

#include <regex>

#include "database/tests/db_test_support.h"

namespace corvane::database {
namespace {

using db_testing::LogCapture;
using Meetings = MeetingsRepository;

class MeetingsRepositoryTest : public db_testing::DatabaseFixture {};

// Segments a and b tie at 1.0 and fall back to id order, c follows at 5.0, and n has no start and
// comes last. They are added in another order so that insertion order cannot pass by chance.
TEST_F(MeetingsRepositoryTest, GetMeetingOrdersSegmentsByStartTimeWithNullLastThenId) {
  add_meeting("m1", "Weekly");
  add_segment("c", "m1", "five", 5.0);
  add_segment("b", "m1", "one b", 1.0);
  add_segment("n", "m1", "no start", std::nullopt);
  add_segment("a", "m1", "one a", 1.0);
  // Word lists are stored as JSON text, so they can be malformed: b gets an unfinished array and c
  // an object that repeats a key.
  exec("UPDATE transcripts SET words = '[' WHERE id = 'b'");
  exec(R"(UPDATE transcripts SET words = '[{"word":"x","startSec":1,"startSec":2,"endSec":3}]' WHERE id = 'c')");
  exec(
      R"(UPDATE transcripts SET words = '[{"word":"hi","startSec":1.0,"endSec":1.5,"confidence":0.9}]' WHERE id = 'a')");

  auto details = Meetings::get_meeting(pool_, "m1");
  ASSERT_TRUE(details) << details.error();
  ASSERT_TRUE(*details);
  std::vector<std::string> order;
  for (const auto& t : (*details)->transcripts) order.push_back(t.id);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "n"}));
  EXPECT_EQ((*details)->created_at, "2025-01-02T03:04:05+00:00");
  ASSERT_TRUE((*details)->transcripts[0].words);
  EXPECT_EQ(*(*details)->transcripts[0].words, (std::vector<WordTiming>{{"hi", 1.0, 1.5, 0.9}}));
  EXPECT_FALSE((*details)->transcripts[1].words);  // "[" is no word list: dropped, not an error
  EXPECT_FALSE((*details)->transcripts[2].words) << "a repeated key refuses the whole list";
  // The 32-bit confidence goes back out in its short form.
  EXPECT_NE(util::to_compact(to_json(**details)).find(R"("words":[{"word":"hi","startSec":1.0,"endSec":1.5,"confidence":0.9}])"),
            std::string::npos);

  auto missing = Meetings::get_meeting(pool_, "nope");
  // An unknown id is a success holding no meeting, which callers must tell apart from a failed
  // read.
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// The segments come in the order the statement's ORDER BY gives, whatever order the rows are stored or indexed in:
// starts that tie (0.0 and -0.0 among them), negative and integral starts, ids that differ only in case or in a
// byte above ASCII, and end times that run against the starts.
TEST_F(MeetingsRepositoryTest, GetMeetingOrdersSegmentsAsTheStatementWould) {
  add_meeting("m1", "Weekly");
  add_meeting("m2", "Other");
  struct Row {
    const char* id;
    std::optional<double> start;
  };
  // The value for "A" is the next double above 2.0, so it sorts after every 2.0 row although its
  // id would come first among them. 0.0 and -0.0 compare equal, so "neg-zero" precedes "zero" by
  // id. Ids compare byte by byte, which puts "B" before "a".
  const Row rows[] = {{"b", 2.0},       {"B", 2.0},     {"a\xC3\xA9", 2.0}, {"a", 2.0},  {"z", -1.5},
                      {"n2", std::nullopt}, {"n1", std::nullopt}, {"zero", 0.0}, {"neg-zero", -0.0}, {"c", 1e9},
                      {"d", 0.1},       {"e", 1},       {"A", 2.0000000000000004}};
  // End times fall from 100 as rows are added, so sorting on the wrong time column would give a
  // different order.
  double end = 100.0;
  for (const auto& row : rows) {
    add_segment(row.id, "m1", "t", row.start, std::nullopt, std::nullopt, std::nullopt, end);
    end -= 1.0;
  }
  // A segment of another meeting, which must not appear in the result.
  add_segment("other", "m2", "t", 1.0);

  std::vector<std::string> expected;
  // SQLite sorts nulls first by default; the leading IS NULL term is 0 or 1 and moves them to the
  // end.
  auto stmt = db().prepare("SELECT id FROM transcripts WHERE meeting_id = 'm1' "
                           "ORDER BY audio_start_time IS NULL, audio_start_time ASC, id ASC");
  ASSERT_TRUE(stmt);
  for (auto more = stmt->step(); more && *more; more = stmt->step()) expected.push_back(*stmt->get_text(0));
  // The loop above also stops on an error, so the count makes sure the expected list is complete.
  ASSERT_EQ(expected.size(), std::size(rows));

  auto details = Meetings::get_meeting(pool_, "m1");
  ASSERT_TRUE(details) << details.error();
  ASSERT_TRUE(*details);
  std::vector<std::string> order;
  for (const auto& t : (*details)->transcripts) order.push_back(t.id);
  EXPECT_EQ(order, expected);
}

// Segments after the first are read by column position: the same records as the row model reading every row by
// name, and the same error for a row that does not read.
TEST_F(MeetingsRepositoryTest, LaterSegmentsReadAsTheRowModelReadsThem) {
  add_meeting("m1", "Weekly");
  add_segment("a", "m1", "first", 0.5, "mic", 3, std::nullopt, 2.0);
  add_segment("b", "m1", "second", 1.5, std::nullopt, std::nullopt, 7);
  // The arguments after the start are speaker, detected speaker id, assigned speaker id and end
  // time, as the JSON for this row shows below.
  add_segment("c", "m1", "third", 2.5, "system", -1, 4, 9.0);
  exec(R"(UPDATE transcripts SET duration = 1.25, summary = 's', words = '[{"word":"w","startSec":1,"endSec":2}]' )"
       "WHERE id = 'c'");
  // The row model over the same rows, by name.
  auto by_name = [&] {
    std::vector<std::string> out;
    auto stmt = db().prepare("SELECT * FROM transcripts WHERE meeting_id = 'm1' ORDER BY audio_start_time");
    EXPECT_TRUE(stmt);
    for (auto more = stmt->step(); more && *more; more = stmt->step()) {
      auto row = Transcript::from_row(*stmt);
      if (!row) return std::vector<std::string>{row.error().text()};
      // Copies the row field by field and parses its words, giving the record that the positional
      // reader has to match.
      MeetingTranscript t{row->id, row->transcript, row->timestamp, row->audio_start_time, row->audio_end_time,
                          row->duration, row->speaker, row->detected_meeting_speaker_id,
                          row->assigned_meeting_speaker_id, row->words ? parse_word_timings(*row->words) : std::nullopt};
      out.push_back(util::to_compact(to_json(t)));
    }
    return out;
  };
  auto by_position = [&] {
    std::vector<std::string> out;
    auto details = Meetings::get_meeting(pool_, "m1");
    if (!details) return std::vector<std::string>{details.error()};
    for (const auto& t : (*details)->transcripts) out.push_back(util::to_compact(to_json(t)));
    return out;
  };
  const auto records = by_position();
  EXPECT_EQ(records, by_name());
  // Spelled out in full so that the two readers cannot agree on the same mistake. The whole
  // numbers in the stored words come back as 1.0 and 2.0.
  EXPECT_EQ(records.back(), R"({"id":"c","text":"third","timestamp":"00:00:0c","audio_start_time":2.5,)"
                            R"("audio_end_time":9.0,"duration":1.25,"speaker":"system","detected_meeting_speaker_id":-1,)"
                            R"("assigned_meeting_speaker_id":4,"words":[{"word":"w","startSec":1.0,"endSec":2.0}]})");
  // Each value has a type its column does not decode: blobs where text is expected, and text where
  // a number is. The summary is not part of the returned segment, yet a bad one still has to fail
  // the read.
  for (const char* broken : {"speaker = X'00'", "audio_end_time = 'late'", "words = X'35'", "summary = X'01'"}) {
    // Row c is broken because it comes last; the first row does not go through the positional
    // reader.
    exec(std::string("UPDATE transcripts SET ") + broken + " WHERE id = 'c'");
    const auto error = by_position();
    ASSERT_EQ(error.size(), 1u) << broken;
    EXPECT_NE(error.front().find("error occurred while decoding column"), std::string::npos) << error.front();
    EXPECT_EQ(error, by_name()) << broken;
    // The row is replaced so that the next broken value is the only fault in it.
    exec("DELETE FROM transcripts WHERE id = 'c'");
    add_segment("c", "m1", "third", 2.5);
  }
}

TEST_F(MeetingsRepositoryTest, BlankIdsAreRefusedWithoutTouchingTheDatabase) {
  const std::string expected = "encountered unexpected or invalid data: meeting_id cannot be empty";
  EXPECT_EQ(Meetings::delete_meeting(pool_, "  ").error(), expected);
  // U+3000 is the ideographic space, so the blank check has to know more than ASCII white space.
  EXPECT_EQ(Meetings::get_meeting(pool_, "\u3000\t").error(), expected);
  EXPECT_EQ(Meetings::set_folder_path(pool_, "m", " ").error(),
            "encountered unexpected or invalid data: folder_path cannot be empty");
}

// Seeds two meetings with identical dependents, so that one can be deleted while the other shows
// whether the delete reached too far. Both share the single speaker profile, which belongs to
// neither.
class DeleteMeetingTest : public db_testing::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    for (const std::string id : {"gone", "kept"}) {
      add_meeting(id);
      add_segment("s-" + id, id, "text");
      exec(
          "INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, created_at) "
          "VALUES (?, 't', 'm', 'n', 'c')",
          {id});
      exec(
          "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES (?, 'completed', "
          "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
          {id});
      exec(
          "INSERT INTO meeting_speakers (meeting_id, placeholder_label, bound_profile_id, created_at, updated_at) "
          "VALUES (?, 'Speaker 1', 1, 'c', 'u')",
          {id});
      exec(
          "INSERT INTO speaker_profile_observations (speaker_profile_id, source_meeting_id, "
          "source_meeting_speaker_id, embedding, embedding_dim, created_at) VALUES (1, ?, 1, x'', 0, 'c')",
          {id});
    }
    exec("INSERT INTO speaker_profiles (id, display_name, created_at, updated_at) VALUES (1, 'Ann', 'c', 'u')");
  }

  // Adds up the meeting's rows in six tables, reusing the one bound id as ?1. Each table is seeded
  // with one row per meeting, so an intact meeting gives 6 and a fully deleted one gives 0.
  std::int64_t rows_of(const std::string& id) {
    return count(
        "SELECT (SELECT COUNT(*) FROM meetings WHERE id = ?1) + (SELECT COUNT(*) FROM transcripts WHERE meeting_id = "
        "?1)"
        " + (SELECT COUNT(*) FROM transcript_chunks WHERE meeting_id = ?1)"
        " + (SELECT COUNT(*) FROM summary_processes WHERE meeting_id = ?1)"
        " + (SELECT COUNT(*) FROM meeting_speakers WHERE meeting_id = ?1)"
        " + (SELECT COUNT(*) FROM speaker_profile_observations WHERE source_meeting_id = ?1) AS n",
        {id});
  }
};

TEST_F(DeleteMeetingTest, RemovesEveryDependentRowButKeepsProfilesAndOtherMeetings) {
  LogCapture logs;
  auto deleted = Meetings::delete_meeting(pool_, "gone");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(*deleted);
  EXPECT_EQ(rows_of("gone"), 0);
  EXPECT_EQ(rows_of("kept"), 6);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM speaker_profiles"), 1);
  EXPECT_TRUE(db_testing::has_line(logs, util::LogLevel::Info, "Successfully deleted meeting gone and all associated data"));

  auto again = Meetings::delete_meeting(pool_, "gone");
  ASSERT_TRUE(again);
  // Deleting a meeting that is already gone is a success with the value false, though it is logged
  // as an error.
  EXPECT_FALSE(*again);
  EXPECT_TRUE(db_testing::has_line(logs, util::LogLevel::Error, "Meeting gone not found for deletion"));
  EXPECT_EQ(rows_of("kept"), 6);
}

TEST_F(DeleteMeetingTest, AFailingDeleteRollsBackTheEarlierOnes) {
  // ABORT undoes only the statement that raised it, so the rows removed by earlier statements come
  // back only if the repository rolls back its transaction.
  exec(
      "CREATE TEMP TRIGGER refuse_speaker_delete BEFORE DELETE ON meeting_speakers "
      "BEGIN SELECT RAISE(ABORT, 'speaker delete refused'); END");
  LogCapture logs;
  // The trigger is on this connection, so the delete runs on it too.
  auto outer = Meetings::delete_meeting(db(), "gone");
  ASSERT_FALSE(outer);
  EXPECT_NE(outer.error().find("speaker delete refused"), std::string::npos);
  // All six rows are present again, including any that were deleted before the refusal.
  EXPECT_EQ(rows_of("gone"), 6);
  // Autocommit is off while a transaction is open, so a non-zero value shows that the connection
  // can be used again.
  EXPECT_NE(sqlite3_get_autocommit(db().raw()), 0);  // no transaction left open
  EXPECT_EQ(logs.lines().back().level, util::LogLevel::Error);
}

TEST_F(MeetingsRepositoryTest, UpsertFinalizedRowReplacesOnlyPlaceholderTitles) {
  struct Case {
    std::string stored;
    std::string given;
    std::string expected;
  };
  // A stored title gives way only if it is blank or a generated placeholder: the "[Recording]"
  // form, or "Meeting" with a stamp that runs down to the seconds. "Meeting 2025-03-04_09-15"
  // lacks the seconds and therefore stays. The given title is trimmed before it is stored.
  const std::vector<Case> cases = {
      {"[Recording] 2025-03-04 09:15", "Weekly sync", "Weekly sync"},
      {"Budget review", "Weekly sync", "Budget review"},
      {"Meeting 2025-03-04_09-15-00", "Weekly sync", "Weekly sync"},
      {"Meeting 25_03_04_09_15_00", "Weekly sync", "Weekly sync"},
      {"Meeting 2025-03-04_09-15", "Weekly sync", "Meeting 2025-03-04_09-15"},  // no full stamp: a user title
      {"   ", "  Weekly sync  ", "Weekly sync"},
      {"Budget review", "   ", "Budget review"},  // the blank title becomes a placeholder, which never wins
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "m" + std::to_string(n++);
    add_meeting(id, c.stored, "first/folder");
    ASSERT_TRUE(Meetings::upsert_finalized_row(db(), id, c.given, "second/folder", "completed"));
    EXPECT_EQ(text("SELECT title AS v FROM meetings WHERE id = ?", {id}), c.expected) << c.stored;
    // On an existing row the first folder and creation time win, while the status takes the new
    // value.
    EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = ?", {id}), "first/folder");
    EXPECT_EQ(text("SELECT status AS v FROM meetings WHERE id = ?", {id}), "completed");
    EXPECT_EQ(text("SELECT created_at AS v FROM meetings WHERE id = ?", {id}), "2025-01-02T03:04:05+00:00");
  }

  // A new meeting without a title gets the placeholder.
  ASSERT_TRUE(Meetings::upsert_finalized_row(db(), "fresh", std::nullopt, "f", "interrupted"));
  auto title = text("SELECT title AS v FROM meetings WHERE id = 'fresh'");
  ASSERT_TRUE(title);
  // The current minute is not fixed in the test, so only the shape of the placeholder is checked.
  EXPECT_TRUE(std::regex_match(*title, std::regex(R"(\[Recording\] \d{4}-\d\d-\d\d \d\d:\d\d)"))) << *title;
}

TEST_F(MeetingsRepositoryTest, TitleFolderAndDismissalUpdates) {
  add_meeting("m1", "Old", "kept/path");
  // Unlike the finalizing upsert, a rename stores the title exactly as given, spaces included.
  auto renamed = Meetings::update_meeting_title(pool_, "m1", " New ");
  ASSERT_TRUE(renamed);
  EXPECT_TRUE(*renamed);
  EXPECT_EQ(text("SELECT title AS v FROM meetings WHERE id = 'm1'"), " New ");
  auto updated = text("SELECT updated_at AS v FROM meetings WHERE id = 'm1'");
  // The time is written with a space, without an offset and with 0, 3, 6 or 9 fraction digits, so
  // it differs in form from the created_at values above.
  EXPECT_TRUE(std::regex_match(*updated, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?)")))
      << *updated;
  // An unknown id changes nothing and yields false rather than an error.
  EXPECT_FALSE(*Meetings::update_meeting_title(pool_, "unknown", "x"));

  // A folder that is already recorded is kept. For the unknown id m2 the same call creates the
  // row, with status completed.
  ASSERT_TRUE(Meetings::set_folder_path(pool_, "m1", "other/path"));
  EXPECT_EQ(text("SELECT folder_path AS v FROM meetings WHERE id = 'm1'"), "kept/path");
  ASSERT_TRUE(Meetings::set_folder_path(pool_, "m2", "new/path"));
  EXPECT_EQ(text("SELECT status AS v FROM meetings WHERE id = 'm2'"), "completed");

  // Inserting a recording row for an existing id succeeds but leaves the stored title alone.
  ASSERT_TRUE(Meetings::insert_recording_row(pool_, "m1", "Another", std::nullopt));
  EXPECT_EQ(text("SELECT title AS v FROM meetings WHERE id = 'm1'"), " New ");

  EXPECT_EQ(*Meetings::dismiss_transcript_gap(pool_, "m1"), 1);
  // A fixed old time is planted so that the next dismissal can be seen to keep the first one; with
  // two real times close together the difference could go unnoticed. The returned 1 therefore
  // means that the meeting exists, not that its time changed.
  exec("UPDATE meetings SET transcript_gap_dismissed_at = '2020-01-01T00:00:00+00:00' WHERE id = 'm1'");
  EXPECT_EQ(*Meetings::dismiss_transcript_gap(pool_, "m1"), 1);
  EXPECT_EQ(text("SELECT transcript_gap_dismissed_at AS v FROM meetings WHERE id = 'm1'"), "2020-01-01T00:00:00+00:00");
  EXPECT_EQ(*Meetings::dismiss_transcript_gap(pool_, "unknown"), 0);
}

TEST_F(MeetingsRepositoryTest, ListingsPageAndLaunchRows) {
  add_meeting("b");
  add_meeting("a");
  // The older creation time puts a at the end of the list although its id sorts first.
  exec("UPDATE meetings SET created_at = '2024-01-01T00:00:00+00:00', status = 'interrupted' WHERE id = 'a'");
  add_meeting("c");
  exec("UPDATE meetings SET status = 'recording' WHERE id = 'c'");
  // A negative limit reads everything and a negative offset starts at the beginning. The newest
  // meetings come first; b and c share a creation time and are ordered by id.
  auto page = Meetings::get_meetings_page(pool_, -1, -5);
  ASSERT_TRUE(page) << page.error();
  std::vector<std::string> ids;
  for (const auto& m : *page) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(*Meetings::count_meetings(pool_), 3);
  EXPECT_EQ(Meetings::recording_rows(pool_)->size(), 1u);
  EXPECT_EQ(Meetings::interrupted_rows(pool_, 20)->front().first, "a");

  // A meeting's duration is its largest segment end, here 30.0 rather than 12.5 or their sum. The
  // segment of b is given no end time, so b is left out of the map instead of appearing with zero.
  add_segment("1", "a", "x", 0.0, std::nullopt, std::nullopt, std::nullopt, 12.5);
  add_segment("2", "a", "y", 0.0, std::nullopt, std::nullopt, std::nullopt, 30.0);
  add_segment("3", "b", "z");
  auto durations = Meetings::get_meeting_durations(pool_);
  ASSERT_TRUE(durations);
  EXPECT_EQ(*durations, (std::map<std::string, double>{{"a", 30.0}}));
}

// The page statement as the repository runs it, caught on its way to SQLite, must read the meetings in the list's
// order from an index: a temporary sort would order the whole table on every request.
TEST_F(MeetingsRepositoryTest, AListPageIsReadInIndexOrderWithoutSortingTheTable) {
  // Row i gets the minute i % 500, so i and i + 500 share a creation time: m0479 and m0979 both
  // fall on minute 479.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000), "
      "t(i, at) AS (SELECT i, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + (i % 500) * 60, 'unixepoch') FROM n) "
      "INSERT INTO meetings (id, title, created_at, updated_at) SELECT printf('m%04d', i), 'M', at, at FROM t");
  std::vector<std::string> statements;
  // The trace is bound to this one connection, so the page has to be read through db() and not
  // through the pool. For this event SQLite passes the prepared statement as the third argument,
  // and sqlite3_sql returns its text with the parameters still unfilled.
  sqlite3_trace_v2(
      db().raw(), SQLITE_TRACE_STMT,
      [](unsigned, void* out, void* stmt, void*) {
        static_cast<std::vector<std::string>*>(out)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
      },
      &statements);
  auto page = Meetings::get_meetings_page(db(), 20, 40);
  // Tracing stops here so that the EXPLAIN below is not recorded and no callback can outlive the
  // vector it writes to.
  sqlite3_trace_v2(db().raw(), 0, nullptr, nullptr);
  ASSERT_TRUE(page) << page.error();
  ASSERT_EQ(page->size(), 20u);
  // Two meetings share each creation time: ties come in id order.
  EXPECT_EQ(page->front().id, "m0479");
  EXPECT_EQ((*page)[1].id, "m0979");

  // Other statements may run on the connection around the query, so only the page query itself is
  // kept, and there must be exactly one.
  std::erase_if(statements, [](const std::string& sql) { return !sql.starts_with("SELECT * FROM meetings "); });
  ASSERT_EQ(statements.size(), 1u);
  // EXPLAIN QUERY PLAN describes the statement without running it, so the unfilled parameters do
  // no harm.
  const auto plan = db_testing::raw_rows(db().raw(), "EXPLAIN QUERY PLAN " + statements.front());
  std::string joined;
  for (const auto& row : plan) joined += row + "\n";
  // SQLite reports a separate sorting step as a temporary B-tree, so its absence together with the
  // index name shows that the order comes from the index.
  EXPECT_EQ(joined.find("TEMP B-TREE"), std::string::npos) << joined;
  EXPECT_NE(joined.find("idx_meetings_list_order"), std::string::npos) << joined;
}

}  // namespace
}  // namespace corvane::database
