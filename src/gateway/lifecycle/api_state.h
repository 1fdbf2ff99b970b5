// What the interface learns about the Automation API: the event "integrations-api-state" with the payload
// {"effective_enabled", "persist_failed"}, and the record of the last failure to bring the gateway or one of its
// listeners up (shown by the Settings view). Pure values and one broadcast helper; any thread.
#pragma once

#include <string>
#include <string_view>

#include "shell/shell.h"
#include "util/json.h"

namespace corvane::gateway {

inline constexpr std::string_view API_STATE_EVENT = "integrations-api-state";

struct ApiStateSnapshot {
  bool effective_enabled = false;
  bool persist_failed = false;
  bool operator==(const ApiStateSnapshot&) const = default;
};

util::OrderedJson to_json(const ApiStateSnapshot& snapshot);

// Broadcasts "integrations-api-state" to every window (and the application's own listeners); a failure of the
// event system is ignored.
void broadcast_api_state(shell::EventEmitter& events, const ApiStateSnapshot& snapshot);

enum class ApiFailureCode { PortInUse, TlsCert, Db, Other };

// "port_in_use", "tls_cert", "db", "other".
std::string_view to_text(ApiFailureCode code);

struct ApiFailure {
  ApiFailureCode code = ApiFailureCode::Other;
  std::string message;
  bool retryable = false;
  bool operator==(const ApiFailure&) const = default;
};

// {"code", "message", "retryable"} in that order.
util::OrderedJson to_json(const ApiFailure& failure);

}  // namespace corvane::gateway
