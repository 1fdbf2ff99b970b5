/*
 * Checks how new transcript rows reach the database, against a real migrated database and a
 * meeting folder on disk. Without a span start the meeting's rows are replaced in one transaction;
 * with one, the saved rows stay and new segments are added where those rows do not already cover
 * them. The outcome is either ReplacedRows, with what the file writer needs next, or KeptRows when
 * there was nothing to add. Failures are provoked with SQLite triggers, a broken transcripts.json
 * and a closed pool, and each time the rows are compared with those from before.
 */
#include "retranscription/row_replacement.h"

#include <gtest/gtest.h>

#include "audio/recording/transcript_files.h"
#include "retranscription/span_rules.h"
#include "retranscription/tests/retranscription_test_support.h"
#include "util/json.h"

namespace corvane::retranscription {
namespace {

namespace fs = std::filesystem;
using testing::new_segment;
using util::testing::read_file;
using util::testing::write_file;

// The base fixture supplies meeting "m1" and its folder; this one adds the rows that a replacement
// deletes or a span run keeps.
class RowReplacementTest : public testing::RetranscriptionDbTest {
 protected:
  void SetUp() override {
    RetranscriptionDbTest::SetUp();
    // Five saved rows, three of them with a hand-assigned speaker; one row of another meeting.
    add_meeting("m2", "Other");
    // The second number, here 3, is the hand assignment, the last one the end time. "2-old" has
    // just the first number, 7, and so does not count as assigned by hand; "1-old", "3-old" and
    // "4-old" do.
    add_segment("1-old", "m1", "one", 10.0, std::nullopt, 7, 3, 12.0);
    add_segment("2-old", "m1", "two", 20.0, std::nullopt, 7, std::nullopt, 22.0);
    add_segment("3-old", "m1", "three", 30.0, std::nullopt, std::nullopt, 4, 32.0);
    add_segment("4-old", "m1", "four", std::nullopt, std::nullopt, std::nullopt, 4, 40.0);
    add_segment("5-old", "m1", "five", 50.0, std::nullopt, std::nullopt, std::nullopt, 52.0);
    // Also assigned by hand, so a count that forgot to filter by meeting would give 4 instead of
    // 3.
    add_segment("6-other", "m2", "other", 1.0, std::nullopt, std::nullopt, 9, 2.0);
  }
};

// Three segments cover the forms a new row can take: with words, with an empty word list, and
// without times.
TEST_F(RowReplacementTest, AWholeRunReplacesTheMeetingsRowsAndCountsHandAssignments) {
  auto a = new_segment("new-a", 1.0, 2.0, "alpha");
  a.words = std::vector<database::WordTiming>{{"alpha", 1.0, 1.5, 0.9f}};
  auto b = new_segment("new-b", 3.0, 4.0, "beta");
  // An empty list is stored as NULL, the same as no words at all, and not as an empty JSON array.
  b.words = std::vector<database::WordTiming>{};
  b.speaker = "mic";  // a record's speaker and sequence never reach the new row
  b.sequence_id = 17;
  auto c = new_segment("new-c", std::nullopt, std::nullopt, "gamma");

  // An absent span start selects the whole replacement, whatever times the segments have.
  auto outcome = replace_rows_or_keep_span(std::nullopt, pool_, files(), {a, b, c});
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(std::holds_alternative<ReplacedRows>(*outcome));
  const auto& replaced = std::get<ReplacedRows>(*outcome);
  // Counts the assignments lost with the deleted rows: "1-old", "3-old" and "4-old".
  EXPECT_EQ(replaced.reset_assignment_count, 3u);
  // The rows from transcripts.json matter to a span run alone, so a whole run hands none back.
  EXPECT_TRUE(replaced.saved_file_segments.empty());
  ASSERT_EQ(replaced.inserted.size(), 3u);

  EXPECT_EQ(row_ids(), (std::vector<std::string>{"new-a", "new-b", "new-c"}));
  EXPECT_EQ(row_ids("m2"), std::vector<std::string>{"6-other"});
  // The column holds the words as compact JSON, compared here with the same serializer's text.
  EXPECT_EQ(text("SELECT words FROM transcripts WHERE id = 'new-a'"), util::to_compact(speech::to_json(*a.words)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE id = 'new-b' AND words IS NULL AND speaker IS NULL AND "
                  "sequence_id IS NULL AND assigned_meeting_speaker_id IS NULL"),
            1);
  // new_segment sets a duration when both times are known, so here start and duration stay NULL
  // while the text is kept.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE id = 'new-c' AND audio_start_time IS NULL AND "
                  "duration IS NULL AND transcript = 'gamma'"),
            1);
  EXPECT_FALSE(fs::exists(folder_ / "metadata.json")) << "the files are the run's next step";
}

TEST_F(RowReplacementTest, AFailedInsertLeavesTheOldRowsAndNoNewOne) {
  // The trigger lets four inserts through and aborts the fifth, so the rollback has to undo both
  // the deletion of the old rows and the four new ones.
  exec("CREATE TRIGGER refuse_fifth BEFORE INSERT ON transcripts WHEN new.id = 'new-5' "
       "BEGIN SELECT RAISE(ABORT, 'fifth row refused'); END");
  std::vector<database::TranscriptSegment> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back(new_segment("new-" + std::to_string(i), i, i + 0.5));

  auto outcome = replace_rows_or_keep_span(std::nullopt, pool_, files(), ten);
  ASSERT_FALSE(outcome);
  // The error joins a fixed prefix with SQLite's own message, so both parts are looked for.
  EXPECT_TRUE(outcome.error().starts_with("Failed to insert transcript: ")) << outcome.error();
  EXPECT_NE(outcome.error().find("fifth row refused"), std::string::npos) << outcome.error();
  EXPECT_EQ(row_ids(), (std::vector<std::string>{"1-old", "2-old", "3-old", "4-old", "5-old"}));
  // The search index still agrees with the rows.
  exec("INSERT INTO transcripts_fts (transcripts_fts, rank) VALUES ('integrity-check', 1)");
}

TEST_F(RowReplacementTest, TheConnectionComesBackWithItsOwnPageCacheSize) {
  // One connection, so the one read afterwards is the one that ran the replacement.
  database::PoolOptions one;
  one.max_connections = 1;
  auto pool = database::Pool::connect(pool_.path(), one);
  ASSERT_TRUE(pool) << pool.error().text();
  // The lease ends with each call. With one connection in the pool, a lease held any longer would
  // leave none for the replacement.
  auto cache_size = [&]() -> std::int64_t {
    auto lease = pool->acquire();
    EXPECT_TRUE(lease);
    if (!lease) return 0;
    // The result is wrapped twice: the outer layer is a failed query, the inner one a missing row.
    // Either marks the test as failed and gives 0.
    auto size = lease->get().query_optional<std::int64_t>("PRAGMA main.cache_size", {},
                                                         [](database::Statement& s) { return s.get_int64(0); });
    EXPECT_TRUE(size && *size);
    return size && *size ? **size : 0;
  };
  // Read first and compared later, so the test does not depend on SQLite's default size.
  const auto before = cache_size();

  auto replaced = replace_transcript_rows(*pool, "m1", std::nullopt, {new_segment("new-1", 1.0, 2.0, "alpha")});
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(cache_size(), before);

  // The second replacement fails in the middle of its work, to show that the size is put back on
  // the error path as well as on success.
  exec("CREATE TRIGGER refuse_row BEFORE INSERT ON transcripts BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto failed = replace_transcript_rows(*pool, "m1", std::nullopt, {new_segment("new-2", 1.0, 2.0, "beta")});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to insert transcript: ")) << failed.error();
  EXPECT_EQ(cache_size(), before);
  // The failed replacement had deleted "new-1" or was about to; after the rollback it is still
  // there.
  EXPECT_EQ(row_ids(), std::vector<std::string>{"new-1"});
  pool->close();
}

// Two sources of saved rows are in play: the database has five, the file just two of them. The
// database rows take part in judging coverage, while the file's rows are the ones handed back for
// rewriting the files.
TEST_F(RowReplacementTest, ASpanRunInsertsOnlyWhatTheSavedRowsDoNotCover) {
  // transcripts.json holds the saved rows as the files had them.
  auto saved_one = new_segment("1-old", 10.0, 12.0, "one");
  auto saved_two = new_segment("2-old", 20.0, 22.0, "two");
  ASSERT_TRUE(audio::recording::transcripts_json::write(folder_, {saved_one, saved_two}));
  // A segment is dropped when at least half of it lies under saved rows: 2 of 3 s is enough, 2 of
  // 10 s is not. One without times cannot be judged and is inserted.
  std::vector<database::TranscriptSegment> found{
      new_segment("n-covered", 10.0, 13.0),     // 2 of 3 s under "1-old"
      new_segment("n-gap", 13.0, 19.0),         // nothing saved here
      new_segment("n-same-start", 20.0, 30.0),  // 2 of 10 s under "2-old"
      new_segment("n-untimed", std::nullopt, std::nullopt),
  };
  auto outcome = replace_rows_or_keep_span(12.0, pool_, files(), found);
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(std::holds_alternative<ReplacedRows>(*outcome));
  const auto& replaced = std::get<ReplacedRows>(*outcome);
  // No saved row is deleted, so no assignment is lost.
  EXPECT_EQ(replaced.reset_assignment_count, 0u);
  ASSERT_EQ(replaced.saved_file_segments.size(), 2u);
  std::vector<std::string> inserted;
  for (const auto& r : replaced.inserted) inserted.push_back(r.id);
  EXPECT_EQ(inserted, (std::vector<std::string>{"n-gap", "n-same-start", "n-untimed"}));
  // Listed by rowid, so the inserted rows follow the five old ones whatever their start times are.
  EXPECT_EQ(row_ids(), (std::vector<std::string>{"1-old", "2-old", "3-old", "4-old", "5-old", "n-gap",
                                                 "n-same-start", "n-untimed"}));
  // Three in "m1" and the one of "6-other", because this query does not filter by meeting.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts WHERE assigned_meeting_speaker_id IS NOT NULL"), 4)
      << "hand assignments stay";

  // The files get the saved and the inserted rows by start, saved first at an equal start.
  write_retranscription_files(pool_, files(), span_transcript_rows(replaced.saved_file_segments, replaced.inserted),
                              {});
  auto written = audio::recording::transcripts_json::read(folder_);
  ASSERT_TRUE(written) << written.error();
  std::vector<std::string> order;
  for (const auto& r : *written) order.push_back(r.id);
  // The untimed row sorts as 0, then 10, 13, 20 and 20. "3-old" to "5-old" are absent, since the
  // files are built from transcripts.json and the inserted rows and not from the database.
  EXPECT_EQ(order, (std::vector<std::string>{"n-untimed", "1-old", "n-gap", "2-old", "n-same-start"}));
}

TEST_F(RowReplacementTest, ASpanRunThatAddsNothingKeepsRowsAndFilesAndRewritesTheMetadata) {
  write_file(folder_ / "transcripts.json", "{\"version\":\"1.0\",\"last_updated\":\"x\",\"total_segments\":0,"
                                           "\"segments\":[]}");
  write_file(folder_ / "transcripts.txt", "old text");
  // Nothing found at all, and one segment from 10 to 12 s that "1-old" covers fully. The file
  // lists no segments, so that coverage comes from the database row.
  for (const auto& segments : {std::vector<database::TranscriptSegment>{},
                               std::vector<database::TranscriptSegment>{new_segment("n", 10.0, 12.0)}}) {
    // Written anew in each round; otherwise the "completed" from the first round would satisfy the
    // check in the second.
    write_file(folder_ / "metadata.json", R"({"meeting_name":"Weekly","status":"recording"})");
    auto outcome = replace_rows_or_keep_span(5.0, pool_, files(), segments);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(std::holds_alternative<KeptRows>(*outcome));
    EXPECT_EQ(row_ids().size(), 5u);
    EXPECT_EQ(read_file(folder_ / "transcripts.txt"), "old text");
    auto metadata = util::parse_strict(read_file(folder_ / "metadata.json"));
    ASSERT_TRUE(metadata);
    EXPECT_EQ((*metadata)["status"], "completed");
    EXPECT_EQ((*metadata)["retranscribed_with_provider"], "openai-compatible");
    // Keys that the run does not set survive the rewriting of the metadata.
    EXPECT_EQ((*metadata)["meeting_name"], "Weekly");
  }
}

TEST_F(RowReplacementTest, AnUnreadableTranscriptsFileStopsASpanRunBeforeTheDatabase) {
  write_file(folder_ / "transcripts.json", "{not json");
  // No saved row is near 60 to 62 s, so this segment would have been inserted had the run got as
  // far as the database.
  auto outcome = replace_rows_or_keep_span(5.0, pool_, files(), {new_segment("n", 60.0, 62.0)});
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("Failed to read transcripts.json: ")) << outcome.error();
  EXPECT_EQ(row_ids().size(), 5u);

  // A closed pool: nothing can be lent.
  fs::remove(folder_ / "transcripts.json");
  // Assigning an empty connection gives the fixture's own lease back before the pool is closed.
  lease_ = database::PooledConnection();
  pool_.close();
  // Called directly, without the file step, so the error is the pool's refusal to lend a
  // connection.
  auto closed = replace_transcript_rows(pool_, "m1", std::nullopt, {new_segment("n", 1.0, 2.0)});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().starts_with("DB error: ")) << closed.error();
}

}  // namespace
}  // namespace corvane::retranscription
