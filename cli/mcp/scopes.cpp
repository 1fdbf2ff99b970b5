/*
 * Turns the gateway's whoami answer into a scope record and shares it between threads.
 * fetch_scopes builds a record at the start and at each re-probe, with the fallback when nothing
 * usable came back; SharedScopes then swaps it in and reports whether anything changed.
 */
#include "mcp/scopes.h"

#include <algorithm>
#include <mutex>

#include "client/client.h"

namespace corvane::cli::mcp {
namespace {

bool contains_all(const std::vector<manifest::Scope>& of, const std::vector<manifest::Scope>& in) {
  return std::all_of(of.begin(), of.end(), [&](manifest::Scope s) { return std::find(in.begin(), in.end(), s) != in.end(); });
}

}  // namespace

const char* const SCOPE_WARNING =
    "mcp: could not determine token scopes; the gateway will enforce scope until it is reachable (is the app running "
    "with a valid token?)";

ScopeState classify_scopes(const nlohmann::json& whoami) {
  ScopeState out{{}, false};
  if (whoami.is_object()) {
    const auto scopes = whoami.find("scopes");
    if (scopes != whoami.end() && scopes->is_array()) {
      // Unrecognised elements are skipped rather than failing the answer: ["read", "admin", 7]
      // gives [read] with unknown false, while ["admin"] alone gives the fallback.
      for (const auto& element : *scopes) {
        if (!element.is_string()) continue;
        if (auto scope = manifest::parse_scope(element.get<std::string>())) out.scopes.push_back(*scope);
      }
    }
  }
  return out.scopes.empty() ? ScopeState::fallback() : out;
}

ScopeState fetch_scopes(const std::string& server, const std::optional<std::string>& token, std::uint64_t timeout,
                        std::ostream& err) {
  std::string base = server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto answer = client::get_json(base + "/v1/whoami", token, client::timeout_seconds(timeout));
  ScopeState state = answer ? classify_scopes(*answer) : ScopeState::fallback();
  if (state.unknown) err << SCOPE_WARNING << "\n" << std::flush;
  return state;
}

ScopeState SharedScopes::snapshot() const {
  std::shared_lock lock(mutex_);
  return state_;
}

bool SharedScopes::publish(ScopeState next) {
  std::unique_lock lock(mutex_);
  // Compared both ways, so order and repeats do not count: [read, write] equals [write, read,
  // read]. The flag counts by itself: going from the fallback to a confirmed [read] is a change.
  const bool equal = state_.unknown == next.unknown && contains_all(state_.scopes, next.scopes) &&
                     contains_all(next.scopes, state_.scopes);
  if (equal) return false;
  state_ = std::move(next);
  return true;
}

}  // namespace corvane::cli::mcp
