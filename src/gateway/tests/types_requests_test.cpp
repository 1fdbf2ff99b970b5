/*
 * Pins how JSON request bodies are decoded into typed requests, down to the wording and column of
 * each refusal. The fixture builds a POST request, runs the asynchronous GwJson extractor on a
 * small runtime and returns either the value or the reader's message without its prefix. Speaker
 * labels are also read from raw bytes by read_speaker_labels, whose error text has no such prefix.
 * The expected columns depend on the exact body text, so editing a test body shifts them.
 */
#include <gtest/gtest.h>

#include "gateway/tests/gateway_test_support.h"
#include "gateway/types/requests.h"

namespace corvane::gateway {
namespace {

using testing::run_task;

// Has to equal the text the extractor puts before the reader's message. If the two differ, refusal
// returns the whole message and the comparisons fail.
constexpr std::string_view CONTENT_PREFIX = "Failed to deserialize the JSON body into the target type: ";

class RequestBodyTest : public ::testing::Test {
 protected:
  template <class T>
  GwResult<T> decode(std::string body) {
    // The request lives in this frame until run_task hands back the finished result, so the lambda
    // can capture it by reference.
    GatewayRequest request = make_request(http::verb::post, "/v1/x", std::move(body));
    request.head.set(http::field::content_type, "application/json");
    return run_task(runtime_, [&request] { return GwJson<T>::extract(request); });
  }

  // The reader's message of a refused body (the 422 answer's text after its prefix).
  template <class T>
  std::string refusal(std::string body) {
    // decode gets a copy of the body, because the check below still prints it.
    auto result = decode<T>(body);
    // This word equals none of the expected refusals, so a body accepted by mistake fails in the
    // caller's comparison.
    if (result) return "accepted";
    EXPECT_EQ(result.error().kind, GatewayErrorKind::InvalidRequest) << body;
    const std::string& message = result.error().message;
    // Searching backwards from position 0 can match only at the very start, so this is a plain
    // starts-with test.
    return message.rfind(CONTENT_PREFIX, 0) == 0 ? message.substr(CONTENT_PREFIX.size()) : message;
  }

  shell::Runtime runtime_{2, 1};
};

// Optional members that are left out read as unset. A missing required member is noticed when the
// object closes, so the column is that of the closing brace: 2 for {} and 13 for the Title body.
TEST_F(RequestBodyTest, EmptyObjectIsValidOnlyWithoutRequiredMembers) {
  auto regenerate = decode<RegenerateSummaryRequest>("{}");
  ASSERT_TRUE(regenerate);
  EXPECT_FALSE(regenerate->model || regenerate->model_name || regenerate->template_id || regenerate->language);
  auto start = decode<StartRecordingRequest>("{}");
  ASSERT_TRUE(start);
  EXPECT_FALSE(start->meeting_name || start->mic_device_name || start->system_device_name || start->consent_attested);

  EXPECT_EQ(refusal<RenameMeetingRequest>("{}"), "missing field `title` at line 1 column 2");
  EXPECT_EQ(refusal<OverwriteSummaryRequest>("{}"), "missing field `text` at line 1 column 2");
  EXPECT_EQ(refusal<SpeakerLabelsRequest>("{}"), "missing field `labels` at line 1 column 2");
  EXPECT_EQ(refusal<SubmitDiarizationRequest>("{}"), "missing field `meeting_id` at line 1 column 2");
  // Keys are matched case-sensitively.
  EXPECT_EQ(refusal<RenameMeetingRequest>(R"({"Title":"x"})"), "missing field `title` at line 1 column 13");
}

TEST_F(RequestBodyTest, MembersAreReadStrictly) {
  struct Case {
    std::string body;
    std::string refusal;
  };
  // The column is where the refused value or key ends: in the first row 2.5 fills columns 35 to
  // 37, so 37 is reported. -1 is an integer with a wrong value, while 1e1 counts as floating point
  // although it equals 10. The repeated speaker_count is refused even though its first value was
  // null, so the reader has to remember that the key was seen, not whether the optional holds a
  // value.
  const Case diarization[] = {
      {R"({"meeting_id":"m","speaker_count":2.5})", "speaker_count: invalid type: floating point `2.5`, expected u64 at line 1 column 37"},
      {R"({"meeting_id":"m","speaker_count":-1})", "speaker_count: invalid value: integer `-1`, expected u64 at line 1 column 36"},
      {R"({"meeting_id":"m","speaker_count":1e1})", "speaker_count: invalid type: floating point `10.0`, expected u64 at line 1 column 37"},
      {R"({"meeting_id":null})", "meeting_id: invalid type: null, expected a string at line 1 column 18"},
      {R"({"meeting_id":"m","speaker_count":null,"speaker_count":2})", "duplicate field `speaker_count` at line 1 column 54"},
      {R"("m")", "invalid type: string \"m\", expected struct SubmitDiarizationRequest at line 1 column 3"},
  };
  for (const Case& c : diarization) EXPECT_EQ(refusal<SubmitDiarizationRequest>(c.body), c.refusal) << c.body;
  EXPECT_EQ(refusal<StartRecordingRequest>(R"({"consent_attested":"true"})"),
            "consent_attested: invalid type: string \"true\", expected a boolean at line 1 column 26");
  EXPECT_EQ(refusal<RenameMeetingRequest>(R"({"title":"a","title":"b"})"), "duplicate field `title` at line 1 column 20");

  // Zero and null must stay apart: 0 is stored as a count, while null leaves the optional empty.
  auto zero = decode<SubmitDiarizationRequest>(R"({"meeting_id":"m","speaker_count":0})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->speaker_count, 0u);
  auto automatic = decode<SubmitDiarizationRequest>(R"({"speaker_count":null,"meeting_id":"m"})");
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->meeting_id, "m");
  EXPECT_FALSE(automatic->speaker_count);
  auto consent = decode<StartRecordingRequest>(R"({"consent_attested":true,"meeting_name":null})");
  ASSERT_TRUE(consent);
  EXPECT_EQ(consent->consent_attested, true);
  EXPECT_FALSE(consent->meeting_name);
  // Unknown members of any shape are skipped.
  auto rename = decode<RenameMeetingRequest>(R"({"extra":{"deep":[1,{"x":null}]},"title":"New"})");
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->title, "New");
}

// Elements are matched to members by position, so reordering a request's members changes what an
// array body means. Null may fill an optional slot, but the slot itself must be there, whereas an
// object can leave optional members out, as {} does for StartRecordingRequest.
TEST_F(RequestBodyTest, ArrayFormHoldsOneElementPerMember) {
  auto rename = decode<RenameMeetingRequest>(R"(["x"])");
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->title, "x");
  auto start = decode<StartRecordingRequest>(R"(["Sync",null,"Monitor",false])");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->meeting_name, "Sync");
  EXPECT_FALSE(start->mic_device_name);
  EXPECT_EQ(start->system_device_name, "Monitor");
  EXPECT_EQ(start->consent_attested, false);

  EXPECT_EQ(refusal<RenameMeetingRequest>("[]"),
            "invalid length 0, expected struct RenameMeetingRequest with 1 element at line 1 column 2");
  EXPECT_EQ(refusal<SubmitDiarizationRequest>(R"(["m"])"),
            "invalid length 1, expected struct SubmitDiarizationRequest with 2 elements at line 1 column 5");
  // Too many elements give another message than too few. The surplus element starts at column 6,
  // but the reported column is 9, the closing bracket.
  EXPECT_EQ(refusal<RenameMeetingRequest>(R"(["a","b"])"), "trailing characters at line 1 column 9");
  EXPECT_EQ(refusal<SubmitDiarizationRequest>(R"(["m",-2])"),
            "[1]: invalid value: integer `-2`, expected u64 at line 1 column 7");

  // Repeated event names are kept in order; decoding does not merge them.
  auto webhook = decode<CreateWebhookRequest>(R"(["https://h.example/x",["job.completed","job.completed"],null])");
  ASSERT_TRUE(webhook);
  EXPECT_EQ(webhook->url, "https://h.example/x");
  EXPECT_EQ(webhook->events, (std::vector<std::string>{"job.completed", "job.completed"}));
  EXPECT_FALSE(webhook->delivery_mode);
  // The empty events list is readable here; the refusal is about the absent third element, which
  // the body above fills with null.
  EXPECT_EQ(refusal<CreateWebhookRequest>(R"(["u",[]])"),
            "invalid length 2, expected struct CreateWebhookRequest with 3 elements at line 1 column 8");
  // The path before the message counts from zero, so events[1] is the second element.
  EXPECT_EQ(refusal<CreateWebhookRequest>(R"({"url":"u","events":["a",5]})"),
            "events[1]: invalid type: integer `5`, expected a string at line 1 column 26");
}

// Repeated keys are treated in two ways. Inside the labels map the last value wins, so speaker_0
// ends as Cy, while a second labels member is refused at the end of its key, column 21. Whitespace
// around the document is accepted.
TEST(SpeakerLabelsBody, ReadFromRawBytes) {
  auto read = read_speaker_labels(" {\"labels\":{\"speaker_0\":\"Ana\",\"speaker_1\":\"Bo\",\"speaker_0\":\"Cy\"}}\n");
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(read->labels, (std::unordered_map<std::string, std::string>{{"speaker_0", "Cy"}, {"speaker_1", "Bo"}}));
  auto empty = read_speaker_labels(R"({"labels":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->labels.empty());
  // The outer array stands for the request and its one element for the labels member, so the inner
  // object is the map.
  auto array_form = read_speaker_labels(R"([{"a":"1","a":"2"}])");
  ASSERT_TRUE(array_form);
  EXPECT_EQ(array_form->labels.at("a"), "2");

  struct Case {
    std::string body;
    std::string refusal;
  };
  // Empty input reports column 0 because no character was read. A label's key joins the error path
  // even when its value is absent, as in labels.a.
  const Case refused[] = {
      {R"({"labels":{"speaker_0":5}})", "labels.speaker_0: invalid type: integer `5`, expected a string at line 1 column 24"},
      {R"({"labels":[]})", "labels: invalid type: sequence, expected a map at line 1 column 12"},
      {R"({"labels":{}} x)", "trailing characters at line 1 column 15"},
      {R"({"labels":{},"labels":{}})", "duplicate field `labels` at line 1 column 21"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"labels":{"a":})", "labels.a: expected value at line 1 column 16"},
      {"{}", "missing field `labels` at line 1 column 2"},
  };
  for (const Case& c : refused) {
    auto result = read_speaker_labels(c.body);
    // This check is fatal because the next line reads the error, which needs a refused result;
    // later rows are then not run.
    ASSERT_FALSE(result) << c.body;
    EXPECT_EQ(result.error().text, c.refusal) << c.body;
  }
}

}  // namespace
}  // namespace corvane::gateway
