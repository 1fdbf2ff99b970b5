// Shared by the doctor and the waits: the two-line hint for a gateway that is off or refuses this client.
#pragma once

#include <optional>
#include <string>

#include "client/client_error.h"

namespace corvane::cli::commands::doctor {

// Connect: "the local API is not listening"; AccessDenied: "refused (HTTP {status}): {message}"; each followed by a
// line break and "turn the API on - and allow this app - in Corvane > Settings > Apps & scripts". Nothing for the
// other kinds (the caller then writes "not reachable: {}").
std::optional<std::string> refused_while_off_message(const client::ClientError& error);

}  // namespace corvane::cli::commands::doctor
