/*
 * Turns a request's bearer header into an `AuthContext` on a blocking worker, and later holds that
 * context against a route's scope and the peer address. `auth_middleware` copies what it needs out
 * of the request and hands it to `authenticate_blocking`, which validates the token first and then
 * looks up its consumer. Refusals made there go through one local helper, so the audit record is
 * written before the error travels back. `auth_layers` ties these steps to the router, carrying
 * the clock along.
 */
#include "gateway/auth/auth.h"

#include "gateway/auth/audit.h"
#include "util/log.h"

namespace corvane::gateway::auth {
namespace {

constexpr std::string_view kLogTarget = "app_lib::gateway::auth";

using database::db_fail;
using database::Value;

// One row of the token-to-consumer join. An empty `kind` is how a token without a consumer row
// shows up, because the LEFT JOIN then yields NULLs.
struct ConsumerState {
  std::optional<std::string> reach;
  std::optional<std::string> kind;
  std::optional<std::int64_t> enabled;
  bool revoked = false;
};

database::DbResult<ConsumerState> consumer_state(const database::Pool& pool, const std::string& token_id) {
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  auto row = (*c)->query_optional<ConsumerState>(
      "SELECT t.reach AS reach, c.kind AS kind, c.enabled AS enabled, c.revoked_at AS revoked_at "
      "FROM gateway_tokens t LEFT JOIN gateway_consumers c ON c.id = t.consumer_id WHERE t.id = ?",
      std::vector<Value>{Value(token_id)}, [](const database::Statement& s) -> database::DbResult<ConsumerState> {
        ConsumerState st;
        auto reach = s.get_opt_text(0);
        if (!reach) return db_fail(reach.error());
        auto kind = s.get_opt_text(1);
        if (!kind) return db_fail(kind.error());
        auto enabled = s.get_opt_int64(2);
        if (!enabled) return db_fail(enabled.error());
        // Just the presence of `revoked_at` matters. A missing consumer row also reads as NULL
        // here and so as not revoked, which is why callers must test `kind` too.
        auto revoked = s.is_null(3);
        if (!revoked) return db_fail(revoked.error());
        return ConsumerState{std::move(*reach), std::move(*kind), *enabled, !*revoked};
      });
  if (!row) return db_fail(row.error());
  // The outer result is the SQL outcome, the inner optional the row. The token row can vanish
  // between its validation and this query, so absence becomes an error.
  if (!*row) return db_fail(database::DbError::row_not_found());
  return std::move(**row);
}

}  // namespace

std::optional<std::string> extract_bearer_token(const http::request_header<>& head) {
  const auto header = head.find(http::field::authorization);
  if (header == head.end()) return std::nullopt;
  const std::string_view value = to_std(header->value());
  if (value.empty()) return std::nullopt;
  for (const char ch : value) {
    // Unsigned, so the range test does not depend on whether `char` is signed: byte 0xE9 is 233,
    // above 126, and refuses the whole header.
    const auto byte = static_cast<unsigned char>(ch);
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  constexpr std::string_view SCHEME = "Bearer ";
  if (!value.starts_with(SCHEME)) return std::nullopt;
  return std::string(value.substr(SCHEME.size()));
}

GwResult<AuthContext> authenticate_blocking(const database::Pool& pool, std::string_view method,
                                            std::string_view path, const std::optional<std::string>& bearer,
                                            const token_store::Clock& clock) {
  // The audit call is not given the error, so a 403 for a disabled consumer is recorded in the
  // same way as a 401.
  auto refuse = [&](GatewayError error) -> GwResult<AuthContext> {
    audit::record_auth_failure(pool, method, path, clock);
    return std::unexpected(std::move(error));
  };
  if (!bearer) return refuse(GatewayError::unauthorized());
  auto token = token_store::validate(pool, *bearer, clock);
  if (!token) return refuse(GatewayError::unauthorized());

  auto state = consumer_state(pool, token->id);
  // Fails closed: a database error refuses the caller like a bad token, and its text goes to the
  // log alone.
  if (!state) {
    CZ_WARN("gateway auth: consumer-state query failed for token id {}: {}", token->id, state.error().text());
    return refuse(GatewayError::unauthorized());
  }
  // Tested before the switch, so a revoked consumer that is also off gets a plain 401 and not the
  // advice to turn it on.
  if (!state->kind || state->revoked) return refuse(GatewayError::unauthorized());
  // An empty optional compares unequal to 1, so a NULL switch counts as off.
  if (state->enabled != 1) {
    return refuse(GatewayError::consumer_disabled(
        std::string(*state->kind == "first_party" ? FIRST_PARTY_DISABLED : CONSUMER_DISABLED)));
  }
  // Reach must be exactly "network"; NULL or another text leaves the caller limited to loopback
  // peers.
  return AuthContext{std::move(token->id), scopes_lenient(token->scope_names), state->reach == "network",
                     parse_consumer_kind(*state->kind)};
}

shell::Task<GwResult<AuthContext>> auth_middleware(const GatewayState& state, const GatewayRequest& request,
                                                   const token_store::Clock& clock) {
  if (!state.deps) co_return std::unexpected(GatewayError::unauthorized());
  std::shared_ptr<GatewayDeps> deps = state.deps;
  // The worker may outlive the request, so the closure owns its strings and clock, and the shared
  // pointer keeps the pool's owner alive until it finishes.
  auto work = [deps, method = std::string(to_std(request.head.method_string())),
               path = std::string(audit::target_path(to_std(request.head.target()))),
               bearer = extract_bearer_token(request.head), clock] {
    return authenticate_blocking(deps->pool(), method, path, bearer, clock);
  };
  auto pending = deps->app().runtime().spawn_blocking(std::move(work));
  co_return co_await std::move(pending);
}

bool is_loopback(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  return v6.is_v4_mapped() && boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
}

std::optional<GatewayError> require_scope_check(Scope required, const AuthContext& caller,
                                                const GatewayRequest& request) {
  if (!scope_satisfied(caller.scopes, required)) return GatewayError::insufficient_scope();
  if (!caller.network && !(request.peer && is_loopback(request.peer->address()))) return GatewayError::forbidden();
  return std::nullopt;
}

RouterLayers auth_layers(token_store::Clock clock) {
  RouterLayers layers;
  // The clock is captured by value because the layers outlive this call. The task refers to that
  // captured copy until its body has run, so the layers must stay alive meanwhile.
  layers.authenticate = [clock](const GatewayState& state, const GatewayRequest& request) {
    return auth_middleware(state, request, clock);
  };
  layers.audit = audit::audit_layer;
  layers.check_scope = require_scope_check;
  return layers;
}

}  // namespace corvane::gateway::auth
