/*
 * Runs the analytics client against a local HTTP stub, with clocks that move only by hand, and
 * judges it by the requests and log lines it leaves. An event passes the identity check, the
 * limiter and the property clean-up before it becomes one POST, and the tests stop it at different
 * points on that path. Identifying a user sends a capture of its own, so request counts and body
 * indexes start with "$identify". Calls return after their capture has ended, so most checks need
 * no waiting.
 */
#include "analytics/client.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "analytics/tests/analytics_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::analytics {
namespace {

using namespace std::chrono_literals;
using testing::bodies;
using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;

TEST(AnalyticsConfig, NeedsAKeyOtherThanThePlaceholderAndAHost) {
  EXPECT_FALSE(analytics_config("  PLACEHOLDER_NOT_SET \t", "https://h").enabled);
  // U+00A0 is a no-break space. Trimming ASCII blanks alone would leave it as a key and switch
  // analytics on.
  EXPECT_FALSE(analytics_config(" \u00a0 ", "https://h").enabled);
  EXPECT_FALSE(analytics_config("phc_key", "").enabled);
  const auto config = analytics_config("  phc_key\n", " https://h ");
  EXPECT_TRUE(config.enabled);
  EXPECT_EQ(config.api_key, "phc_key");
  EXPECT_EQ(config.host, "https://h");
  // The build carries no key or host unless its cache settings give them.
  EXPECT_FALSE(built_in_analytics_config().enabled);
}

TEST(SensitiveProperties, KeysAreComparedWithoutSeparatorsAndCase) {
  // "E-Mail" is compared as "email" and "Device_ID" as "deviceid", so spelling variants of a
  // blocked key are caught too.
  for (std::string_view key : {"email", " email ", "E-Mail", "Meeting_Title", "Meeting-Title", "device id",
                               "Device_ID", "ERROR", "error_message", "deviceid"}) {
    EXPECT_TRUE(is_sensitive_posthog_property(key)) << key;
  }
  // The whole key must match, not a part of it: "emails" and "user_email" pass although they
  // contain "email", and "error_type" passes although "error" is blocked.
  for (std::string_view key : {"", "emails", "error_type", "error_code", "user_email", "device_type"}) {
    EXPECT_FALSE(is_sensitive_posthog_property(key)) << key;
  }
  EXPECT_EQ(sanitize_posthog_properties({{"a", "1"}, {"Email", "x@y"}, {"error_type", "t"}}),
            (util::UsageProperties{{"a", "1"}, {"error_type", "t"}}));
  // The key is already there on purpose: a plain map insert would keep "0.0.1-old", whereas ours
  // has to overwrite it.
  util::UsageProperties with_version{{"app_version", "0.0.1-old"}};
  insert_analytics_app_version(with_version);
  EXPECT_EQ(with_version.at("app_version"), app_version());
}

// Builds clients on the manual clocks and keeps hold of their limiter, so a test can look at
// buckets and clipped counts directly.
class ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<AnalyticsClient> client(AnalyticsConfig config) {
    // A new limiter for each client made here, so `limiter_` belongs to the latest one. It runs on
    // the same manual time as the client's UTC clock, and one advance() moves both.
    limiter_ = std::make_shared<Limiter>(clocks_.steady());
    return AnalyticsClient::create(std::move(config), {.limiter = limiter_, .utc_now = clocks_.utc()});
  }
  std::shared_ptr<AnalyticsClient> client() { return client(analytics_config("phc_key", stub_.base_url())); }

  testing::ManualClocks clocks_;
  std::shared_ptr<Limiter> limiter_;
  HttpStub stub_{[](const StubRequest&) { return StubReply{200, "{}"}; }};
};

TEST_F(ClientTest, WithoutSettingsNothingIsStoredOrSent) {
  auto off = client(analytics_config("", stub_.base_url()));
  EXPECT_FALSE(off->has_service_client());
  off->identify("user-1", std::nullopt);
  EXPECT_FALSE(off->user_id());
  // `false` is a successful result meaning "not delivered", not an error.
  EXPECT_EQ(off->track_event_outcome("feature_used", std::nullopt), util::Result<bool>(false));
  EXPECT_EQ(stub_.request_count(), 0u);
}

TEST_F(ClientTest, BeforeIdentificationEventsAreDroppedWithoutUsingATokenOrSending) {
  auto c = client();
  util::testing::LogCapture logs;
  // 40 is more than the 30 events of one name that the limiter lets through. All 40 get the same
  // warning and no bucket appears, so the identity check must come before the limiter.
  for (int i = 0; i < 40; ++i) EXPECT_EQ(c->track_event_outcome("feature_used", std::nullopt), util::Result<bool>(false));
  EXPECT_EQ(logs.count_containing("⚠️ [Analytics] Attempted to track event 'feature_used' before user identification"),
            40u);
  EXPECT_EQ(limiter_->bucket_count(), 0u);
  EXPECT_EQ(stub_.request_count(), 0u);
}

TEST_F(ClientTest, AnEventIsOneCaptureWithEnrichedAndSanitisedProperties) {
  auto c = client();
  c->identify("user-1", util::UsageProperties{{"email", "a@b.c"}, {"plan", "free"}});
  ASSERT_EQ(stub_.request_count(), 1u);
  auto identify = bodies(stub_)[0];
  EXPECT_EQ(identify["event"], "$identify");
  EXPECT_EQ(identify["$distinct_id"], "user-1");
  EXPECT_FALSE(identify["properties"].contains("email"));
  EXPECT_EQ(identify["properties"]["plan"], "free");
  EXPECT_FALSE(identify["properties"].contains("session_id"));

  // Without a session the caller's session values stay; "app_version" is always ours.
  util::UsageProperties caller{{"session_id", "mine"}, {"app_version", "9"}, {"Meeting-Title", "Board"},
                               {"device_id", "d"}, {"ERROR", "boom"}, {"error_type", "io"}, {"user_email", "kept"}};
  // Opened after identify(), so that only the event's own lines are counted.
  util::testing::LogCapture logs;
  EXPECT_EQ(c->track_event_outcome("feature_used", caller), util::Result<bool>(true));
  EXPECT_EQ(logs.count_containing("✅ [Analytics] Successfully tracked event 'feature_used' for user 'user-1'"), 1u);
  ASSERT_EQ(stub_.request_count(), 2u);
  const auto request = stub_.requests()[1];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/i/v0/e/");
  EXPECT_EQ(request.header("content-type"), "application/json");
  auto body = bodies(stub_)[1];
  EXPECT_EQ(body["api_key"], "phc_key");
  EXPECT_EQ(body["event"], "feature_used");
  EXPECT_EQ(body["$distinct_id"], "user-1");
  const auto props = body["properties"];
  EXPECT_EQ(props["session_id"], "mine");
  EXPECT_EQ(props["app_version"], std::string(app_version()));
  EXPECT_EQ(props["error_type"], "io");
  EXPECT_EQ(props["user_email"], "kept");
  for (const char* gone : {"Meeting-Title", "device_id", "ERROR"}) EXPECT_FALSE(props.contains(gone)) << gone;

  // With a session open 59.9 s ago, its id and whole seconds replace the caller's.
  const std::string session = c->start_session("user-1");
  // 44 is the 8 characters of "session_" plus 36, the length of a UUID in text form.
  EXPECT_EQ(session.size(), 44u);
  EXPECT_TRUE(session.starts_with("session_"));
  // The duration is cut, not rounded: 59900 ms gives "59", where rounding would give "60".
  clocks_.advance(59900ms);
  EXPECT_EQ(c->track_event_outcome("feature_used", caller), util::Result<bool>(true));
  const auto enriched = bodies(stub_)[2]["properties"];
  EXPECT_EQ(enriched["session_id"], session);
  EXPECT_EQ(enriched["session_duration"], "59");
  EXPECT_TRUE(enriched["app_version"].is_string());
}

TEST_F(ClientTest, AnyAnswerIsDeliveredAndATransportFailureIsLoggedNotRetried) {
  HttpStub refusing([](const StubRequest&) { return StubReply{503, "busy"}; });
  // The extra slash checks that host and path are joined with a single one; the target below must
  // not become "//i/v0/e/".
  auto c = client(analytics_config("phc_key", refusing.base_url() + "/"));
  c->identify("u", std::nullopt);
  // `true` means that an answer arrived, whatever its status, here 503.
  EXPECT_EQ(c->track_event_outcome("x", std::nullopt), util::Result<bool>(true));
  EXPECT_EQ(refusing.requests().back().target, "/i/v0/e/");

  // Nothing listens on this port, so the connection fails and no answer can arrive.
  auto gone = client(analytics_config("phc_key", "http://127.0.0.1:" + std::to_string(util::testing::closed_port())));
  // The user is stored although this capture fails too. Otherwise the events below would be
  // dropped as unidentified and never reach the network.
  gone->identify("u", std::nullopt);
  util::testing::LogCapture logs;
  EXPECT_EQ(gone->track_event_outcome("x", std::nullopt), util::Result<bool>(false));
  // Unlike track_event_outcome, track_event reports success even when the transport fails; the
  // failure shows in the log alone.
  EXPECT_TRUE(gone->track_event("x", std::nullopt));
  // Two calls, two lines: a retry would add more.
  EXPECT_EQ(logs.count_containing("❌ [Analytics] Failed to capture event 'x': "), 2u);
}

TEST_F(ClientTest, APropertyThatCannotBeSentIsLeftOut) {
  auto c = client();
  c->identify("u", std::nullopt);
  util::testing::LogCapture logs;
  // The byte 0xff never occurs in valid UTF-8, so it cannot become JSON text. The loss is limited
  // to that property; the event still goes out with "good".
  EXPECT_EQ(c->track_event_outcome("x", util::UsageProperties{{"bad", "\xff"}, {"good", "1"}}),
            util::Result<bool>(true));
  EXPECT_EQ(logs.count_containing("Failed to add property bad: "), 1u);
  const auto props = bodies(stub_).back()["properties"];
  EXPECT_FALSE(props.contains("bad"));
  EXPECT_EQ(props["good"], "1");
}

TEST_F(ClientTest, RevocationDropsCapturesNotStartedAndLetsOneInFlightFinish) {
  std::promise<void> arrived;
  auto arrived_future = arrived.get_future();
  // A promise can be set once, and a second set_value would throw. The flag is atomic because the
  // stub's handler and the test run on different threads.
  std::atomic<bool> first{true};
  HttpStub slow([&](const StubRequest& r) {
    // The body is tested first, so "$identify" does not use up the flag.
    if (r.body.find("\"slow\"") != std::string::npos && first.exchange(false)) arrived.set_value();
    // Holding the answer for 300 ms keeps the capture in flight while the client is revoked.
    return StubReply{200, "{}", "application/json", r.body.find("\"slow\"") != std::string::npos ? 300ms : 0ms};
  });
  auto c = client(analytics_config("phc_key", slow.base_url()));
  c->identify("u", std::nullopt);
  util::testing::LogCapture logs;
  auto in_flight = std::async(std::launch::async, [&] { return c->track_event_outcome("slow", std::nullopt); });
  // Without this wait the revocation could come before the capture starts, which would then be
  // dropped and answer false.
  arrived_future.wait();
  c->revoke_dispatches();
  EXPECT_EQ(in_flight.get(), util::Result<bool>(true));
  EXPECT_EQ(logs.count_containing("Successfully tracked event 'slow'"), 1u);
  // After the revocation no capture starts.
  EXPECT_EQ(c->track_event_outcome("later", std::nullopt), util::Result<bool>(false));
  c->identify("v", std::nullopt);
  EXPECT_EQ(slow.request_count(), 2u);  // "$identify" and "slow"
}

TEST_F(ClientTest, TheClipReportGoesFirstAndComesBackWhenNotDelivered) {
  std::atomic<bool> fail_reports{true};
  // While `fail_reports` is set, a clip report is answered after 5 s, far beyond the 300 ms limit
  // of `quick`, so it counts as not delivered. Other events are answered at once.
  HttpStub stub([&](const StubRequest& r) {
    const bool report = r.body.find("analytics_events_clipped") != std::string::npos;
    if (report && fail_reports.load()) return StubReply{200, "{}", "application/json", 5s};
    return StubReply{200, "{}"};
  });
  auto c = client(analytics_config("phc_key", stub.base_url()));
  c->identify("u", std::nullopt);
  for (int i = 0; i < 35; ++i) c->track_event_outcome("a", std::nullopt);  // 5 clipped
  // The clock has stood still so far, so all 35 events fell into one window. An hour later the
  // next event has a report to send ahead of it.
  clocks_.advance(3600s);
  const auto before = stub.request_count();
  // The stub holds the report's answer back past the capture limit of this client.
  auto quick = AnalyticsClient::create(analytics_config("phc_key", stub.base_url()),
                                       {.limiter = limiter_, .utc_now = clocks_.utc(), .capture_timeout = 300ms});
  // `quick` shares the limiter and so takes over the 5 clipped events, but identity belongs to a
  // client and has to be set again.
  quick->identify("u", std::nullopt);
  // The undelivered report does not hold up the event behind it.
  EXPECT_EQ(quick->track_event_outcome("b", std::nullopt), util::Result<bool>(true));
  auto all = bodies(stub);
  ASSERT_GE(all.size(), before + 3);
  // `before` is the index of the "$identify" from `quick`; the report and "b" follow it.
  EXPECT_EQ(all[before + 1]["event"], "analytics_events_clipped");
  EXPECT_EQ(all[before + 2]["event"], "b");
  EXPECT_EQ(limiter_->pending_counts().clipped.at("a"), 5u);  // handed back

  fail_reports = false;
  // A new name that stays within its 30 adds nothing to the clipped count, so the next report must
  // still say 5.
  for (int i = 0; i < 30; ++i) quick->track_event_outcome("c", std::nullopt);  // 30 of c's 30 pass, "b" has 29
  clocks_.advance(3600s);
  EXPECT_EQ(quick->track_event_outcome("d", std::nullopt), util::Result<bool>(true));
  auto last = bodies(stub);
  // The report precedes the event that triggered it, hence the last but one.
  const auto report = last[last.size() - 2];
  EXPECT_EQ(report["event"], "analytics_events_clipped");
  EXPECT_EQ(report["properties"]["clipped_total"], "5");
  EXPECT_EQ(report["properties"]["top_event"], "a");
  EXPECT_EQ(last.back()["event"], "d");
}

}  // namespace
}  // namespace corvane::analytics
