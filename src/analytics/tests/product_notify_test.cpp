/*
 * Checks the product notification from the pure message and URL builders up to the posted request.
 * The shell tests write a settings file, run the send_product_notification command and look at
 * what reaches a local HTTP stub. The command answers "null" whether or not anything is sent, so
 * delivery is judged by the stub's requests and the log. Sending goes on after the command
 * returns, hence the waits before those checks.
 */
#include "analytics/product_notify.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "analytics/tests/analytics_test_support.h"
#include "database/app_state.h"
#include "database/database_manager.h"
#include "util/testing/log_capture.h"

namespace corvane::analytics {
namespace {

using namespace std::chrono_literals;
using util::OrderedJson;
using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;

// Builds messages directly, without shell or network. A selected "local" takes local_model_name
// from the stored setting, and a previous "local" is written as provider/model, here
// ollama/llama3.
TEST(ProductNotifyMessage, ModelsFollowTheStoredSetting) {
  const StoredModel stored{"ollama", "llama3"};
  ProductNotifyArgs args{"model_switched", "local", true, "local"};
  EXPECT_EQ(util::to_compact(product_notify_message(args, stored, 3, "a@b.c", "dev-1")),
            R"({"dev":false,"device_id":"dev-1","do_not_remember":true,"email":"a@b.c","event_type":"model_switched",)"
            R"("local_model_name":"llama3","meetings_count":3,"os":"linux","previous_model":"ollama/llama3",)"
            R"("selected_model":"local"})");
  args = {"e", "local", std::nullopt, std::nullopt};
  // With no stored model, "local" cannot be resolved and both model fields are null.
  auto without = product_notify_message(args, std::nullopt, std::nullopt, "a@b.c", "d");
  EXPECT_TRUE(without["local_model_name"].is_null());
  EXPECT_TRUE(without["previous_model"].is_null());
  EXPECT_TRUE(without["meetings_count"].is_null());
  EXPECT_TRUE(without["do_not_remember"].is_null());
  // An empty previous model counts as given and stays "", unlike an absent one, which is filled
  // from the stored setting.
  args = {"e", std::nullopt, std::nullopt, ""};
  auto given = product_notify_message(args, stored, 0, "a@b.c", "d");
  EXPECT_EQ(given["previous_model"], "");
  EXPECT_TRUE(given["selected_model"].is_null());
  // All trailing slashes of the base are dropped, so both forms give the same URL.
  EXPECT_EQ(product_notify_url("https://x.example//", "relay"), "https://x.example/functions/v1/relay");
  EXPECT_EQ(product_notify_url("https://x.example", "relay"), "https://x.example/functions/v1/relay");
}

class ProductNotifyTest : public testing::AnalyticsShellTest {
 protected:
  ProductNotifyDeps notify_deps() override {
    // Reads the flag at each call, so a test can switch consent after the shell has been set up.
    return {.analytics_on = [this] { return analytics_on_.load(); }};
  }

  void write_settings(const OrderedJson& json) {
    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // settings are on disk before the next command runs.
    std::ofstream(app_data() / PRODUCT_NOTIFY_FILE) << json.dump();
  }
  // Settings with every field filled in; tests spoil one field at a time to see it refused.
  OrderedJson complete(std::string base) {
    return {{"base_url", std::move(base)}, {"function", "relay"}, {"anon_key", "anon.jwt.key"},
            {"api_key", "edge-key"}, {"email", "anna@example.com"}};
  }
  // Opens a store with a settings row but no meetings, and shares it with the shell. Tests that
  // skip this call run without a database.
  void open_database() {
    auto manager = database::DatabaseManager::open((app_data() / "corvane_meetings.sqlite").string(),
                                                   (app_data() / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
    shell_->state().manage(state_);
    ASSERT_TRUE(state_->database_manager.pool().execute(
        "INSERT INTO settings (id, provider, model, whisperModel) VALUES ('1', 'ollama', 'llama3', 'base')"));
  }
  void TearDown() override {
    // Closes the pool before the base class tears down. state_ is null in tests that never opened
    // the database.
    if (state_) state_->database_manager.pool().close();
    AnalyticsShellTest::TearDown();
  }

  std::atomic<bool> analytics_on_{true};
  std::shared_ptr<database::AppState> state_;
};

TEST_F(ProductNotifyTest, PostsOneMessageWithItsHeadersAndKeepsTheDeviceId) {
  open_database();
  write_settings(complete(stub_.base_url() + "///"));
  // No previousModel is passed, so previous_model below must come from the stored row as
  // "ollama/llama3".
  EXPECT_EQ(call("send_product_notification", {{"eventType", "model_switched"}, {"selectedModel", "local"}}), "null");
  ASSERT_TRUE(testing::wait_for_requests(stub_, 1));
  const auto request = stub_.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/functions/v1/relay");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_EQ(request.header("apikey"), "anon.jwt.key");
  // The anon key is sent twice, as apikey and as bearer token; the separate api_key goes in its
  // own header.
  EXPECT_EQ(request.header("authorization"), "Bearer anon.jwt.key");
  EXPECT_EQ(request.header("x-summary-api-key"), "edge-key");
  auto body = util::parse_strict(request.body);
  ASSERT_TRUE(body);
  // do_not_remember was not passed, yet all ten keys are there: an absent value is sent as null,
  // not left out.
  EXPECT_EQ(body->size(), 10u);
  EXPECT_EQ((*body)["email"], "anna@example.com");
  EXPECT_EQ((*body)["os"], "linux");
  EXPECT_EQ((*body)["meetings_count"], 0);
  EXPECT_EQ((*body)["local_model_name"], "llama3");
  EXPECT_EQ((*body)["previous_model"], "ollama/llama3");
  const std::string device = (*body)["device_id"].get<std::string>();
  EXPECT_EQ(device.size(), 36u);

  // The id drawn at the first message is kept for the next.
  EXPECT_EQ(call("send_product_notification", {{"eventType", "again"}}), "null");
  ASSERT_TRUE(testing::wait_for_requests(stub_, 2));
  // Compared with the first request's id, so an id drawn anew for each message would fail here.
  EXPECT_EQ((*util::parse_strict(stub_.requests()[1].body))["device_id"], device);
}

TEST_F(ProductNotifyTest, ARefusalIsLoggedOnceAndNotRetried) {
  // The stub answers 500 to everything. No database is open in this test, and the message is still
  // sent.
  HttpStub failing([](const StubRequest&) { return StubReply{500, "{}"}; });
  write_settings(complete(failing.base_url()));
  util::testing::LogCapture logs;
  EXPECT_EQ(call("send_product_notification", {{"eventType", "e"}}), "null");
  ASSERT_TRUE(testing::wait_for_requests(failing, 1));
  // The stub sees the request before the sender has handled the reply, so the log line is polled
  // for, up to 200 times 10 ms, or about 2 s.
  for (int i = 0; i < 200 && logs.count_containing("Edge function returned status") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(logs.count_containing("[ProductNotify] Edge function returned status: 500 Internal Server Error"), 1u);
  EXPECT_EQ(logs.count_containing("[ProductNotify] Sending \"e\" notification"), 1u);
  // Neither the failure nor the sending line may carry the key.
  EXPECT_EQ(logs.count_containing("anon.jwt.key"), 0u);
  // Leaves time for a second request to arrive, so the count of 1 shows that no quick retry
  // follows.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(failing.request_count(), 1u);
}

// Each call fails on one condition alone: the other settings are made valid again and consent is
// restored before the next case. Otherwise an earlier check could hide the one meant.
TEST_F(ProductNotifyTest, NothingIsSentWithoutSettingsConsentOrAnAddress) {
  util::testing::LogCapture logs;
  EXPECT_EQ(call("send_product_notification", {{"eventType", "e"}}), "null");  // no settings file
  auto settings = complete(stub_.base_url());
  // Put into the URL as it stands, this would change the path and add a query, so the whole file
  // is refused.
  settings["function"] = "../admin?x=1";
  write_settings(settings);
  EXPECT_EQ(call("send_product_notification", {{"eventType", "e"}}), "null");  // a function that is no segment
  write_settings(complete(stub_.base_url()));
  analytics_on_ = false;
  EXPECT_EQ(call("send_product_notification", {{"eventType", "e"}}), "null");
  analytics_on_ = true;
  settings = complete(stub_.base_url());
  settings["email"] = "";
  write_settings(settings);
  EXPECT_EQ(call("send_product_notification", {{"eventType", "e"}}), "null");
  EXPECT_EQ(logs.count_containing("[ProductNotify] No email available, skipping notification"), 1u);
  // Only a missing eventType is an error to the caller; the skipped sends above still answer
  // "null".
  EXPECT_TRUE(call("send_product_notification").starts_with("error: invalid args `eventType`"));
  std::this_thread::sleep_for(100ms);
  // One check for all the cases, made after a pause because a wrongly sent request would arrive
  // late.
  EXPECT_EQ(stub_.request_count(), 0u);
}

// The two files differ only in the scheme, so plain http to this host is enough to reject
// otherwise complete settings.
TEST_F(ProductNotifyTest, ABaseThatWouldSendTheKeysInTheClearIsNoSetting) {
  write_settings(complete("http://relay.example"));
  EXPECT_FALSE(load_product_notify_settings(app_data()));
  write_settings(complete("https://relay.example"));
  auto settings = load_product_notify_settings(app_data());
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->base_url, "https://relay.example");
}

}  // namespace
}  // namespace corvane::analytics
