// The transcript search and the usage statistics as the page calls them through the command table.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "api/tests/api_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::api {
namespace {

using testing::golden;
using util::LogLevel;
using util::testing::LogCapture;

// Two meetings that match by different routes: one through its text, the other through the names
// bound to its speakers.
class SearchTest : public testing::MeetingsApiTest {
 protected:
  void SetUp() override {
    MeetingsApiTest::SetUp();
    // A meeting with one microphone segment that diarization has not attributed, and a diarized meeting with
    // two speakers bound to profiles.
    add_meeting("m-text", "Budget review", "2025-03-04T09:00:00Z");
    add_row("m-text", {.id = "t1", .text = "Budget review for the host team", .start = 2.0, .speaker = "mic"});
    add_meeting("m-diar", "Design", "2025-03-05T09:00:00Z");
    // Profiles go in before the speakers that refer to them, and the speakers before the
    // transcript rows that refer to those.
    exec("INSERT INTO speaker_profiles (id, display_name, created_at, updated_at) VALUES (1, 'Dana', 'c', 'u'), "
         "(2, 'Ann Host', 'c', 'u')");
    exec("INSERT INTO meeting_speakers (id, meeting_id, placeholder_label, bound_profile_id, created_at, updated_at) "
         "VALUES (1, 'm-diar', 'Speaker 1', 1, 'c', 'u'), (2, 'm-diar', 'Speaker 2', 2, 'c', 'u')");
    // The first row reaches its speaker as detected and the second as assigned, so the search has
    // to look at both references.
    add_row("m-diar", {.id = "d1", .text = "hello there", .timestamp = "2025-03-05T09:01:00Z", .start = 4.0,
                       .detected = 1});
    add_row("m-diar", {.id = "d2", .text = "and hello", .timestamp = "2025-03-05T09:02:00Z", .start = 9.0,
                       .assigned = 2});
  }

  std::string search(const std::string& query) { return call("api_search_transcripts", {{"query", query}}); }
  // Written below the app data directory of the test; each search reads it afresh, so a test can
  // change it between two calls.
  void write_speaker_settings(std::string_view text) {
    util::testing::write_file(tmp_.app_data() / "speaker_identification.json", text);
  }
};

// The queries are chosen so that each hits a known route. Upper-case BUDGET finds the mixed-case
// text, and lower-case dana occurs in no text, only in a profile name.
TEST_F(SearchTest, TextThenDiarizedSpeakersThenChannelLabels) {
  EXPECT_EQ(search("BUDGET"),
            R"([{"id":"m-text","title":"Budget review","matchContext":"Budget review for the host team",)"
            R"("timestamp":"2025-03-04T09:15:00Z","audioStartTime":2.0}])");
  EXPECT_EQ(search("dana"),
            R"([{"id":"m-diar","title":"Design","matchContext":"Speaker: Dana","timestamp":"2025-03-05T09:01:00Z",)"
            R"("audioStartTime":4.0}])");
  // A bound name that does not hold the query gives way to the placeholder label.
  const std::string labels = search("speaker");
  EXPECT_NE(labels.find(R"("matchContext":"Speaker: Speaker 1")"), std::string::npos) << labels;
  EXPECT_NE(labels.find(R"("matchContext":"Speaker: Speaker 2")"), std::string::npos) << labels;
  EXPECT_EQ(labels.find("Dana"), std::string::npos) << labels;
  // This word occurs both in the text of t1 and in the name of the second profile, so hits of
  // several kinds meet in one answer, whose order the golden file fixes.
  const std::string hits = search("host");
  EXPECT_EQ(hits, golden("search_hits.json"));
  EXPECT_ANSWER_MATCHES_SCHEMA("api_search_transcripts", hits);
  EXPECT_EQ(search("nothing like it"), "[]");
}

TEST_F(SearchTest, SpeakerMatchingNeedsReadableEnabledSettings) {
  // What the query host finds when only text is searched. Disabled settings and settings that do
  // not parse must both come down to this.
  const std::string text_only =
      R"([{"id":"m-text","title":"Budget review","matchContext":"Budget review for the host team",)"
      R"("timestamp":"2025-03-04T09:15:00Z","audioStartTime":2.0}])";
  write_speaker_settings(R"({"enabled": false})");
  EXPECT_EQ(search("host"), text_only);
  EXPECT_EQ(search("dana"), "[]");
  // Broken settings switch speaker matching off and do not fail the search.
  write_speaker_settings("{ not json");
  EXPECT_EQ(search("host"), text_only);
  // Read again at the next call: enabled once more, the speakers match again.
  write_speaker_settings(R"({"enabled": true})");
  EXPECT_EQ(search("host"), golden("search_hits.json"));
}

TEST_F(SearchTest, BlankQueriesTouchNothingAndTheQueryIsNeverLogged) {
  // With the table gone, a statement that touches transcripts would fail. The empty answers to
  // blank queries therefore show that they return before any such statement.
  exec("ALTER TABLE transcripts RENAME TO transcripts_away");
  LogCapture logs;
  EXPECT_EQ(search("   "), "[]");
  EXPECT_EQ(search(""), "[]");

  // Five characters but six bytes in UTF-8. The log line must say 5, so the length is counted in
  // characters.
  const std::string failed = call("api_search_transcripts", {{"query", "zébra"}, {"authToken", "t0ken"}});
  EXPECT_TRUE(failed.starts_with(R"(error: "Failed to search transcripts: error returned from database: )")) << failed;
  EXPECT_EQ(logs.count_containing("api_search_transcripts called with query_chars: 3, auth_token: false"), 1u);
  EXPECT_EQ(logs.count_containing("api_search_transcripts called with query_chars: 0, auth_token: false"), 1u);
  EXPECT_EQ(logs.count_containing("api_search_transcripts called with query_chars: 5, auth_token: true"), 1u);
  EXPECT_TRUE(logs.any_starting_with(LogLevel::Error, "Error searching transcripts (query_chars=5): "));
  // The failing call is where query text would most easily slip into a log, so both the query and
  // the token are looked for after it.
  EXPECT_EQ(logs.count_containing("zébra"), 0u);
  EXPECT_EQ(logs.count_containing("t0ken"), 0u);
}

class UsageStatsTest : public testing::MeetingsApiTest {};

TEST_F(UsageStatsTest, CountsTheWholeStoreIncludingRowsOfDeletedMeetings) {
  const std::string empty = call("api_get_usage_stats");
  EXPECT_EQ(empty, golden("usage_stats_empty.json"));
  EXPECT_ANSWER_MATCHES_SCHEMA("api_get_usage_stats", empty);

  add_meeting("m1", "One", "2025-03-04T09:00:00Z");
  add_meeting("m2", "Two", "2025-03-05T09:00:00Z");
  // Three characters in six bytes, so a count of bytes would give a total of 22 instead of 19.
  add_row("m1", {.id = "a", .text = "ééé", .end = 10.0});
  add_row("m1", {.id = "b", .text = "four", .end = 30.5});
  add_row("m2", {.id = "c", .text = "x", .end = 20.0});
  // A row without an end adds its six characters to the text total but nothing to the recorded
  // time.
  add_row("m2", {.id = "d", .text = "no end"});
  exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES "
       "('m1', 'completed', 'c', 'u'), ('m2', 'failed', 'c', 'u')");
  {
    // Rows whose meeting is gone, written the way only a connection without foreign keys can.
    sqlite3* raw = nullptr;
    // SQLite enforces foreign keys per connection and leaves them off by default, so this second
    // connection can insert a row for a meeting that does not exist.
    ASSERT_EQ(sqlite3_open(db_file().c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(raw,
                                "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_end_time) "
                                "VALUES ('g', 'gone', 'abcde', 't', 5.0)",
                                nullptr, nullptr, &err);
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    // SQLite allocates the message and its own function must release it; passing null, as after a
    // success, does nothing.
    sqlite3_free(err);
    sqlite3_close(raw);
  }
  // The time is the sum of each meeting's largest end, 30.5 + 20 + 5 = 55.5, and the characters
  // are 3 + 4 + 1 + 6 + 5 = 19. The deleted meeting counts among those with a transcript, hence 3
  // beside a meetingCount of 2. Of the two summaries only the completed one counts.
  EXPECT_EQ(call("api_get_usage_stats"),
            R"({"meetingCount":2,"totalRecordingSeconds":55.5,"meetingsWithTranscript":3,)"
            R"("totalTranscriptChars":19,"summariesGenerated":1})");

  // One failing part rejects the whole call, so the page never gets totals with a figure silently
  // missing.
  exec("ALTER TABLE summary_processes RENAME TO summaries_away");
  LogCapture logs;
  const std::string failed = call("api_get_usage_stats");
  EXPECT_TRUE(failed.starts_with(R"(error: "error returned from database: )")) << failed;
  EXPECT_TRUE(logs.any_starting_with(LogLevel::Error, "Failed to compute usage stats: error returned from database"));
}

}  // namespace
}  // namespace corvane::api
