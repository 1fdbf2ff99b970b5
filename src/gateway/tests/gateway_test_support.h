// Test support of the gateway's routes: runs a task to its end on a runtime, builds a router over a state
// without application services and with a fake credential layer (tokens "read", "write", "delete", "record",
// "read,write"... name their scopes; any other token is refused), and counts the layers' calls.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "gateway/routes/router.h"
#include "shell/runtime.h"

namespace corvane::gateway::testing {

template <class F>
auto run_task(shell::Runtime& runtime, F make) {
  using R = typename decltype(make())::value_type;
  auto done = std::make_shared<std::promise<R>>();
  auto future = done->get_future();
  runtime.spawn_task([make = std::move(make), done]() mutable -> shell::Task<void> {
    if constexpr (std::is_void_v<R>) {
      co_await make();
      done->set_value();
    } else {
      done->set_value(co_await make());
    }
  });
  return future.get();
}

struct LayerCalls {
  std::atomic<int> authenticate{0};
  std::atomic<int> audit{0};
  std::vector<unsigned> audited_statuses;  // guarded by the single request in flight of each test
};

// Bearer tokens are comma-separated scope names ("read,write"); "none" holds no scope; anything else is refused.
inline RouterLayers fake_layers(std::shared_ptr<LayerCalls> calls) {
  RouterLayers layers;
  layers.authenticate = [calls](const GatewayState&,
                                const GatewayRequest& request) -> shell::Task<std::expected<AuthContext, GatewayError>> {
    ++calls->authenticate;
    const auto header = request.head.find(http::field::authorization);
    if (header == request.head.end()) co_return std::unexpected(GatewayError::unauthorized());
    std::string value(header->value());
    if (value.rfind("Bearer ", 0) != 0) co_return std::unexpected(GatewayError::unauthorized());
    std::string token = value.substr(7);
    AuthContext context{"token-1", {}, true, ConsumerKind::Key};
    if (token != "none") {
      std::size_t start = 0;
      while (start <= token.size()) {
        std::size_t comma = token.find(',', start);
        if (comma == std::string::npos) comma = token.size();
        auto scope = parse_scope(token.substr(start, comma - start));
        if (!scope) co_return std::unexpected(GatewayError::unauthorized());
        context.scopes.push_back(*scope);
        start = comma + 1;
      }
    }
    co_return context;
  };
  layers.audit = [calls](const GatewayState&, const GatewayRequest&,
                         const GatewayResponse& response) -> shell::Task<void> {
    ++calls->audit;
    calls->audited_statuses.push_back(response.message.result_int());
    co_return;
  };
  return layers;
}

}  // namespace corvane::gateway::testing
