// The meeting list and one meeting with its transcript, as the page calls them through the command table.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "api/api.h"
#include "api/tests/api_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::api {
namespace {

using testing::golden;
using util::LogLevel;
using util::testing::LogCapture;

// Adds nothing to the shared fixture; it only gives the list tests a suite name of their own.
class MeetingListTest : public testing::MeetingsApiTest {};

// An empty store answers an empty list, not null. The rows are then added oldest first, so the
// newest-first order cannot come from the order of insertion.
TEST_F(MeetingListTest, ListsNewestFirstWithLengthsAndOnlyTheKeysThatHaveValues) {
  EXPECT_EQ(call("api_get_meetings"), "[]");

  // The three start times use three spellings, with Z, with a space and a fraction but no zone,
  // and with a numeric offset. All of them have to be read and sorted together.
  add_meeting("m-old", "Kick-off", "2025-03-04T09:15:00Z");
  add_meeting("m-unended", "Stand-up", "2025-03-05 09:15:00.25");
  add_meeting("m-long", "Planning", "2025-03-06T09:15:00+00:00");
  exec("UPDATE meetings SET status = 'interrupted', interrupted_dismissed_at = '2025-03-06 10:00' "
       "WHERE id = 'm-unended'");
  // This row has a start but no end, so it gives nothing to take a length from.
  add_row("m-unended", {.id = "u1", .start = 1.0});
  // The latest end, 3725.5, belongs to the second row, and the last one inserted ends at 50. A
  // length taken from the last row instead of the largest end would therefore differ.
  add_row("m-long", {.id = "l1", .start = 0.0, .end = 100.0});
  add_row("m-long", {.id = "l2", .start = 3700.0, .end = 3725.5});
  add_row("m-long", {.id = "l3", .start = 5.0, .end = 50.0});

  const std::string listed = call("api_get_meetings", {{"authToken", "secret-token"}});
  EXPECT_EQ(listed, golden("meetings.json"));
  EXPECT_ANSWER_MATCHES_SCHEMA("api_get_meetings", listed);

  // The meeting rows read, the lengths not: the list comes without any length.
  exec("ALTER TABLE transcripts RENAME TO transcripts_away");
  LogCapture logs;
  // A failed length query costs only the lengths: the meetings are still listed, and the failure
  // is left in the log as a warning.
  const std::string without = call("api_get_meetings");
  EXPECT_EQ(without.find("duration_seconds"), std::string::npos) << without;
  EXPECT_NE(without.find(R"("id":"m-long")"), std::string::npos) << without;
  EXPECT_TRUE(logs.any_starting_with(LogLevel::Warn, "get_meeting_durations failed, durations unknown: "));
  EXPECT_EQ(logs.count_containing("secret-token"), 0u);
}

// Without the meeting rows there is nothing to list, so this failure rejects the call, unlike the
// failed length query.
TEST_F(MeetingListTest, RowsThatCannotBeReadFailWithTheDatabaseTextUnchanged) {
  exec("ALTER TABLE meetings RENAME TO meetings_away");
  LogCapture logs;
  const std::string answer = call("api_get_meetings");
  // Only the start is compared, as what follows is SQLite's own message. The next check picks out
  // the part of it that matters.
  EXPECT_TRUE(answer.starts_with(R"(error: "error returned from database: )")) << answer;
  EXPECT_NE(answer.find("no such table: meetings"), std::string::npos) << answer;
  EXPECT_TRUE(logs.any_starting_with(LogLevel::Error, "Error getting meetings: "));
}

// One unreadable row must not take the whole list down. The bad row sits between two good ones, so
// reading has to go on after it.
TEST_F(MeetingListTest, ARowWhoseTimeDoesNotReadIsLeftOutWithAWarningNamingIt) {
  add_meeting("m-good", "Kick-off", "2025-03-04T09:15:00Z");
  add_meeting("m-bad", "Broken", "not a time");
  add_meeting("m-later", "Planning", "2025-03-06T09:15:00+00:00");
  LogCapture logs;
  const std::string answer = call("api_get_meetings");
  auto list = util::parse_strict(answer);
  ASSERT_TRUE(list && list->is_array()) << answer;
  std::vector<std::string> ids;
  for (const auto& m : *list) ids.push_back(m["id"].get<std::string>());
  // Newest first among the rows that remain, with no placeholder for the one left out.
  EXPECT_EQ(ids, (std::vector<std::string>{"m-later", "m-good"}));
  EXPECT_TRUE(logs.any_starting_with(LogLevel::Warn, "Skipping meeting m-bad: its row cannot be read ("));
}

TEST(MeetingRecord, AbsentOptionalsAreLeftOut) {
  // The status column is NOT NULL, so only the writer can show a meeting without one.
  Meeting bare{"m", "T", "2025-03-04T09:15:00+00:00", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(util::to_compact(to_json(bare)), R"({"id":"m","title":"T","created_at":"2025-03-04T09:15:00+00:00"})");
  // A length of 0.0 is a value and is written. Only an absent optional drops its key, so a test
  // for zero in the writer would break this.
  Meeting full{"m", "T", "c", 0.0, "completed", "d"};
  EXPECT_EQ(util::to_compact(to_json(full)),
            R"({"id":"m","title":"T","created_at":"c","duration_seconds":0.0,"status":"completed",)"
            R"("interrupted_dismissed_at":"d"})");
}

// The answer of api_get_meeting is written without a tree; it must be the tree's compact form byte for byte.
TEST(MeetingRecord, TheWrittenMeetingIsTheTreesCompactForm) {
  using database::MeetingTranscript;
  using speech::WordTiming;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Values where a hand-written writer easily departs from the tree: quotes, a backslash, control
  // characters, bytes that are not UTF-8, very large and very small numbers, negative zero, and
  // NaN and infinity, for which JSON has no number. An empty word list stands beside an absent
  // one, since the two are different values.
  const std::vector<MeetingTranscript> segments = {
      {"t1", "", "", {}, {}, {}, {}, {}, {}, {}},  // words absent: none stored, or stored but not readable
      {"t2", "quote \" back \\ nl \n \x1F \xFF\xFE bad", "10:00", 0.0, 1e16, 1e-7, "", -3, 9,
       std::vector<WordTiming>{}},
      {"t3", "\xF0\x9F\x98\x80 emoji", "x", nan, std::numeric_limits<double>::infinity(), -0.0, "system",
       std::nullopt, -1, std::vector<WordTiming>{{"a\"", 0.0, 1e300, {}}, {"", -0.5, 0.2, 0.9f}}},
  };
  // The cases leave out different optionals, from all of them to none, so a comma misplaced around
  // a missing key shows up. The first also has no segments.
  const MeetingDetails cases[] = {
      {"m", "", "c", "u", {}, {}, {}, {}},
      {"m\"1", "Ti\ttle \xC3\xA9", "2025-03-04T09:15:00+00:00", "2025-03-04T10:00:00.000123+00:00", segments,
       "2025-03-08T00:00:00+00:00", "completed", "2025-03-05 08:00"},
      {"m2", "T", "c", "u", {segments[2]}, {}, "interrupted", {}},
      {"m3", "T", "c", "u", {segments[0]}, "p", {}, "d"},
  };
  // The tree's form is the reference: a change to to_json has to be followed in written_json, or
  // this comparison fails.
  for (const auto& details : cases) {
    EXPECT_EQ(written_json(details).text(), util::to_compact(to_json(details))) << details.id;
  }
}

class MeetingDetailsTest : public testing::MeetingsApiTest {};

// Rows go in as r12, none, b, a, which is neither start order nor id order. Both a and b start at
// 3.5, so only the id can put a first.
TEST_F(MeetingDetailsTest, RowsComeByStartThenIdWithWordsOnlyWhenTheyRead) {
  add_meeting("m1", "Planning", "2025-03-04T09:15:00Z");
  exec("UPDATE meetings SET updated_at = '2025-03-04 10:00:00.000123', audio_purged_at = '2025-03-08T00:00:00Z', "
       "interrupted_dismissed_at = '2025-03-05 08:00' WHERE id = 'm1'");
  // The transcript rows below refer to speaker 7, one as detected and one as assigned, so the
  // speaker is stored before them.
  exec("INSERT INTO meeting_speakers (id, meeting_id, placeholder_label, created_at, updated_at) "
       "VALUES (7, 'm1', 'Speaker 1', 'c', 'u')");
  add_row("m1", {.id = "r12", .text = "twelve", .start = 12.0, .end = 14.5, .duration = 2.5, .speaker = "mic",
                 .words = "[]"});
  // Neither a start nor readable words: the word text is not JSON, and that must not fail the
  // meeting.
  add_row("m1", {.id = "none", .text = "no start", .words = "not json"});
  add_row("m1", {.id = "b", .text = "bee", .start = 3.5, .end = 4.0, .speaker = "system", .detected = 7});
  add_row("m1", {.id = "a", .text = "ay", .start = 3.5, .end = 4.0, .assigned = 7,
                 .words = R"([{"word":"ay","startSec":3.5,"endSec":4.0,"confidence":0.9}])"});

  const std::string details = call("api_get_meeting", {{"meetingId", "m1"}});
  EXPECT_EQ(details, golden("meeting_details.json"));
  EXPECT_ANSWER_MATCHES_SCHEMA("api_get_meeting", details);

  // The fraction .5 comes back as .500 and Z as +00:00, so times are answered in one form whatever
  // the row holds.
  add_meeting("empty", "Nothing said", "2025-03-04T09:15:00.5Z");
  // A null authToken is accepted like a missing one, and a meeting without rows has an empty
  // transcripts list, not a missing key.
  EXPECT_EQ(call("api_get_meeting", {{"meetingId", "empty"}, {"authToken", nullptr}}),
            R"({"id":"empty","title":"Nothing said","created_at":"2025-03-04T09:15:00.500+00:00",)"
            R"("updated_at":"2025-03-04T09:15:00.500+00:00","transcripts":[],"status":"completed"})");
}

// The answer takes each word list from its stored text without building it; whatever form the text is in, the
// answer is the meeting as read with its lists built, written.
TEST_F(MeetingDetailsTest, StoredWordListsOfEveryFormAreAnsweredAsTheirBuiltListsAreWritten) {
  add_meeting("m1", "Planning", "2025-03-04T09:15:00Z");
  // The first entries are valid but not in the form a built list is written in: 0.50 has a spare
  // zero, others have spaces, exponents or more digits than are kept. Copying such text unchanged
  // would give another answer. The last entries are an object, a list of a number, an empty text
  // and an empty list.
  const std::string lists[] = {
      R"([{"word":"zero","startSec":0.50,"endSec":3.00,"confidence":0.870},{"word":"b","startSec":4,"endSec":-0}])",
      R"([ {"endSec": 2e0, "confidence": null, "word": "spaced", "startSec": 1E-3} ])",
      R"([{"word":"say \"hi\"","startSec":1,"endSec":2}])",                      // an escape
      R"([{"word":"x","startSec":1,"endSec":2,"speaker":"mic"}])",                // a member the list has no use for
      R"([{"word":"long","startSec":123456789.1234567891,"endSec":0.00001,"confidence":0.123456}])",
      R"([{"word":"far","startSec":1e400,"endSec":2}])",                           // out of range
      R"({"word":"x"})", "[1]", "", "[]",
  };
  // The index serves as id and as start, so the rows are answered in the order of the lists, and a
  // difference can be traced to its entry.
  for (std::size_t i = 0; i < std::size(lists); ++i) {
    add_row("m1", {.id = "r" + std::to_string(i), .start = static_cast<double>(i), .words = lists[i]});
  }
  // The reference comes from the repository over the same database, with every list built. The
  // outer check is for a failed read and the inner one for a meeting that was not found.
  auto built = database::MeetingsRepository::get_meeting(pool(), "m1");
  ASSERT_TRUE(built && *built);
  EXPECT_EQ(call("api_get_meeting", {{"meetingId", "m1"}}), util::to_compact(database::to_json(**built)));
}

// For a single meeting all of these are errors, including an unknown id, because there is no
// partial answer to give.
TEST_F(MeetingDetailsTest, BlankUnknownAndUnreadableMeetingsFailWithTheirTexts) {
  LogCapture logs;
  EXPECT_EQ(call("api_get_meeting", {{"meetingId", " "}}),
            R"(error: "Failed to retrieve meeting: encountered unexpected or invalid data: meeting_id cannot be empty")");
  EXPECT_EQ(call("api_get_meeting", {{"meetingId", "nope"}}),
            R"(error: "Failed to retrieve meeting: no rows returned by a query that expected to return at least )"
            R"(one row")");
  EXPECT_TRUE(logs.any_starting_with(LogLevel::Error, "Error retrieving meeting nope: no rows returned"));

  add_meeting("m1", "Planning", "not a time");
  // The list skips a row with such a time, but here it is the one meeting asked for, so the call
  // fails and its text names the column.
  const std::string unreadable = call("api_get_meeting", {{"meetingId", "m1"}});
  EXPECT_TRUE(unreadable.starts_with(R"(error: "Failed to retrieve meeting: )")) << unreadable;
  EXPECT_NE(unreadable.find("created_at"), std::string::npos) << unreadable;

  // A missing argument and one of the wrong type are rejected with different texts, each naming
  // the argument.
  EXPECT_NE(call("api_get_meeting").find("missing required key meetingId"), std::string::npos);
  EXPECT_NE(call("api_get_meeting", {{"meetingId", 5}}).find("invalid args `meetingId`"), std::string::npos);
}

// The shell knows the commands but holds no database state yet. A page that calls this early must
// get a rejection, not a crash.
TEST(MeetingsApiState, CommandsAreRefusedUntilTheDatabaseStateIsRegistered) {
  util::testing::TempDir tmp("corvane-api", util::testing::TempDir::Home::Isolate);
  auto shell = testing::api_shell(tmp.app_data());
  ASSERT_TRUE(shell);
  for (const char* name : {"api_get_meetings", "api_get_meeting", "api_search_transcripts", "api_get_usage_stats"}) {
    // The same arguments go to every command, so a missing meetingId or query cannot be the reason
    // for the refusal.
    auto answer = shell->invoke(name, {{"meetingId", "m"}, {"query", "q"}});
    ASSERT_FALSE(answer) << name;
    EXPECT_NE(answer.error().get<std::string>().find("state not managed"), std::string::npos) << answer.error();
  }
}

}  // namespace
}  // namespace corvane::api
