#include "gateway/routes/pair.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "gateway/analytics.h"
#include "gateway/pairing/cert_fingerprint.h"
#include "gateway/pairing/pairing_store.h"
#include "gateway/routes/handler_support.h"
#include "gateway/types/requests.h"
#include "util/log.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "app_lib::gateway::routes::pair";
constexpr std::size_t MAX_CLIENT_NAME_BYTES = 100;
constexpr std::string_view TOO_MANY = "too many pending pairing requests; try again shortly";

// Steps after the loopback check that judge the body alone.
std::optional<GatewayError> refusal_of(const PairRequestBody& body) {
  if (util::utf8_trim(body.client_name).empty()) return GatewayError::bad_request("client_name must not be empty");
  if (body.scopes.empty()) return GatewayError::bad_request("scopes must not be empty");
  for (const auto& name : body.scopes) {
    if (!parse_scope(name)) return GatewayError::bad_request("unknown scope: " + name);
  }
  if (body.client_name.size() > MAX_CLIENT_NAME_BYTES) {
    return GatewayError::bad_request("client_name is too long (max 100)");
  }
  if (!client_name_is_safe(body.client_name)) {
    return GatewayError::bad_request(
        "client_name must not contain a path separator, '..' or a control character");
  }
  return std::nullopt;
}

// The window check, the sweep and the guarded insert; answers the new request's id.
GwResult<std::string> store_request(const database::Pool& pool, const PairRequestBody& body,
                                    const std::string& peer_ip) {
  if (!pairing_store::window_open(pool, pairing_store::utc_now())) return std::unexpected(GatewayError::forbidden());
  if (auto swept = pairing_store::sweep_expired(pool, pairing_store::REQUEST_LIFETIME, pairing_store::utc_now());
      !swept) {
    CZ_WARN("gateway: pairing sweep_expired failed (non-fatal): {}", swept.error().text());
  }
  const std::string id = util::random_uuid_v4();
  const std::string created_at = util::rfc3339(pairing_store::utc_now());
  auto stored = pairing_store::create_pending(pool, id, body.client_name, body.scopes, created_at, peer_ip);
  if (!stored) return std::unexpected(internal_of(stored.error()));
  if (!*stored) return std::unexpected(GatewayError::too_many_requests(std::string(TOO_MANY)));
  return id;
}

struct PollOutcome {
  std::string status;
  std::optional<std::string> token;
  bool announce = false;      // "integrations-pairing-window" with the status
  bool claim_expired = false;  // the pairing outcome "expired"
};

GwResult<PollOutcome> poll_blocking(const database::Pool& pool, const std::string& id) {
  auto read = pairing_store::get(pool, id);
  if (!read) return std::unexpected(internal_of(read.error()));
  if (!*read) return std::unexpected(GatewayError::not_found());
  const pairing_store::PairingRow& row = **read;

  if (row.status == pairing_store::PENDING) {
    if (!pairing_store::is_expired(row, pairing_store::utc_now())) {
      return PollOutcome{std::string(pairing_store::PENDING)};
    }
    if (auto r = pairing_store::change_status(pool, id, pairing_store::PENDING, pairing_store::EXPIRED); !r) {
      return std::unexpected(internal_of(r.error()));
    }
    return PollOutcome{std::string(pairing_store::EXPIRED)};
  }
  if (row.status != pairing_store::PENDING_CLAIM) return PollOutcome{row.status};

  if (auto token = pairing_store::take_claim_secret(id)) {
    auto claimed = pairing_store::change_status(pool, id, pairing_store::PENDING_CLAIM, pairing_store::ACTIVE);
    if (!claimed) return std::unexpected(internal_of(claimed.error()));
    // Another poll settled the request meanwhile: this one drops the token.
    if (*claimed != 1) return PollOutcome{std::string(pairing_store::ACTIVE)};
    return PollOutcome{std::string(pairing_store::ACTIVE), std::move(*token), true};
  }
  auto expired = pairing_store::expire_claim(pool, id);
  if (!expired) return std::unexpected(internal_of(expired.error()));
  if (*expired != 1) return PollOutcome{std::string(pairing_store::ACTIVE)};
  if (row.token_id) {
    if (auto revoked = pairing_store::revoke_token(pool, *row.token_id); !revoked) {
      CZ_WARN("gateway: failed to revoke undelivered paired token {} for expired pairing {}: {}", *row.token_id, id,
              revoked.error().text());
    }
  }
  return PollOutcome{std::string(pairing_store::EXPIRED), std::nullopt, true, true};
}

util::OrderedJson window_payload(const std::string& id, std::string_view status) {
  util::OrderedJson payload = util::OrderedJson::object();
  payload["pairing_id"] = id;
  payload["status"] = status;
  return payload;
}

shell::Task<HandlerResult> request_pairing(RequestContext& ctx) {
  auto body = co_await GwJson<PairRequestBody>::extract(ctx.request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (!ctx.request.peer) co_return std::unexpected(GatewayError::internal("the pairing request has no peer address"));
  const auto address = ctx.request.peer->address();
  if (is_loopback_pairing_peer(address)) {
    co_return std::unexpected(GatewayError::bad_request(std::string(LOOPBACK_PAIRING_REFUSAL)));
  }
  if (auto refusal = refusal_of(*body)) co_return std::unexpected(std::move(*refusal));
  auto found = deps_of(ctx);
  if (!found) co_return std::unexpected(std::move(found.error()));

  std::shared_ptr<GatewayDeps> deps = *found;
  const std::string peer_ip = address.to_string();
  auto work = [deps, request = *body, peer_ip] { return store_request(deps->pool(), request, peer_ip); };
  auto pending = deps->app().runtime().spawn_blocking(std::move(work));
  auto stored = co_await std::move(pending);
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  auto host = deps->host();
  util::OrderedJson announced = util::OrderedJson::object();
  announced["pairing_id"] = *stored;
  announced["client_name"] = body->client_name;
  announced["requested_scopes"] = body->scopes;
  announced["peer_ip"] = peer_ip;
  host->emit(PAIRING_REQUEST_EVENT, announced);
  host->emit(PAIRING_WINDOW_EVENT, window_payload(*stored, pairing_store::PENDING));

  util::OrderedJson reply = util::OrderedJson::object();
  reply["pairing_id"] = *stored;
  reply["status"] = pairing_store::PENDING;
  const auto fingerprint = cert_fingerprint();
  reply["fingerprint"] = fingerprint ? util::OrderedJson(*fingerprint) : util::OrderedJson(nullptr);
  co_return json_response(http::status::ok, util::to_compact(reply));
}

shell::Task<HandlerResult> poll_pairing(RequestContext& ctx) {
  auto found = deps_of(ctx);
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::shared_ptr<GatewayDeps> deps = *found;
  const std::string id(ctx.path_param("id"));
  auto work = [deps, id] { return poll_blocking(deps->pool(), id); };
  auto pending = deps->app().runtime().spawn_blocking(std::move(work));
  auto outcome = co_await std::move(pending);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));

  if (outcome->claim_expired) analytics::emit_pairing_outcome(analytics::PairingOutcome::Expired);
  if (outcome->announce) {
    deps->host()->emit(PAIRING_WINDOW_EVENT, window_payload(id, outcome->status));
  }
  util::OrderedJson reply = util::OrderedJson::object();
  reply["status"] = outcome->status;
  if (outcome->token) reply["token"] = *outcome->token;
  co_return json_response(http::status::ok, util::to_compact(reply));
}

}  // namespace

bool client_name_is_safe(std::string_view name) {
  if (name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool is_loopback_pairing_peer(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

MethodRoute pair_request_route(Method method) { return {method, request_pairing}; }
MethodRoute pair_poll_route(Method method) { return {method, poll_pairing}; }

}  // namespace corvane::gateway
