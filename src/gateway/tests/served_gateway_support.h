// Test support: the real route table with the real authentication layers, served on loopback listeners of the
// test's own (plain, or TLS with a given context) over a migrated store, with a published gateway runtime, each
// listener stopped at the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "database/migrations.h"
#include "gateway/auth/auth.h"
#include "gateway/server/http_server.h"
#include "gateway/lifecycle/runtime.h"
#include "gateway/server/served_router.h"
#include "gateway/integrations/switches.h"
#include "gateway/tests/auth_test_support.h"
#include "gateway/tests/listener_test_support.h"

namespace corvane::gateway::testing {

class ServedGatewayTest : public GatewayAuthTest {
 protected:
  void SetUp() override {
    GatewayAuthTest::SetUp();
    ASSERT_TRUE(database::migrate_and_ensure_schema(pool_));
    GATEWAY_ENABLED = true;
    GatewayRuntime runtime(std::make_unique<QuietSink>());
    ASSERT_TRUE(runtime.start());
    ASSERT_TRUE(set_gateway_runtime(std::move(runtime)));
  }
  void TearDown() override {
    for (int i = 0; i < listeners_; ++i) stop_->send(1);
    EXPECT_TRUE(eventually([&] { return ended_->load() == listeners_; }, std::chrono::seconds(30)));
    GATEWAY_ENABLED = false;
    with_gateway_runtime([](RuntimeSlot& slot) { slot.reset(); });
    router_served_.reset();
    GatewayAuthTest::TearDown();
  }

  // The served router over `state_` as it is now; call once the test's state is set.
  void build_served() {
    auto served = build_served_router(state_, auth::auth_layers());
    ASSERT_TRUE(served) << served.error();
    router_served_ = std::make_shared<const ServedRouter>(std::move(*served));
  }

  // A listener on a free loopback port serving the served router; answers its port.
  std::uint16_t serve(std::shared_ptr<boost::asio::ssl::context> tls, ServeOptions options = {}) {
    auto listener = bind_listener(shell_->runtime().executor(),
                                  tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    EXPECT_TRUE(listener);
    const auto port = (*listener)->local_endpoint().port();
    ++listeners_;
    shell_->runtime().spawn_task([listener = *listener, router = router_served_, tls, options, stop = stop_,
                                  ended = ended_]() -> shell::Task<void> {
      auto signal = [stop]() -> shell::Task<void> { co_await stop->receive(); };
      co_await serve_connections(listener, router, tls, signal, options);
      ++*ended;
    });
    return port;
  }

  std::shared_ptr<const ServedRouter> router_served_;
  int listeners_ = 0;
  std::shared_ptr<shell::Channel<int>> stop_ = std::make_shared<shell::Channel<int>>();
  std::shared_ptr<std::atomic<int>> ended_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace corvane::gateway::testing
