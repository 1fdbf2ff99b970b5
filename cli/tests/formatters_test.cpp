/*
 * Feeds small JSON replies to the command formatters and compares the whole text they return, down
 * to trailing spaces and line breaks. Much of the input is deliberately incomplete or of the wrong
 * type, because the formatters must still produce output for a field that is null, missing or not
 * a string. Longer expected texts come from files read by golden(); the others stand inline. The
 * last tests also cover helpers that build a request path or split user input.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/config.h"
#include "commands/devices.h"
#include "commands/jobs.h"
#include "commands/meetings.h"
#include "commands/recording.h"
#include "commands/summary.h"
#include "commands/system.h"
#include "commands/transcript.h"
#include "commands/webhooks.h"

namespace corvane::cli::commands {
namespace {

using nlohmann::json;

// Reads in binary mode so that the bytes are compared unchanged. A file that cannot be opened
// gives an empty string, which shows up as a failed comparison against any formatter that prints
// something.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(CORVANE_SOURCE_DIR) + "/cli/tests/golden/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  if (!content.empty() && content.back() == '\n') content.pop_back();  // the files end in a line break
  return content;
}

TEST(CliFormatters, MeetingsRenderFieldTextsAndTables) {
  // A null title and a numeric updated_at both leave the label in place with nothing after it.
  EXPECT_EQ(meetings::format_meeting(json::parse(R"({"id":"m1","title":null,"created_at":"c","updated_at":7})")),
            "id: m1\ntitle: \ncreated_at: c\nupdated_at: ");
  // Without a "meetings" array only the header is written, each column as wide as its name plus
  // two spaces.
  EXPECT_EQ(meetings::format_list(json::parse(R"({"total":0})")), "ID  TITLE  CREATED_AT  UPDATED_AT");
  // "Budget é" has 8 characters but 9 UTF-8 bytes. The column is 9 wide, and the cell gets one
  // space of padding plus the two between columns, so the dates still line up with the header. The
  // missing updated_at leaves no trailing spaces on the row.
  EXPECT_EQ(meetings::format_list(json::parse(R"({"meetings":[{"id":"meeting-1","title":"Budget é","created_at":"2024-01-01T00:00:00Z"}]})")),
            "ID         TITLE      CREATED_AT            UPDATED_AT\n"
            "meeting-1  Budget é   2024-01-01T00:00:00Z");
}

TEST(CliFormatters, TranscriptNamesEachSegmentsSpeaker) {
  // The segments walk through the fallback: a display name wins, a blank or null one gives way to
  // "speaker", an empty "speaker" is printed as it is, and only a segment with neither key becomes
  // "unknown".
  const json transcript = json::parse(R"({"title":"Weekly","meeting_id":"m1","segments":[
      {"speaker_display_name":"Alice","speaker":"SPEAKER_0","timestamp":"00:00","text":"hello"},
      {"speaker_display_name":"  ","speaker":"SPEAKER_1","timestamp":"00:01","text":"hi"},
      {"speaker_display_name":null,"speaker":"","timestamp":"00:02","text":"empty"},
      {"timestamp":"00:03","text":"yo"}]})");
  EXPECT_EQ(transcript::format_transcript(transcript),
            "Weekly (m1)\n[00:00] Alice: hello\n[00:01] SPEAKER_1: hi\n[00:02] : empty\n[00:03] unknown: yo");
  // Without segments the heading stands alone, with no line break after it.
  EXPECT_EQ(transcript::format_transcript(json::parse(R"({"title":"T","meeting_id":"m2"})")), "T (m2)");
}

TEST(CliFormatters, SummaryShowsWarningErrorAndResultOnlyWhenTheyApply) {
  EXPECT_EQ(summary::format_summary(json::parse(
                R"({"meeting_id":"m1","status":"completed","updated_at":"u","regeneration_failed":true,"error":"",
                    "result":{"title":"Plan","points":["a","é"]}})")),
            golden("summary_full.txt"));
  // A "result" key that is present but null is still printed, as null; a false flag and a null
  // error add no line.
  EXPECT_EQ(summary::format_summary(json::parse(R"({"meeting_id":"m1","status":"s","updated_at":"u",
                                                    "regeneration_failed":false,"error":null,"result":null})")),
            "meeting_id: m1\nstatus: s\nupdated_at: u\nresult:\nnull");
  // With the key absent, the result heading goes too.
  EXPECT_EQ(summary::format_summary(json::parse(R"({"meeting_id":"m1","status":"s","updated_at":"u"})")),
            "meeting_id: m1\nstatus: s\nupdated_at: u");
}

TEST(CliFormatters, SystemDevicesModelsAndConfig) {
  EXPECT_EQ(system::format_search(json::parse(R"({"results":[]})")), "no results");
  EXPECT_EQ(system::format_search(json::parse(R"({})")), "no results");
  // An empty hit still gets its line. The two spaces in the second line are those on either side
  // of the missing title.
  EXPECT_EQ(system::format_search(json::parse(
                R"({"results":[{"meeting_id":"m1","title":"T","timestamp":"00:05","match_context":"the budget"},{}]})")),
            "[m1] T (00:05): the budget\n[]  (): ");
  // The 5 among the scopes is skipped, not converted to text.
  EXPECT_EQ(system::format_whoami(json::parse(R"({"token_id":"t1","scopes":["read",5,"write"]})")),
            "token_id: t1\nscopes: read, write");
  EXPECT_EQ(system::format_whoami(json::parse(R"({"token_id":"t1"})")), "token_id: t1\nscopes: ");
  EXPECT_EQ(devices::format_list(json::parse("{}")), "NAME  TYPE");
  // The rows give size_mb as a number, as null, as a string and not at all, and is_custom as a
  // boolean, as a string and not at all, so the golden table fixes how each is shown.
  EXPECT_EQ(models::format_list(json::parse(R"({"models":[
      {"name":"base","size_mb":142,"status":"downloaded","accuracy":"good","speed":"fast","is_custom":false},
      {"name":"mine","size_mb":null,"status":"available","accuracy":"?","speed":"?","is_custom":true},
      {"name":"odd","size_mb":"12","is_custom":"yes"},
      {"name":"bare"}]})")),
            golden("models_table.txt"));
  // A missing config prints as null, unlike a missing summary result, which is left out.
  EXPECT_EQ(config::format_config(json::parse(R"({"section":"vad"})")), "section: vad\nconfig:\nnull");
  // Keys come out in alphabetical order, whatever their order in the reply: "enabled" precedes
  // "threshold" here.
  EXPECT_EQ(config::format_config(json::parse(R"({"section":"vad","config":{"threshold":0.5,"enabled":true}})")),
            "section: vad\nconfig:\n{\n  \"enabled\": true,\n  \"threshold\": 0.5\n}");
}

TEST(CliFormatters, RecordingStateWritesTheStateLineAlways) {
  EXPECT_EQ(recording::format_state(json::parse(R"({"state":"paused","active_meeting_id":"m1","last_error":"x"})")),
            "state: paused\nactive_meeting_id: m1\nlast_error: x");
  // A state of the wrong type keeps its label and loses its value, while a meeting id of the wrong
  // type loses the whole line.
  EXPECT_EQ(recording::format_state(json::parse(R"({"state":5,"active_meeting_id":7})")), "state: ");
  // A reply that is not even an object must be accepted as well.
  EXPECT_EQ(recording::format_state(json(nullptr)), "state: ");
}

TEST(CliFormatters, JobsShowProgressInItsShortestForm) {
  // The whole number prints as 1, not 1.0. The null stage keeps its line, but the null error has
  // none.
  EXPECT_EQ(jobs::format_job(json::parse(R"({"id":"j1","kind":"k","state":"s","stage":null,"progress":1,
                                             "meeting_id":"m1","message":"half way","error":null})")),
            "id: j1\nkind: k\nstate: s\nstage: \nprogress: 1\nmeeting_id: m1\nmessage: half way");
  EXPECT_EQ(jobs::format_job(json::parse(R"({"progress":0.25})")), "id: \nkind: \nstate: \nstage: \nprogress: 0.25");
  // Progress given as a string is not parsed; its line is dropped.
  EXPECT_EQ(jobs::format_job(json::parse(R"({"progress":"0.5"})")), "id: \nkind: \nstate: \nstage: ");
  // The numeric meeting_id leaves its cell blank, and the row then ends at its last filled cell.
  EXPECT_EQ(jobs::format_list(json::parse(R"({"jobs":[{"id":"j1","kind":"import","state":"running","meeting_id":5}]})")),
            "ID  KIND    STATE    STAGE  MEETING_ID\nj1  import  running");
  // An object where the array belongs is treated as an empty list.
  EXPECT_EQ(jobs::format_list(json::parse(R"({"jobs":{}})")), "ID  KIND  STATE  STAGE  MEETING_ID");
  EXPECT_EQ(jobs::format_job_id(json::parse(R"({"job_id":3})")), "job_id: ");
}

TEST(CliFormatters, ImportNamesTheFileByItsLastComponent) {
  // A trailing slash or "/." is skipped before the last component is taken, so "rec/c.wav/." gives
  // "c.wav". Paths that end in "..", are only "." or "/", or hold a name that is not UTF-8 have no
  // upload name.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/tmp/a.wav", "a.wav"}, {"rec/b.m4a/", "b.m4a"}, {"rec/c.wav/.", "c.wav"}, {"d.wav", "d.wav"},
      {"rec/..", std::nullopt}, {"..", std::nullopt}, {"/", std::nullopt},     {".", std::nullopt},
      {"rec/../", std::nullopt}, {"bad\xff.wav", std::nullopt},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(jobs::upload_name(path), name) << path;
  // The absent second argument adds no parameter, while the empty language is sent as "language=".
  // A space becomes %20 and an ampersand %26, so the provider cannot start a new parameter.
  EXPECT_EQ(jobs::import_path("a b.wav", std::nullopt, std::string(""), "large v3", "local&x"),
            "/v1/jobs/import?filename=a%20b.wav&language=&model=large%20v3&provider=local%26x");
  // The scopes are a string instead of an array, so the list of held scopes is empty.
  EXPECT_EQ(jobs::insufficient_scope_message("write", json::parse(R"({"scopes":"read"})")),
            "insufficient scope: 'write' required for jobs import (token has: )");
}

TEST(CliFormatters, WebhookEventsDetailAndDeliveries) {
  // Names are trimmed and empty pieces dropped, including the one after the final comma.
  EXPECT_EQ(webhooks::split_events(" meeting.created, ,summary.completed,"),
            (std::vector<std::string>{"meeting.created", "summary.completed"}));
  EXPECT_TRUE(webhooks::split_events(" , ,").empty());
  EXPECT_EQ(webhooks::events_of(json::parse(R"({"events":["a",1,"b"]})")), "a,b");
  EXPECT_EQ(webhooks::events_of(json::parse(R"({"events":"a"})")), "");
  EXPECT_EQ(webhooks::format_detail(json::parse(R"({"id":"w1","approval_state":"allowed"})")),
            "id: w1\nurl: \nevents: \ndelivery_mode: \napproval_state: allowed");
  // Any state other than the allowed one shown above might add the hint; "denied" does. The
  // numeric status is left out.
  EXPECT_EQ(webhooks::format_detail(json::parse(R"({"id":"w1","approval_state":"denied","status":7})")),
            "id: w1\nurl: \nevents: \ndelivery_mode: \napproval_state: denied\n"
            "  only `allowed` delivers - approve this destination in the app\n"
            "  (Settings > Integrations); the CLI cannot approve it.");
  // Attempts are shown as JSON text, so null reads null and the string "2" keeps its quotes, while
  // a missing value leaves the cell blank. The response status is shown for the integer -1 but not
  // for the fractional type 500.0.
  EXPECT_EQ(webhooks::format_deliveries(json::parse(R"([{"id":"d1","attempts":null,"response_status":-1},
                                                        {"id":"d2","attempts":"2","response_status":500.0},
                                                        {"id":"d3"}])")),
            "ID  EVENT  STATUS  ATTEMPTS  LAST_ATTEMPT_AT  RESPONSE_STATUS\n"
            "d1                 null                       -1\n"
            "d2                 \"2\"\n"
            "d3");
  EXPECT_EQ(webhooks::format_list(json::parse(R"({"webhooks":[]})")), "ID  URL  EVENTS  DELIVERY_MODE  CREATED_AT");
  // The list is accepted as a bare array too, not only under "webhooks".
  EXPECT_EQ(webhooks::format_list(json::parse(R"([{"id":"w1","url":"u","events":["a","b"],"created_at":"c"}])")),
            "ID  URL  EVENTS  DELIVERY_MODE  CREATED_AT\nw1  u    a,b                    c");
}

}  // namespace
}  // namespace corvane::cli::commands
