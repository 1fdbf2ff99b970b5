/*
 * Takes rows of summary_processes through starting, completing, failing, cancelling and user
 * edits, and checks the status, result and backup columns after each step. Each run is named by an
 * attempt: start() puts it on the row, and a later terminal write takes effect only while the row
 * still carries that attempt. The tests therefore call start() first, then a repository write, and
 * read the outcome back through row(). MergeResultPreservingPartial stands apart, as it needs no
 * database and checks how an edited result inherits markers from the stored one.
 */
#include "database/summary_processes_repository.h"

#include <gtest/gtest.h>

#include "database/tests/db_test_support.h"

namespace corvane::database {
namespace {

using db_testing::LogCapture;
using util::Json;

class SummaryProcessesTest : public db_testing::DatabaseFixture {
 protected:
  // Writes the process row and the transcript text in one transaction, so that a started run has
  // both or neither. The fatal assertions return from this helper only; the calling test goes on
  // after a failure here.
  void start(const std::string& meeting, const std::string& attempt) {
    auto conn = pool_.acquire();
    ASSERT_TRUE(conn);
    auto tx = Transaction::begin(**conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(SummaryProcessesRepository::create_or_reset_process_tx(*tx, meeting, attempt));
    ASSERT_TRUE(TranscriptChunksRepository::save_transcript_data_tx(*tx, meeting, "the text", "ollama", "llama3",
                                                                    4000, 200));
    ASSERT_TRUE(tx->commit());
  }
  // A missing row or an error is recorded as a failure and answered with a default SummaryProcess,
  // so the caller's own checks run on without dereferencing an empty value.
  SummaryProcess row(const std::string& meeting) {
    auto r = SummaryProcessesRepository::get_summary_data(pool_, meeting);
    EXPECT_TRUE(r && r->has_value()) << (r ? "no row" : r.error().text());
    return r && *r ? **r : SummaryProcess{};
  }
  // Completes an attempt of m1 with a fixed chunk count of 3. The returned bool says whether the
  // attempt still owned the row; false is a normal answer for a superseded attempt, while an error
  // also fails the test.
  bool complete(const std::string& attempt, const Json& result) {
    auto r = SummaryProcessesRepository::update_process_completed(pool_, "m1", attempt, result, 3, 1.5);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(false);
  }
};

TEST_F(SummaryProcessesTest, OlderAttemptCannotOverwriteNewer) {
  add_meeting("m1");
  LogCapture logs;
  start("m1", "A");
  start("m1", "B");
  EXPECT_FALSE(complete("A", Json{{"text", "from A"}}));
  EXPECT_TRUE(db_testing::has_line(logs, util::LogLevel::Info, "Skipped completed-write for meeting_id: m1 (attempt A superseded)"));
  // The answer has three levels: an error, no value when the attempt owns no row, or a bool. The
  // bool is true when the row ended as failed and false when a backup was restored instead.
  auto failed = SummaryProcessesRepository::update_process_failed(pool_, "m1", "A", "boom");
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->has_value());
  auto cancelled = SummaryProcessesRepository::update_process_cancelled(pool_, "m1", "A");
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  // The three late writes of A have left the row exactly as B's start set it.
  EXPECT_EQ(row("m1").status, "PENDING");

  EXPECT_TRUE(complete("B", Json{{"text", "from B"}}));
  auto r = row("m1");
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.result, R"({"text":"from B"})");
  EXPECT_EQ(r.chunk_count, 3);
  EXPECT_EQ(*SummaryProcessesRepository::get_current_attempt(pool_, "m1"), std::optional<std::string>("B"));
  // Joining the columns in SQL lets one comparison cover the text, the model and the chunk size
  // that start() passed in.
  EXPECT_EQ(text("SELECT transcript_text || '/' || model_name || '/' || chunk_size AS v FROM transcript_chunks"),
            "the text/llama3/4000");
}

TEST_F(SummaryProcessesTest, FailedRegenerationRestoresBackup) {
  add_meeting("m1");
  start("m1", "A");
  ASSERT_TRUE(complete("A", Json{{"text", "first"}}));
  start("m1", "B");
  // The previous summary stays readable while the new run works.
  auto during = row("m1");
  EXPECT_EQ(during.result, R"({"text":"first"})");
  // Starting B copied the finished result of A into the backup, which is what a failure of B falls
  // back on.
  EXPECT_EQ(during.result_backup, R"({"text":"first"})");

  auto failed = SummaryProcessesRepository::update_process_failed(pool_, "m1", "B", "provider down");
  ASSERT_TRUE(failed);
  // False because the row did not end as failed: the backup went back into result, the status
  // returned to completed and the backup columns were emptied. The message "provider down" is not
  // kept in the row; only regeneration_failed tells that a run went wrong.
  EXPECT_EQ(*failed, std::optional<bool>(false));
  auto r = row("m1");
  EXPECT_EQ(r.status, "completed");
  EXPECT_TRUE(r.regeneration_failed);
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.result, R"({"text":"first"})");
  EXPECT_EQ(r.result_backup, std::nullopt);
  EXPECT_EQ(r.result_backup_timestamp, std::nullopt);

  start("m1", "C");
  ASSERT_TRUE(complete("C", Json{{"text", "second"}}));
  // The flag describes the latest run only, so a completed one clears it.
  EXPECT_FALSE(row("m1").regeneration_failed);
}

TEST_F(SummaryProcessesTest, FirstRunFailureAndCancelTexts) {
  add_meeting("m1");
  add_meeting("m2");
  start("m1", "A");
  auto failed = SummaryProcessesRepository::update_process_failed(pool_, "m1", "A", "provider down");
  ASSERT_TRUE(failed);
  // With no earlier summary there is no backup to restore, so the failure itself becomes the row's
  // final state, with its message.
  EXPECT_EQ(*failed, std::optional<bool>(true));
  auto r1 = row("m1");
  EXPECT_EQ(r1.status, "failed");
  EXPECT_EQ(r1.error, "provider down");
  EXPECT_EQ(r1.result, std::nullopt);
  EXPECT_FALSE(r1.regeneration_failed);

  start("m2", "X");
  // This lease stays out to the end of the test, while the repository calls and row() draw from
  // the same pool.
  auto conn = pool_.acquire();
  ASSERT_TRUE(conn);
  // Cancelling a regeneration restores the previous summary.
  ASSERT_TRUE((*conn)->execute("UPDATE summary_processes SET result_backup = '{\"old\":1}' WHERE meeting_id = 'm2'"));
  LogCapture logs;
  ASSERT_TRUE(*SummaryProcessesRepository::update_process_cancelled(pool_, "m2", "X"));
  EXPECT_TRUE(db_testing::has_line(logs, util::LogLevel::Info,
                       "Marked summary process as cancelled and restored backup for meeting_id: m2"));
  auto r2 = row("m2");
  // Unlike a failed regeneration, a cancelled one does not go back to completed: the old result
  // returns, but the status and the error text still tell of the cancellation.
  EXPECT_EQ(r2.status, "cancelled");
  EXPECT_EQ(r2.error, "Generation was cancelled by user");
  EXPECT_EQ(r2.result, R"({"old":1})");
  EXPECT_EQ(r2.result_backup, std::nullopt);

  // A row that no run owns (current_attempt NULL) matches no terminal write.
  ASSERT_TRUE((*conn)->execute("UPDATE summary_processes SET current_attempt = NULL WHERE meeting_id = 'm2'"));
  EXPECT_FALSE(*SummaryProcessesRepository::update_process_cancelled(pool_, "m2", "X"));
}

TEST_F(SummaryProcessesTest, PartialResultKeepsBackupWhateverItsValue) {
  add_meeting("m1");
  start("m1", "A");
  ASSERT_TRUE(complete("A", Json{{"text", "first"}}));
  start("m1", "B");
  // The marker is false here and the backup of the first run still survives, so what counts is
  // that the key is present and not what it holds.
  ASSERT_TRUE(complete("B", Json{{"partial", false}, {"text", "half"}}));
  auto r = row("m1");
  EXPECT_EQ(r.result, R"({"partial":false,"text":"half"})");
  EXPECT_EQ(r.result_backup, R"({"text":"first"})");
  EXPECT_TRUE(r.result_backup_timestamp.has_value());
}

// The markers partial and truncated pass from the stored result to the fresh one unless the fresh
// one sets them itself; other stored keys are dropped. In the first case stored {partial: true, x:
// 1} and fresh {y: 2} give {partial: true, y: 2}, without x. When either side is not an object,
// the fresh value is returned as it came.
TEST(MergeResultPreservingPartial, Table) {
  struct Case {
    Json stored, fresh, expected;
  };
  const Case cases[] = {
      {Json{{"partial", true}, {"x", 1}}, Json{{"y", 2}}, Json{{"partial", true}, {"y", 2}}},
      {Json{{"partial", true}}, Json{{"partial", false}}, Json{{"partial", false}}},
      {Json{{"truncated", "yes"}, {"partial", 1}}, Json{{"y", 2}}, Json{{"partial", 1}, {"truncated", "yes"}, {"y", 2}}},
      {Json{{"partial", true}}, Json::array({1, 2}), Json::array({1, 2})},
      {Json::array({1}), Json{{"y", 2}}, Json{{"y", 2}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(merge_result_preserving_partial(c.stored, c.fresh), c.expected) << c.stored.dump();
  }
}

TEST_F(SummaryProcessesTest, UserEditKeepsStatusAndMarkers) {
  add_meeting("m1");
  add_meeting("m2");
  start("m1", "A");
  // The dereference unwraps the Result, and the assertion then tests that the optional holds a
  // value, meaning that attempt A owned the row.
  ASSERT_TRUE(*SummaryProcessesRepository::update_process_failed(pool_, "m1", "A", "boom"));
  auto conn = pool_.acquire();
  ASSERT_TRUE(conn);
  // No WHERE clause is needed, since m1 is the only meeting with a summary row at this point.
  ASSERT_TRUE((*conn)->execute(
      "UPDATE summary_processes SET result = '{\"partial\":true,\"x\":1}', regeneration_failed = 1"));

  ASSERT_TRUE(*SummaryProcessesRepository::update_meeting_summary(pool_, "m1", Json{{"y", 2}}));
  auto r = row("m1");
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.result, R"({"partial":true,"y":2})");
  EXPECT_FALSE(r.regeneration_failed);
  EXPECT_NE(text("SELECT updated_at AS v FROM meetings WHERE id = 'm1'"), "2025-01-02T03:04:05+00:00");

  // A meeting without a summary row: the edit is stored as a completed row, and the meeting's time changes.
  ASSERT_TRUE(*SummaryProcessesRepository::update_meeting_summary(pool_, "m2", Json{{"y", 2}}));
  EXPECT_EQ(row("m2").status, "completed");
  EXPECT_EQ(row("m2").result, R"({"y":2})");
  EXPECT_NE(text("SELECT updated_at AS v FROM meetings WHERE id = 'm2'"), "2025-01-02T03:04:05+00:00");

  LogCapture logs;
  // An unknown meeting is answered with false and a log line, not with an error.
  EXPECT_FALSE(*SummaryProcessesRepository::update_meeting_summary(pool_, "nope", Json{{"y", 2}}));
  EXPECT_TRUE(db_testing::has_line(logs, util::LogLevel::Info, "Attempted to save summary for a non-existent meeting_id: nope"));

  // A stored result that is not JSON refuses the edit and leaves everything as it was.
  ASSERT_TRUE((*conn)->execute("UPDATE summary_processes SET result = 'not json' WHERE meeting_id = 'm1'"));
  EXPECT_FALSE(*SummaryProcessesRepository::update_meeting_summary(pool_, "m1", Json{{"y", 3}}));
  EXPECT_EQ(row("m1").result, "not json");
}

// The upsert replaces the summary outright, so it has to stay away from a row that a run is
// working on. Both PENDING, as start() leaves it, and Processing count as in progress.
TEST_F(SummaryProcessesTest, UpsertRefusedWhileRunInProgress) {
  add_meeting("m1");
  start("m1", "A");
  EXPECT_EQ(*SummaryProcessesRepository::upsert_meeting_summary(pool_, "m1", Json{{"y", 1}}),
            UpsertSummaryOutcome::RunInProgress);
  auto conn = pool_.acquire();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->execute("UPDATE summary_processes SET status = 'Processing'"));
  EXPECT_EQ(*SummaryProcessesRepository::upsert_meeting_summary(pool_, "m1", Json{{"y", 1}}),
            UpsertSummaryOutcome::RunInProgress);
  // Neither refused call has written anything.
  EXPECT_EQ(row("m1").result, std::nullopt);

  EXPECT_EQ(*SummaryProcessesRepository::upsert_meeting_summary(pool_, "ghost", Json{{"y", 1}}),
            UpsertSummaryOutcome::MeetingMissing);

  // Sets each column that a successful upsert has to reset, so the checks below cannot pass on
  // values that were already right.
  ASSERT_TRUE((*conn)->execute(
      "UPDATE summary_processes SET status = 'failed', result = 'garbage', result_backup = 'b', "
      "regeneration_failed = 1"));
  // The same kind of unparsable text makes update_meeting_summary refuse the edit; the upsert
  // overwrites it and marks the row completed.
  EXPECT_EQ(*SummaryProcessesRepository::upsert_meeting_summary(pool_, "m1", Json{{"y", 1}}),
            UpsertSummaryOutcome::Written);
  auto r = row("m1");
  EXPECT_EQ(r.status, "completed");
  EXPECT_EQ(r.result, R"({"y":1})");  // unmerged: the stored text was no JSON
  EXPECT_EQ(r.result_backup, std::nullopt);
  EXPECT_FALSE(r.regeneration_failed);

  // No row yet: one is created as completed.
  add_meeting("m2");
  EXPECT_EQ(*SummaryProcessesRepository::upsert_meeting_summary(pool_, "m2", Json{{"z", 1}}),
            UpsertSummaryOutcome::Written);
  EXPECT_EQ(row("m2").status, "completed");
}

}  // namespace
}  // namespace corvane::database
