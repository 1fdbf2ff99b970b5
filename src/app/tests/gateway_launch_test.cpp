// The built program starts the gateway at launch when the settings file has it on: loopback answers, the
// credential file for the command-line client is written once and reused by the next launch.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/tests/lifecycle_test_support.h"
#include "gateway/auth/auth.h"
#include "gateway/tests/listener_test_support.h"
#include "util/json.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using lifecycle_testing::PROGRAM;

// The reply to GET `target` once the gateway answers; none after 30 s.
std::optional<gateway::testing::bhttp::response<gateway::testing::bhttp::string_body>> get_when_up(
    std::uint16_t port, const std::string& target, const std::string& extra = {}) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    gateway::testing::Client client(port);
    if (client.connected()) {
      if (auto reply = client.get(target, extra)) return reply;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

using lifecycle_testing::stop;

TEST(GatewayAtLaunch, TheProgramServesLoopbackWithItsCredentialAndTheNextLaunchReusesIt) {
  lifecycle_testing::TempUserFolders folders("gateway");
  ::unsetenv("WAYLAND_DISPLAY");
  const std::uint16_t port = gateway::testing::free_port();
  fs::create_directories(folders.app_data());
  util::testing::write_file(folders.app_data() / "gateway_config.json",
                            "{\"enabled\": true, \"port\": " + std::to_string(port) + "}");
  // An existing database: a first launch would defer it to onboarding and the gateway would find no pool.
  util::testing::write_file(folders.app_data() / "corvane_meetings.sqlite", "");
  const fs::path token_file = folders.app_data() / "gateway-token";

  std::string token;
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE(launch);
    auto child = util::ChildGuard::spawn({PROGRAM});
    ASSERT_TRUE(child) << child.error();
    auto health = get_when_up(port, "/health");
    ASSERT_TRUE(health) << "the gateway never answered on port " << port;
    EXPECT_EQ(health->result_int(), 200u);

    const std::string written = util::testing::read_file(token_file);
    EXPECT_EQ(written.size(), 43u);
    EXPECT_EQ(util::testing::mode_of(token_file), 0600u);
    if (launch == 0) token = written;
    EXPECT_EQ(written, token) << "a second launch reuses the credential";

    auto refused = get_when_up(port, "/v1/meetings", "Authorization: Bearer " + written + "\r\n");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 403u);
    auto body = util::parse_strict(refused->body());
    ASSERT_TRUE(body) << refused->body();
    EXPECT_EQ((*body)["error"]["message"].get<std::string>(), gateway::auth::FIRST_PARTY_DISABLED);
    stop(*child);
  }
}

}  // namespace
}  // namespace corvane::app
