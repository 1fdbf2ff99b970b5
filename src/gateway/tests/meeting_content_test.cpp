#include <gtest/gtest.h>

#include "gateway/routes/meeting_render.h"
#include "gateway/tests/meeting_routes_support.h"
#include "summary/summary_service.h"

namespace corvane::gateway {
namespace {

using testing::MeetingRoutesTest;
using testing::Segment;
using util::OrderedJson;

class TranscriptRouteTest : public MeetingRoutesTest {
 protected:
  void SetUp() override {
    MeetingRoutesTest::SetUp();
    add_meeting("m1", "Weekly");
    add_speaker(1, "m1", "   ");
    add_speaker(2, "m1", " Ann ");
    add_speaker(3, "m1", "Bob");
  }
};

TEST_F(TranscriptRouteTest, EachSegmentShowsItsSpeakersName) {
  struct Case {
    Segment segment;
    std::optional<std::string> shown;  // none: no member
    std::string text_label;
  };
  const Case cases[] = {
      {{"s1", "m1", "one", 1.0, "mic"}, "Host", "Host"},
      {{"s2", "m1", "two", 2.0, "mic", std::nullopt, 1}, "Host", "Host"},  // a blank label
      {{"s3", "m1", "three", 3.0, "system", 3, 2}, " Ann ", " Ann "},      // assigned before detected
      {{"s4", "m1", "four", 4.0, "system", 3, -1}, "Guest", "Guest"},      // -1 does not fall back
      {{"s5", "m1", "five", 5.0, "Mic", 99}, std::nullopt, "Mic"},        // no such speaker; exact channel names
      {{"s6", "m1", "six", 6.0}, std::nullopt, "unknown"},
      {{"s7", "m1", "seven", 7.0, std::nullopt, 3}, "Bob", "Bob"},
  };
  for (const auto& c : cases) add_segment(c.segment);
  auto response = get("/v1/meetings/m1/transcript");
  ASSERT_EQ(response.message.result(), http::status::ok) << response.message.body();
  const auto body = body_json(response);
  EXPECT_EQ(body["meeting_id"], "m1");
  EXPECT_EQ(body["title"], "Weekly");
  ASSERT_EQ(body["segments"].size(), std::size(cases));
  std::string text = "Weekly\n\nTRANSCRIPT\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& segment = body["segments"][i];
    EXPECT_EQ(segment["id"], cases[i].segment.id);
    if (cases[i].shown) {
      EXPECT_EQ(segment.value("speaker_display_name", "-"), *cases[i].shown) << cases[i].segment.id;
    } else {
      EXPECT_FALSE(segment.contains("speaker_display_name")) << cases[i].segment.id;
    }
    text += "[10:00:00] " + cases[i].text_label + ": " + cases[i].segment.text + "\n";
  }
  EXPECT_EQ(util::to_compact(body["segments"][1]),
            R"({"id":"s2","text":"two","timestamp":"10:00:00","audio_start_time":2.0,"speaker":"mic",)"
            R"("speaker_display_name":"Host","assigned_meeting_speaker_id":1})");
  EXPECT_EQ(get("/v1/meetings/m1/export?format=txt").message.body(), text);
}

TEST_F(TranscriptRouteTest, SpeakersAreReadOnlyWhenASegmentNamesOne) {
  add_segment({"s1", "m1", "one", 1.0, "mic", -1, std::nullopt});
  add_segment({"s2", "m1", "two", 2.0, "system"});
  exec("ALTER TABLE meeting_speakers RENAME TO meeting_speakers_gone");
  EXPECT_EQ(get("/v1/meetings/m1/transcript").message.result(), http::status::ok);
  add_segment({"s3", "m1", "three", 3.0, std::nullopt, 2});
  auto failed = get("/v1/meetings/m1/transcript");
  EXPECT_EQ(failed.message.result(), http::status::internal_server_error);
  EXPECT_EQ(error_message(failed), "internal error");
}

TEST_F(TranscriptRouteTest, TheLiveRecordingHoldsItsMeeting) {
  add_meeting("live", "Now", "2025-03-01T09:00:00+00:00", "recording");
  add_summary("live", "completed", R"({"a":1})");
  const std::vector<std::string> routes{"/v1/meetings/live/transcript", "/v1/meetings/live/summary",
                                        "/v1/meetings/live/export"};
  deps_->recording_control->live_meeting = "live";
  for (const auto& route : routes) {
    auto held = get(route);
    EXPECT_EQ(held.message.result(), http::status::conflict) << route;
    EXPECT_EQ(body_json(held)["error"]["code"], "recording_in_progress") << route;
  }
  // A "recording" row that no live session holds was left by an interrupted recording: it reads normally; so
  // does a held meeting whose row no longer says "recording".
  deps_->recording_control->live_meeting = "m1";
  for (const auto& route : routes) EXPECT_EQ(get(route).message.result(), http::status::ok) << route;
  for (const auto& route : {"/v1/meetings/m1/transcript", "/v1/meetings/m1/export"}) {
    EXPECT_EQ(get(route).message.result(), http::status::ok) << route;
  }
}

TEST_F(TranscriptRouteTest, ScopeAndMissingMeetingsAre404) {
  add_meeting("m2", "Other");
  add_summary("m2", "completed", R"({"a":1})");
  orphan_summary("orphan");
  const auto token = scoped_reader("m1,orphan");
  for (const std::string route : {"transcript", "summary", "export", "export?format=bogus"}) {
    auto hidden = get("/v1/meetings/m2/" + route, token);
    EXPECT_EQ(hidden.message.result(), http::status::not_found) << route;
    EXPECT_EQ(hidden.message.body(), get("/v1/meetings/nope/" + route).message.body()) << route;
  }
  EXPECT_EQ(get("/v1/meetings/orphan/summary", token).message.result(), http::status::ok);
  EXPECT_EQ(get("/v1/meetings/orphan/transcript", token).message.result(), http::status::not_found);
  EXPECT_EQ(get("/v1/meetings/orphan/export", token).message.result(), http::status::not_found);
  EXPECT_EQ(get("/v1/meetings/m1/summary", token).message.result(), http::status::not_found) << "no summary row";
}

class SummaryRouteTest : public MeetingRoutesTest {};

TEST_F(SummaryRouteTest, TheStatusTellsAStaleRunFromALiveOne) {
  add_meeting("m1");
  add_summary("m1", "Processing", std::nullopt);
  EXPECT_EQ(get("/v1/meetings/m1/summary").message.body(),
            R"({"meeting_id":"m1","status":"idle","updated_at":"2025-03-01T10:00:00+00:00"})");
  const auto run = summary::SummaryService::register_cancellation_token("m1");
  EXPECT_EQ(body_json(get("/v1/meetings/m1/summary"))["status"], "processing");
  summary::SummaryService::cleanup_cancellation_token("m1", run.id);

  struct Case {
    const char* status;
    std::optional<std::string> result;
    const char* shown;
  };
  const Case cases[] = {
      {"PENDING", R"({"b":1,"a":2})", "pending"},  // the previous result is still there
      {"completed", R"({"b":1,"a":2})", "completed"},
      {"Failed", std::nullopt, "failed"},
      {"completed", "{not json", "failed"},
  };
  for (const auto& c : cases) {
    exec("UPDATE summary_processes SET status = ?, result = ? WHERE meeting_id = 'm1'",
         {c.status, testing::opt_value(c.result)});
    EXPECT_EQ(body_json(get("/v1/meetings/m1/summary"))["status"], c.shown) << c.status;
  }
  exec("UPDATE summary_processes SET status = 'completed', result = '{\"b\":1,\"a\":2}' WHERE meeting_id = 'm1'");
  EXPECT_EQ(get("/v1/meetings/m1/summary").message.body(),
            R"({"meeting_id":"m1","status":"completed","result":{"a":2,"b":1},)"
            R"("updated_at":"2025-03-01T10:00:00+00:00"})");
}

class ExportRouteTest : public MeetingRoutesTest {
 protected:
  void SetUp() override {
    MeetingRoutesTest::SetUp();
    add_meeting("empty", "T");
    add_meeting("m1", "Plan *now*");
    add_segment({"s1", "m1", "Hello **there**", 1.0, "mic", {}, {}, "09:00"});
    add_segment({"s2", "m1", "Hi", 2.0, std::nullopt, {}, {}, "09:01"});
    add_summary("m1", "completed", R"({"markdown":"## Notes\n- one","other":1})");
  }
  GatewayResponse export_of(const std::string& meeting, const std::string& query) {
    return get("/v1/meetings/" + meeting + "/export" + query);
  }
};

TEST_F(ExportRouteTest, FormatsAndTheirAliases) {
  struct Case {
    const char* query;
    const char* content_type;
    std::string body;
  };
  const std::string text = "Plan *now*\n\nSUMMARY\n## Notes\n- one\n\nTRANSCRIPT\n[09:00] Host: Hello **there**\n"
                           "[09:01] unknown: Hi\n";
  const std::string markdown = "# Plan *now*\n\n## Summary\n\n## Notes\n- one\n\n## Transcript\n\n"
                               "- [09:00] Host: Hello **there**\n- [09:01] unknown: Hi\n";
  const Case cases[] = {
      {"?format=txt", "text/plain; charset=utf-8", text},
      {"?format=text", "text/plain; charset=utf-8", text},
      {"?format=md", "text/markdown; charset=utf-8", markdown},
      {"?format=markdown", "text/markdown; charset=utf-8", markdown},
  };
  for (const auto& c : cases) {
    auto response = export_of("m1", c.query);
    ASSERT_EQ(response.message.result(), http::status::ok) << c.query;
    EXPECT_EQ(response.message[http::field::content_type], c.content_type) << c.query;
    EXPECT_EQ(response.message.body(), c.body) << c.query;
  }
  for (const char* query : {"", "?format=json"}) {
    auto json = export_of("m1", query);
    EXPECT_EQ(json.message[http::field::content_type], "application/json");
    const std::string& body = json.message.body();
    EXPECT_TRUE(body.starts_with("{\n  \"meeting\": {\n    \"id\": \"m1\",")) << body;
    EXPECT_TRUE(body.ends_with("\n    \"updated_at\": \"2025-03-01T10:00:00+00:00\"\n  }\n}")) << body;
    auto parsed = OrderedJson::parse(body);
    EXPECT_EQ(parsed["transcript"]["segments"][0]["speaker_display_name"], "Host");
    EXPECT_EQ(parsed["summary"]["result"]["other"], 1);
  }
  EXPECT_FALSE(OrderedJson::parse(export_of("empty", "").message.body()).contains("summary"));
}

TEST_F(ExportRouteTest, AnEmptyMeetingHasOnlyItsHeadings) {
  EXPECT_EQ(export_of("empty", "?format=txt").message.body(), "T\n\nTRANSCRIPT\n");
  EXPECT_EQ(export_of("empty", "?format=md").message.body(), "# T\n\n## Transcript\n\n");
  add_summary("empty", "failed", std::nullopt);  // a summary without a result has no section
  EXPECT_EQ(export_of("empty", "?format=txt").message.body(), "T\n\nTRANSCRIPT\n");
}

TEST_F(ExportRouteTest, AnUnknownFormatIsRefusedAfterTheMeetingLoaded) {
  for (const auto& [query, shown] : std::vector<std::pair<std::string, std::string>>{
           {"?format=TXT", "TXT"}, {"?format=", ""}, {"?format=%20md", " md"}, {"?format=pdf", "pdf"}}) {
    auto response = export_of("m1", query);
    EXPECT_EQ(response.message.result(), http::status::bad_request) << query;
    EXPECT_EQ(error_message(response), "unsupported export format '" + shown + "'; expected md, txt, or json");
  }
  EXPECT_EQ(export_of("nope", "?format=TXT").message.result(), http::status::not_found);
  EXPECT_EQ(export_of("m1", "?format=md&format=md").message.result(), http::status::bad_request);
}

TEST(SummaryText, EachKindOfValueReadsAsText) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"(["one", ["two", 3]])", "one\ntwo\n3"},
      {R"({"markdown": "M", "a": 1})", "M"},
      {R"({"b": 1, "a": "x", "MeetingName": "n", "_section_order": [], "summary_json": {}})", "a: x\nb: 1"},
      {R"({"markdown": 5, "c": {"y": [1, null]}})", "c: {\"y\":[1,null]}\nmarkdown: 5"},
      {R"({})", ""},
      {"null", "null"},
      {"true", "true"},
      {"2.5", "2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary_to_human_text(util::Json::parse(c.json)), c.text) << c.json;
}

}  // namespace
}  // namespace corvane::gateway
