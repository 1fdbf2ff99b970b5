// What every gateway-talking handler receives: the gateway base URL exactly as resolved (request URLs are this
// text followed directly by the route path), the bearer token (absent: no Authorization header) and the request
// timeout in whole seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::cli::commands {

struct ClientContext {
  std::string server;
  std::optional<std::string> token;
  std::uint64_t timeout = 10;
};

}  // namespace corvane::cli::commands
