// The gateway's router, built from the route table (table.h) once per start of the gateway. A request passes,
// outermost first: the hardening layer; routing by path (static segments before parameters), then by method;
// for the three public rows the handler directly; for everything else, unknown paths included, bearer
// authentication, which attaches the caller's AuthContext; for protected paths the audit layer (it sees the
// response, 405 answers included, but not the 404 of an unknown path); for protected rows the row's scope check;
// then the handler. A handler's error becomes the JSON error body (error.h).
//
// An unknown path answers 404 and a known path with a method no row registers 405 with `Allow` (the path's
// methods in row order, GET adding HEAD, comma-separated), both with empty bodies. HEAD runs the GET row and
// answers without the body. A path parameter that does not decode to UTF-8 answers a plain-text 400.
//
// The layers are slots (`RouterLayers`): the served router (served_router.h) fills hardening; left empty,
// hardening passes everything, authentication refuses every credential (401) and nothing is audited; the scope
// check compares the row's scope with the token's scopes.
//
// Errors: `build_router` refuses a table with two rows of one method and path, or a path not beginning with
// "/", naming the row. Concurrency: a built router is immutable and shared by every connection; requests run
// concurrently, each on its own copy of the state.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "gateway/routes/table.h"
#include "util/result.h"

namespace corvane::gateway {

struct RouterLayers {
  // A refusal (403 forbidden, typically) or none to let the request pass.
  std::function<std::optional<GatewayError>(const GatewayState&, const GatewayRequest&)> hardening;
  // The caller's credential, or the refusal (401 unauthorized, 403 consumer_disabled).
  std::function<shell::Task<std::expected<AuthContext, GatewayError>>(const GatewayState&, const GatewayRequest&)>
      authenticate;
  // Records one protected request once its response exists; never changes it.
  std::function<shell::Task<void>(const GatewayState&, const GatewayRequest&, const GatewayResponse&)> audit;
  // A refusal of the credential for a row requiring `scope`, or none.
  std::function<std::optional<GatewayError>(Scope scope, const AuthContext&, const GatewayRequest&)> check_scope;
};

class Router {
 public:
  // The response to one request; never fails.
  shell::Task<GatewayResponse> handle(GatewayRequest request) const;
  // How a listener reads the body of a request with this head: at most the returned number of bytes, or
  // without a limit (none) where the route streams its body.
  std::optional<std::size_t> body_limit(const http::request_header<>& head) const;

  struct Impl;

 private:
  friend util::Result<Router> build_router(GatewayState, RouterLayers, const std::vector<RouteRow>&);
  std::shared_ptr<const Impl> impl_;
};

util::Result<Router> build_router(GatewayState state, RouterLayers layers = {},
                                  const std::vector<RouteRow>& rows = ROWS);

}  // namespace corvane::gateway
