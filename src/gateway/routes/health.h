// GET /health, the public liveness route: status "ok", the application's version and the two webhook counters.
// It needs no token, ignores the request's query, headers and body, and touches no database, file or lock.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/routes/table.h"
#include "util/json.h"

namespace corvane::gateway {

struct WebhookHealth {
  std::uint64_t events_dropped = 0;
  std::uint64_t deliveries_failed = 0;
};

struct HealthResponse {
  std::string status = "ok";
  std::string version;
  WebhookHealth webhooks;
};

util::OrderedJson to_json(const HealthResponse& health);

// The reply as of now: the server version and one atomic read of each counter, dropped events first.
HealthResponse current_health();

// The builder of row 0.
MethodRoute health_route(Method method);

}  // namespace corvane::gateway
