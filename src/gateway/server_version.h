// The version the gateway reports as its own (the API's server version, the client-incompatibility event): the
// application's version text, handed down by the application core at start-up, since this library includes
// nothing of the core. Empty until then. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace corvane::gateway {

void set_server_version(std::string_view version);
std::string server_version();

}  // namespace corvane::gateway
