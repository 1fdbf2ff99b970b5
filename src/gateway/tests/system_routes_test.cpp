#include <gtest/gtest.h>

#include "gateway/routes/models.h"
#include "gateway/routes/system.h"
#include "gateway/server_version.h"
#include "gateway/tests/auth_test_support.h"
#include "gateway/tests/sent_events.h"
#include "util/testing/temp_dir.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/model_catalogue.h"

namespace corvane::gateway {
namespace {

using testing::GatewayAuthTest;
using util::OrderedJson;

class SystemRoutesTest : public GatewayAuthTest {
 protected:
  void SetUp() override {
    GatewayAuthTest::SetUp();
    build();
    previous_version_ = server_version();
    set_server_version("7.4.1");
  }
  void TearDown() override {
    set_server_version(previous_version_);
    GatewayAuthTest::TearDown();
  }
  GatewayResponse whoami(const std::string& token, std::optional<std::string> client_version) {
    GatewayRequest request = make_request(http::verb::get, "/v1/whoami");
    request.head.set(http::field::authorization, "Bearer " + token);
    request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 50000);
    if (client_version) request.head.set(to_beast(CLIENT_VERSION_HEADER), *client_version);
    return send(std::move(request));
  }
  std::string previous_version_;
};

TEST_F(SystemRoutesTest, WhoamiNamesTheTokenAndNotesEachDifferingClientOnce) {
  testing::SentEvents events;
  const auto credential = provision({"record", "read"});
  const std::string expected = R"({"token_id":")" + credential.token.id +
                               R"(","scopes":["record","read"],"server_version":"7.4.1"})";
  const std::vector<std::optional<std::string>> sent_versions{
      std::nullopt, "7.4.1", "1.0\x01", "7.4.1\xC3\xA9", "v7.4.1", "v7.4.1", "7.4\t.1"};
  for (const auto& version : sent_versions) {
    auto response = whoami(credential.token.raw, version);
    ASSERT_EQ(response.message.result(), http::status::ok);
    EXPECT_EQ(response.message.body(), expected) << version.value_or("(absent)");
  }
  std::vector<std::string> noted;
  for (const auto& sent : events.sent()) {
    if (sent.name == "automation_client_incompatible") noted.push_back(sent.properties.at("server_version"));
  }
  EXPECT_EQ(noted, (std::vector<std::string>{"7.4.1", "7.4.1"})) << "v7.4.1 once, then the one with a tab";
}

TEST(ClientVersionSkew, OnlyAByteForByteEqualVersionIsNoSkew) {
  EXPECT_FALSE(client_version_skew(std::nullopt, "1.2.3"));
  EXPECT_FALSE(client_version_skew(std::string("1.2.3"), "1.2.3"));
  EXPECT_EQ(client_version_skew(std::string("V1.2.3"), "1.2.3"),
            (std::pair<std::string, std::string>{"V1.2.3", "1.2.3"}));
  EXPECT_TRUE(client_version_skew(std::string(""), "1.2.3"));
}

TEST_F(SystemRoutesTest, DevicesInCatalogueOrderAndAFailingListingIs500) {
  using audio::devices::DeviceType;
  deps_->fake_host->devices = {{"Built-in Mic", DeviceType::Input}, {"Speakers", DeviceType::Output},
                               {"USB Mic", DeviceType::Input}};
  const auto token = provision({"read"}).token.raw;
  auto listed = call(http::verb::get, "/v1/devices", token);
  ASSERT_EQ(listed.message.result(), http::status::ok);
  EXPECT_EQ(listed.message.body(),
            R"({"devices":[{"name":"Built-in Mic","device_type":"Input"},{"name":"Speakers","device_type":"Output"},)"
            R"({"name":"USB Mic","device_type":"Input"}]})");
  deps_->fake_host->devices_error = GatewayError::internal("pulse went away");
  auto failed = call(http::verb::get, "/v1/devices", token);
  EXPECT_EQ(failed.message.result(), http::status::internal_server_error);
  EXPECT_EQ(failed.message.body().find("pulse"), std::string::npos);
}

TEST_F(SystemRoutesTest, ModelsWaitForTheEngine) {
  ASSERT_FALSE(whisper_engine::commands::shared_engine()) << "this test binary creates no shared engine";
  auto response = call(http::verb::get, "/v1/models", provision({"read"}).token.raw);
  EXPECT_EQ(response.message.result(), http::status::service_unavailable);
  EXPECT_EQ(response.message.body(),
            R"({"error":{"code":"service_unavailable","message":"Whisper engine not initialized","retryable":true}})");
}

TEST(ModelList, BuiltInModelsInOrderThenCustomOnesWithoutPaths) {
  util::testing::TempDir tmp("cz-gateway-models");
  std::filesystem::create_directories(tmp.path() / "custom");
  util::testing::write_file(tmp.path() / "custom" / "team-model.bin", std::string("lmgg") + std::string(2048, '\0'));
  shell::Runtime runtime{2, 2};
  auto engine = whisper_engine::WhisperEngine::new_with_models_dir(runtime, tmp.path());
  ASSERT_TRUE(engine) << engine.error();
  auto listed = testing::run_task(runtime, [&] { return list_models(*engine); });
  ASSERT_TRUE(listed);
  const auto& built_in = whisper_engine::built_in_models();
  ASSERT_EQ(listed->models.size(), built_in.size() + 1);
  for (std::size_t i = 0; i < built_in.size(); ++i) {
    EXPECT_EQ(listed->models[i].name, built_in[i].name);
    EXPECT_FALSE(listed->models[i].is_custom);
  }
  EXPECT_EQ(listed->models.front().name, "tiny");
  EXPECT_EQ(listed->models[built_in.size() - 1].name, "large-v3-q5_0");
  EXPECT_TRUE(listed->models.back().is_custom);
  const std::string body = util::to_compact(to_json(*listed));
  EXPECT_EQ(body.find(tmp.path().string()), std::string::npos);
  EXPECT_EQ(body.find("\"path\""), std::string::npos);
  EXPECT_EQ(util::to_compact(to_json(listed->models.front())),
            R"({"name":"tiny","size_mb":74,"accuracy":"Decent","speed":"Very Fast","status":"Missing",)"
            R"("description":"Fastest processing, good for real-time use","is_custom":false})");
}

}  // namespace
}  // namespace corvane::gateway
