// The router both listeners serve, outermost first: `record_outcome` (every response counted by class for the
// request-outcome roll-up, analytics.h), the API-on gate (kill_switch.h), then the route table's router with the
// hardening layer in its outer slot (hardening.h). Immutable once built and shared by every connection of one
// gateway start; requests run concurrently.
#pragma once

#include <cstddef>
#include <optional>

#include "gateway/analytics.h"
#include "gateway/routes/router.h"
#include "util/result.h"

namespace corvane::gateway {

// The class of a response by its status alone: 401 and 403 denied, any other status of 400 or more failed,
// below 400 ok.
analytics::OutcomeClass outcome_class(unsigned status);

// Counts the response (its class and the denial reason it carries) in the process roll-up; changes nothing.
void record_outcome(const GatewayResponse& response);

class ServedRouter {
 public:
  explicit ServedRouter(Router router) : router_(std::move(router)) {}
  // The response to one request, counted once; never fails.
  shell::Task<GatewayResponse> handle(GatewayRequest request) const;
  // The most a listener reads of the body of a request with this head; none where the route streams it.
  std::optional<std::size_t> body_limit(const http::request_header<>& head) const { return router_.body_limit(head); }

 private:
  Router router_;
};

// The route table's router over a copy of `state`, with `hardening_middleware` in the hardening slot unless the
// caller filled it, wrapped in the gate and the outcome recorder. Fails only as `build_router` does.
util::Result<ServedRouter> build_served_router(GatewayState state, RouterLayers layers = {});

}  // namespace corvane::gateway
