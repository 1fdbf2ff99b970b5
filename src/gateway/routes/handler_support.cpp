#include "gateway/routes/handler_support.h"

namespace corvane::gateway {

GwResult<AuthContext> caller(const RequestContext& context) {
  // Without a credential no meeting scope can be resolved; answering as if it were every meeting would open
  // every meeting to a router that lacks its authentication layer.
  if (!context.request.auth) return std::unexpected(GatewayError::unauthorized());
  return *context.request.auth;
}

GwResult<std::shared_ptr<GatewayDeps>> deps_of(const RequestContext& context) {
  if (!context.state.deps) return std::unexpected(GatewayError::internal("the gateway has no dependencies"));
  return context.state.deps;
}

GwResult<meeting_scope::MeetingScope> scope_or_internal(const database::Pool& pool, std::string_view token_id) {
  auto scope = meeting_scope::scope_for_token(pool, token_id);
  if (!scope) return std::unexpected(GatewayError::internal("could not resolve the caller's meeting scope"));
  return std::move(*scope);
}

GatewayError internal_of(const database::DbError& error) { return GatewayError::internal(error.text()); }

GatewayResponse ok_with_content_type(std::string body, std::string_view content_type) {
  GatewayResponse response;
  response.message.result(http::status::ok);
  response.message.set(http::field::content_type, to_beast(content_type));
  response.message.body() = std::move(body);
  response.message.prepare_payload();
  return response;
}

}  // namespace corvane::gateway
