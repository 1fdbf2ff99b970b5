// The permissions chosen for an AI client (`McpGrant`) and the naming of its credential: tokens carry the client
// name "mcp:<client id>", the consumer is "mcp-" + that client name, of kind assistant, reach computer, and every
// token lives 90 days. "read" is always granted; the other three scopes follow in a fixed order.
//
// From the interface a grant is an object whose four members are optional (missing means false, unknown ones are
// ignored), or an array of at most four booleans in the same order; anything else is refused with the JSON
// reader's kind of message.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "gateway/mcp/clients.h"
#include "util/json.h"

namespace corvane::gateway::mcp {

struct McpGrant {
  bool read = false;  // ignored: read is always granted
  bool record = false;
  bool write = false;
  bool del = false;
  bool operator==(const McpGrant&) const = default;
};

inline constexpr std::chrono::seconds TOKEN_LIFETIME{90LL * 86'400};

// {"read", "record", "write", "delete"} in this order.
util::OrderedJson to_json(const McpGrant& grant);
// "read", then "record", "write", "delete" as granted.
std::vector<std::string> grant_to_scopes(const McpGrant& grant);
// The grant that a token's scope names give (read always true; whole names compared).
McpGrant grant_of_scopes(const std::vector<std::string>& scope_names);

std::string token_client_name(ClientId client);  // "mcp:cursor"
std::string consumer_id_of(ClientId client);     // "mcp-mcp:cursor"

namespace detail {
void read_grant(const util::OrderedJson& value, McpGrant& grant);
}

template <class BasicJson>
void from_json(const BasicJson& value, McpGrant& grant) {
  detail::read_grant(util::OrderedJson(value), grant);
}

}  // namespace corvane::gateway::mcp
