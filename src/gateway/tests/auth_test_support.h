// Support of the authentication tests: a real gateway database (the gateway's own schema), a headless shell
// whose runtime runs the layers' blocking work, the router over the real authentication, audit and scope-check
// layers, and helpers that provision consumers with tokens as the Settings commands would.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gateway/auth/auth.h"
#include "gateway/auth/consumer_store.h"
#include "gateway/server/request_writes.h"
#include "gateway/lifecycle/schema.h"
#include "gateway/tests/fake_seam.h"
#include "gateway/tests/gateway_db_support.h"
#include "gateway/tests/gateway_test_support.h"
#include "shell/headless/headless_shell.h"
#include "util/json.h"

namespace corvane::gateway::testing {

class GatewayAuthTest : public GatewayDbTest {
 protected:
  void SetUp() override {
    GatewayDbTest::SetUp();
    ASSERT_TRUE(ensure_gateway_schema(pool_));
    shell::ShellHooks hooks;
    const auto app_data = tmp_.path() / "app";
    hooks.app_data_dir = [app_data] { return util::Result<std::filesystem::path>(app_data); };
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    deps_ = std::make_shared<FakeGatewayDeps>(*shell_, std::make_shared<database::Pool>(pool_));
    state_.deps = deps_;
  }
  void TearDown() override {
    router_.reset();
    state_ = {};
    deps_.reset();
    shell_.reset();
    GatewayDbTest::TearDown();
  }

  // The router over `rows` with the real layers, "now" read from `now_` (the system clock until a test sets it).
  void build(const std::vector<RouteRow>& rows = ROWS) {
    auto clock = [this] { return now_ ? *now_ : util::now_utc(); };
    auto built = build_router(state_, auth::auth_layers(clock), rows);
    ASSERT_TRUE(built) << built.error();
    router_ = std::make_unique<Router>(std::move(*built));
  }

  struct Credential {
    std::string consumer_id;
    token_store::MintedToken token;
  };
  // A consumer (switched on unless said otherwise) with one token.
  Credential provision(std::vector<std::string> scopes, bool network = false, ConsumerKind kind = ConsumerKind::Key,
                       bool enabled = true, std::string consumer_id = "", std::optional<token_store::Lifetime> life = {}) {
    if (consumer_id.empty()) consumer_id = "consumer-" + std::to_string(++consumers_);
    auto minted = consumer_store::provision_credential_minted(life, pool_, consumer_id, "client " + consumer_id,
                                                              scopes, kind, network);
    EXPECT_TRUE(minted) << minted.error().text();
    if (enabled) EXPECT_TRUE(consumer_store::set_enabled(pool_, consumer_id, true));
    return {consumer_id, minted ? *minted : token_store::MintedToken{}};
  }

  // The answer, once the bookkeeping writes the request queued are written too (tests read them next).
  GatewayResponse send(GatewayRequest request) {
    auto response = send_unflushed(std::move(request));
    request_writes::flush();
    return response;
  }
  GatewayResponse send_unflushed(GatewayRequest request) {
    return run_task(shell_->runtime(), [this, &request]() { return router_->handle(std::move(request)); });
  }
  // A request from `peer` (loopback by default) with "Authorization: Bearer {token}" unless the token is empty.
  GatewayResponse call(http::verb method, std::string_view target, const std::string& token,
                       std::string peer = "127.0.0.1") {
    GatewayRequest request = make_request(method, target);
    if (!token.empty()) request.head.set(http::field::authorization, "Bearer " + token);
    if (!peer.empty()) request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(peer), 50000);
    return send(std::move(request));
  }

  static std::string error_code(const GatewayResponse& response) {
    auto body = util::parse_strict(response.message.body());
    if (!body || !body->contains("error")) return "";
    return (*body)["error"]["code"].get<std::string>();
  }
  static std::string error_message(const GatewayResponse& response) {
    auto body = util::parse_strict(response.message.body());
    if (!body || !body->contains("error")) return "";
    return (*body)["error"]["message"].get<std::string>();
  }

  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<FakeGatewayDeps> deps_;
  GatewayState state_;
  std::unique_ptr<Router> router_;
  std::optional<util::TimePoint> now_;
  int consumers_ = 0;
};

}  // namespace corvane::gateway::testing
