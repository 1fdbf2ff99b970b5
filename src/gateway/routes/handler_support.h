// Small helpers every handler of the meeting read routes needs: the caller's credential and meeting scope, work
// moved to the application's blocking pool (database statements and the scope look-up block), a JSON reply or
// one of a given content type, and the builder that binds a handler function to its row.
//
// Errors: `caller` answers 401 unauthorized when a request reached a handler without the credential the
// authentication layer attaches (a router built without that layer); `scope_or_internal` answers 500 when the
// caller's scope cannot be read; nothing else fails here.
// Concurrency: `on_blocking_pool` runs `work` on the blocking pool of the runtime the state's application
// owns; the work must own what it reads (capture copies, never the request).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "gateway/auth/meeting_scope.h"
#include "gateway/routes/table.h"

namespace corvane::gateway {

GwResult<AuthContext> caller(const RequestContext& context);

// The dependencies the router was built with; 500 for a router built without them.
GwResult<std::shared_ptr<GatewayDeps>> deps_of(const RequestContext& context);

// A failed database statement as the 500 that carries its text.
GatewayError internal_of(const database::DbError& error);

// The meeting scope of the token `token_id`, read from the store (blocks); 500 when it cannot be read.
GwResult<meeting_scope::MeetingScope> scope_or_internal(const database::Pool& pool, std::string_view token_id);

template <class F>
auto on_blocking_pool(const GatewayState& state, F work) {
  return state.deps->app().runtime().spawn_blocking(std::move(work));
}

// A row's builder that binds the handler H to the method.
template <shell::Task<HandlerResult> (*H)(RequestContext&)>
MethodRoute bind_handler(Method method) {
  return {method, [](RequestContext& context) { return H(context); }};
}

// A 200 JSON reply of `value`, written compact through its to_json.
template <class T>
HandlerResult ok_json(const T& value) {
  return json_response(http::status::ok, util::to_compact(to_json(value)));
}

// A 200 reply whose body is `body` with that content type.
GatewayResponse ok_with_content_type(std::string body, std::string_view content_type);

}  // namespace corvane::gateway
