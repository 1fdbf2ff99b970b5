#include "gateway/routes/system.h"

#include <vector>

#include "gateway/analytics.h"
#include "gateway/routes/handler_support.h"
#include "gateway/server_version.h"
#include "gateway/types/responses.h"
#include "util/utf8.h"

namespace corvane::gateway {
namespace {

std::optional<std::string> client_version(const GatewayRequest& request) {
  const auto header = request.head.find(to_beast(CLIENT_VERSION_HEADER));
  if (header == request.head.end()) return std::nullopt;
  const std::string_view value = to_std(header->value());
  if (!util::is_visible_ascii(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::pair<std::string, std::string>> client_version_skew(const std::optional<std::string>& client,
                                                                       std::string_view server) {
  if (!client || *client == server) return std::nullopt;
  return std::pair{*client, std::string(server)};
}

MethodRoute whoami_route(Method method) {
  return {method, [](RequestContext& context) -> shell::Task<HandlerResult> {
            auto who = caller(context);
            if (!who) co_return std::unexpected(std::move(who.error()));
            const std::string server = server_version();
            if (auto skew = client_version_skew(client_version(context.request), server)) {
              analytics::note_client_incompatible(skew->first, skew->second);
            }
            WhoamiResponse reply{who->token_id, {}, server};
            for (Scope scope : who->scopes) reply.scopes.emplace_back(scope_text(scope));
            co_return json_response(http::status::ok, util::to_compact(to_json(reply)));
          }};
}

}  // namespace corvane::gateway
