// `IntegrationsError`, the one error of the Settings > Integrations commands: a stable code and a message. It
// reaches the page as the JSON object {"code", "message", "retryable"}; the retryable flag is never stored but
// follows from the code (true for db, persist_failed, revoke_failed and internal). Pure values.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"

namespace corvane::gateway {

// In the order of the wire vocabulary; some codes are reserved and not raised by any command yet.
enum class IntegrationsCode {
  ApiOff,
  LanOff,
  PortInUse,
  TlsCert,
  Db,
  PersistFailed,
  NameRequired,
  InvalidHostPort,
  InvalidInput,
  TargetAlreadyAllowed,
  TargetNeverAllowed,
  ConsumerNotFound,
  RevokeFailed,
  PairingWindowExpired,
  PairingNotFound,
  ClientNotSupported,
  SidecarMissing,
  ScopeWidenRefused,
  ImportInFlight,
  Internal,
};

std::string_view code_text(IntegrationsCode code);  // "api_off", …
bool is_retryable(IntegrationsCode code);

struct IntegrationsError {
  IntegrationsCode code = IntegrationsCode::Internal;
  std::string message;

  bool operator==(const IntegrationsError&) const = default;
};

// {"code", "message", "retryable"} in that order.
util::OrderedJson to_json(const IntegrationsError& error);

}  // namespace corvane::gateway
