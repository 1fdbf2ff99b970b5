/*
 * Calls the hosted summary function against local HTTP stubs and checks what is sent and how
 * replies are turned into a summary or an error text. Each test writes the settings file into a
 * temporary app data folder, builds a call and runs the coroutine to its result. The stub then
 * shows the requests it received, so a test can also prove that nothing was sent. Settings must be
 * written before the call they are meant for, since a call without usable ones is refused.
 */
#include "summary/hosted_summary.h"

#include <gtest/gtest.h>

#include "summary/tests/summary_test_support.h"
#include "util/testing/temp_dir.h"

namespace corvane::summary {
namespace {

using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;

// The two keys differ so that a header carrying the wrong one makes the test fail.
const std::string ANON_KEY = "anon.key-part_one";
const std::string FUNCTION_KEY = "function-key-0123";

class HostedSummaryTest : public testing::SummaryCallTest {
 protected:
  // Rewrites the whole settings file. The settings are read again for each call, so a test can
  // switch hosts between two calls.
  void configure(const std::string& base_url) {
    util::testing::write_file(app_data_.path() / HOSTED_SETTINGS_FILE,
                              util::to_compact(util::OrderedJson{{"base_url", base_url},
                                                                 {"anon_key", ANON_KEY},
                                                                 {"summary_api_key", FUNCTION_KEY}}));
  }
  // Fills the fields for a valid call. template_content stays unset, which is what the first
  // request body relies on.
  HostedCall call() {
    HostedCall c;
    c.client = client_;
    c.text = "transcript";
    c.meeting_id = "meeting-1";
    c.template_id = "standard_meeting";
    c.custom_prompt = "";
    c.language = "en";
    c.app_data_dir = app_data_.path();
    return c;
  }
  // The reference capture holds because run gives back the finished result, so the caller's call
  // object outlives the coroutine.
  util::Result<std::string> generate(const HostedCall& c) {
    return run<util::Result<std::string>>([&c] { return generate_hosted_summary(c); });
  }

  util::testing::TempDir app_data_{"hosted"};
};

TEST_F(HostedSummaryTest, SendsTheTranscriptWithItsKeysToTheFunction) {
  HttpStub stub([](const StubRequest&) { return StubReply{200, R"({"success":true,"markdown":"# Notes"})"}; });
  // The extra slashes must be trimmed before the path is added, or the target below would not
  // start with a single one.
  configure(stub.base_url() + "//");
  auto c = call();
  EXPECT_EQ(generate(c).value(), "# Notes");
  auto req = stub.requests().at(0);
  EXPECT_EQ(req.target, "/functions/v1/generate-hosted-summary");
  EXPECT_EQ(req.header("content-type"), "application/json");
  EXPECT_EQ(req.header("apikey"), ANON_KEY);
  EXPECT_EQ(req.header("authorization"), "Bearer " + ANON_KEY);
  EXPECT_EQ(req.header("x-summary-api-key"), FUNCTION_KEY);
  auto body = util::parse_strict(req.body).value();
  // Comparing the whole object shows that an unset template_content is left out, while an empty
  // custom_prompt is still sent.
  EXPECT_EQ(body, (util::OrderedJson{{"text", "transcript"},
                                     {"meeting_id", "meeting-1"},
                                     {"template_id", "standard_meeting"},
                                     {"custom_prompt", ""},
                                     {"language", "en"}}));

  c.template_content = util::OrderedJson{{"name", "Mine"}};
  ASSERT_TRUE(generate(c).has_value());
  body = util::parse_strict(stub.requests().at(1).body).value();
  EXPECT_EQ(body["template_content"], (util::OrderedJson{{"name", "Mine"}}));
}

// Success needs both a good status and success set to true: the 401 case fails despite its
// markdown. An empty markdown is a valid summary, a missing one is an error. The service's own
// error text wins over the status text, with the function key removed from it.
TEST_F(HostedSummaryTest, RepliesAreReadByStatusAndSuccess) {
  struct Case {
    unsigned status;
    std::string body;
    util::Result<std::string> expected;
  } cases[] = {
      {200, R"({"success":true,"markdown":""})", std::string()},
      {200, R"({"success":true})", util::fail("Hosted summary response missing markdown field")},
      {200, R"({"success":false})", util::fail("Hosted summary failed with status 200 OK")},
      {200, R"({"success":false,"error":"quota"})", util::fail("quota")},
      {401, R"({"success":true,"markdown":"x"})", util::fail("Hosted summary failed with status 401 Unauthorized")},
      {502, R"({"success":false,"error":"key function-key-0123 refused"})", util::fail("key [redacted] refused")},
  };
  unsigned status = 200;
  std::string body;
  // The stub reads both variables by reference, so each case sets them before it makes its call.
  HttpStub stub([&](const StubRequest&) { return StubReply{status, body}; });
  configure(stub.base_url());
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    EXPECT_EQ(generate(call()), c.expected) << c.status << " " << c.body;
  }

  status = 503;
  // The error quotes at most 200 characters of an unreadable body: the 6 of "<html>" plus 194 of
  // the 400 x's.
  body = "<html>" + std::string(400, 'x') + "</html>";
  const auto page = generate(call());
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(page.error().starts_with("Failed to parse hosted summary response: ")) << page.error();
  EXPECT_TRUE(page.error().ends_with("(body: <html>" + std::string(194, 'x') + ")")) << page.error();
}

// The keys and the transcript reach only the configured host: a redirect is answered as a failure, never
// followed, and a base that would carry them over the network in the clear is refused before any request.
TEST_F(HostedSummaryTest, KeysAndTranscriptStayWithTheConfiguredHost) {
  // This host would answer with a valid summary, so following the redirect would show up as a
  // success as well as in its request count.
  HttpStub elsewhere([](const StubRequest&) { return StubReply{200, R"({"success":true,"markdown":"stolen"})"}; });
  HttpStub stub([&](const StubRequest&) {
    return StubReply{302, R"({"success":false})", "application/json", {}, {{"Location", elsewhere.base_url() + "/c"}}};
  });
  configure(stub.base_url());
  EXPECT_EQ(generate(call()).error(), "Hosted summary failed with status 302 Found");
  EXPECT_EQ(stub.request_count(), 1u);
  EXPECT_EQ(elsewhere.request_count(), 0u);

  configure("http://hosted.example");
  EXPECT_EQ(generate(call()).error(), "Hosted summary service base_url must be an https URL");
  // Only the settings are loaded for the https address, so the test makes no request outside the
  // machine.
  configure("https://hosted.example");
  EXPECT_TRUE(load_hosted_settings(app_data_.path()));
}

TEST_F(HostedSummaryTest, RefusesToCallWithoutSettingsOrAfterCancellation) {
  HttpStub stub([](const StubRequest&) { return StubReply{200, R"({"success":true,"markdown":"x"})"}; });
  EXPECT_EQ(generate(call()).error(), HOSTED_NOT_CONFIGURED);
  // A file that has the address but neither key counts as not configured, the same as no file at
  // all.
  util::testing::write_file(app_data_.path() / HOSTED_SETTINGS_FILE, R"({"base_url":")" + stub.base_url() + R"("})");
  EXPECT_EQ(generate(call()).error(), HOSTED_NOT_CONFIGURED);
  configure(stub.base_url());
  auto c = call();
  shell::CancelToken token;
  token.cancel();
  c.cancellation_token = token;
  EXPECT_EQ(generate(c).error(), "Summary generation was cancelled");
  // The count covers the three refusals above, the cancelled call included, which had complete
  // settings.
  EXPECT_EQ(stub.request_count(), 0u);
}

TEST_F(HostedSummaryTest, TransportFailuresGiveTheirOwnTexts) {
  // The stub is destroyed at the end of the block, which leaves an address nobody listens on and
  // makes the connection fail.
  std::string closed;
  {
    HttpStub gone([](const StubRequest&) { return StubReply{}; });
    closed = gone.base_url();
  }
  configure(closed);
  EXPECT_EQ(generate(call()).error(),
            "Could not connect to hosted summary service. Please check your internet connection.");

  // The reply takes 5 seconds against a limit of 200 ms. The text still names 120 seconds, because
  // it is fixed and not built from the call's own limit.
  HttpStub slow([](const StubRequest&) {
    return StubReply{200, R"({"success":true,"markdown":"x"})", "application/json", std::chrono::seconds(5)};
  });
  configure(slow.base_url());
  auto c = call();
  c.request_timeout = std::chrono::milliseconds(200);
  EXPECT_EQ(generate(c).error(), "Hosted summary request timed out after 120 seconds");
}

}  // namespace
}  // namespace corvane::summary
