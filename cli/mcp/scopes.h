// What the MCP server knows of its token's scopes: read from the gateway's /v1/whoami at start and then at every
// re-probe (the user may widen or narrow an assistant's grant while it stays connected, and the app may not be
// running when the assistant starts the server). While the scopes are unknown the record is [read] and the server
// refuses nothing itself: the gateway stays the authority.
//
// The live record sits behind a std::shared_mutex: handlers copy it under the read lock, the re-probe compares and
// replaces it under the write lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/manifest.h"

namespace corvane::cli::mcp {

struct ScopeState {
  std::vector<manifest::Scope> scopes;  // as the gateway listed them; unknown → exactly [read]
  bool unknown = true;

  static ScopeState fallback() { return {{manifest::Scope::Read}, true}; }
};

// "mcp: could not determine token scopes; …" (132 characters, no line break).
extern const char* const SCOPE_WARNING;

// The recognised names of the answer's "scopes" array, in order; none (or no array) → the fallback.
ScopeState classify_scopes(const nlohmann::json& whoami);

// GET {server without trailing "/"}/v1/whoami; any failure → the fallback. Writes SCOPE_WARNING and a line break to
// `err` whenever the result is unknown.
ScopeState fetch_scopes(const std::string& server, const std::optional<std::string>& token, std::uint64_t timeout,
                        std::ostream& err);

class SharedScopes {
 public:
  explicit SharedScopes(ScopeState initial) : state_(std::move(initial)) {}

  ScopeState snapshot() const;
  // Replaces the record unless it is equal (the same unknown flag, the same set of scopes); true when it changed.
  bool publish(ScopeState next);

 private:
  mutable std::shared_mutex mutex_;
  ScopeState state_;
};

}  // namespace corvane::cli::mcp
