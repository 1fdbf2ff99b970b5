// What a caller's credential is: the scopes a bearer token carries, the kind of consumer it belongs to, where it
// may be used from, and `AuthContext`, the credential facts of one accepted request that the authentication
// layer attaches before any protected handler runs. Plain values, copied freely; no state, no locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gateway {

// The scope a route requires; texts "read", "record", "write", "delete" (exact, case-sensitive).
enum class Scope { Read, Record, Write, Delete };
// The four kinds of consumer; texts "first_party", "assistant", "key", "device".
enum class ConsumerKind { FirstParty, Assistant, Key, Device };
// Where a credential may be used from: "computer" (loopback peers only) or "network" (any peer).
enum class Reach { Computer, Network };

std::string_view scope_text(Scope scope);
std::optional<Scope> parse_scope(std::string_view text);
std::string_view consumer_kind_text(ConsumerKind kind);
std::optional<ConsumerKind> parse_consumer_kind(std::string_view text);
std::string_view reach_text(Reach reach);
std::optional<Reach> parse_reach(std::string_view text);

// Whether a token holding `held` may call a route requiring `required`: read is met by any of read, record and
// write; record, write and delete only by themselves. An empty list meets nothing.
bool scope_satisfied(const std::vector<Scope>& held, Scope required);

// A stored scope list ("read,write") split at every ",": empty pieces kept, nothing trimmed ("" gives one empty
// piece).
std::vector<std::string> split_scopes(std::string_view text);
// The stored form of a scope list: the names joined with "," and nothing else between them.
std::string join_scopes(const std::vector<std::string>& names);
// The names that are exactly one of the four scope texts, in order with duplicates; every other name dropped.
std::vector<Scope> scopes_lenient(const std::vector<std::string>& names);

struct AuthContext {
  std::string token_id;       // the id of the bearer token's row
  std::vector<Scope> scopes;  // in stored order; unknown names dropped, duplicates kept
  bool network = false;       // the token's reach is "network"
  std::optional<ConsumerKind> kind;
};

}  // namespace corvane::gateway
