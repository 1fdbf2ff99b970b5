// The Automation API's on/off switch as the request path and the listeners see it. `GATEWAY_ENABLED`
// (switches.h) is read on every request, so switching the API off refuses the very next request on a connection
// that is still open; the listeners poll it to know when to stop serving.
//
// Concurrency: both read the atomic switch with acquire ordering and hold nothing else.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "gateway/routes/router.h"
#include "shell/runtime.h"

namespace corvane::gateway {

inline constexpr std::string_view API_DISABLED_MESSAGE =
    "The Automation API is off. Enable it in Settings > Integrations.";

// The gate: while the API is off, 503 "api_disabled" without calling the router (no layer inside it runs, so a
// refused request is neither authenticated nor audited); otherwise the router's response.
shell::Task<GatewayResponse> gateway_enabled_gate(const Router& router, GatewayRequest request);

inline constexpr std::chrono::milliseconds SHUTDOWN_POLL_INTERVAL{200};

// How the poll waits between two reads (unset: a timer of the awaiting task's runtime).
using PollSleeper = std::function<shell::Task<void>(std::chrono::milliseconds)>;

// Completes once the API is off: reads the switch at once and then after every interval.
shell::Task<void> shutdown_when_disabled(PollSleeper sleep = {});

}  // namespace corvane::gateway
