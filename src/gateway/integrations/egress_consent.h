// The user's decisions on where webhook posts may go: one row of `gateway_egress_consent` per pair (client,
// destination key). The key of a URL is its scheme, "://", its host as the WHATWG parser renders it (domains
// lower-cased and in ASCII form, IPv6 bracketed) and ":" with its port (the scheme's default when none is
// written), so path, query, fragment and user information never make a second decision necessary.
//
// `state_for` never fails (no row, an unknown text or a database error read as pending); `decide` and `request`
// return their statement's error. `request` files a pending row only when the pair has none and runs its
// callback only then, so a decided destination stays decided.
// Concurrency: single statements on the shared pool; safe from any thread (call from a blocking worker).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"

namespace corvane::gateway::egress_consent {

enum class ConsentState { Pending, Allowed, Denied };

// "pending", "allowed", "denied".
std::string_view name(ConsentState state);

// The scheme's known default port (http and ws 80, https and wss 443, ftp 21), else 0.
std::uint16_t default_port(std::string_view scheme);
// The URL's explicit port, else default_port of its scheme.
std::uint16_t port_or_default(std::string_view scheme, std::optional<std::uint16_t> port);

// The destination key of `url`; none when it is not an absolute URL or has no host.
std::optional<std::string> host_of(std::string_view url);

ConsentState state_for(const database::Pool& pool, std::string_view consumer_id, std::string_view key);
database::DbStatus decide(const database::Pool& pool, std::string_view consumer_id, std::string_view key,
                          ConsentState state);
database::DbStatus deny(const database::Pool& pool, std::string_view consumer_id, std::string_view key);
database::DbStatus request(const database::Pool& pool, std::string_view consumer_id, std::string_view key,
                           const std::function<void()>& on_new_request);

}  // namespace corvane::gateway::egress_consent
