// The gateway's whole REST surface, declared once: `ROWS`, 43 rows in a fixed order. Each row names its method
// and path, the scope a caller's token must hold (none for the three public rows 0 to 2), the read-only,
// idempotent and destructive flags clients are told about, the declared request body and response, the path
// and query parameters, the errors the route documents, and the builder that binds its handler. The router
// (router.h) reads the path, method, scope, builder and position; the API description reads the path, method,
// scope, flags, request body and query parameters; the rest documents the route beside it. Adding or changing a
// route means changing its row.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/error.h"
#include "gateway/server/http_message.h"
#include "gateway/routes/state.h"
#include "gateway/auth/scope.h"
#include "shell/runtime.h"

namespace corvane::gateway {

enum class Method { Get, Post, Put, Patch, Delete };
std::string_view method_text(Method method);  // "GET", …

struct RequestBodyKind {
  enum class Kind { None, Json, FreeJson, Raw };
  Kind kind = Kind::None;
  std::string_view text;  // Json: the schema name; FreeJson: the description
};

struct ResponseKind {
  enum class Kind { Json, JsonArray, Empty, Described };
  Kind kind = Kind::Empty;
  std::string_view text;  // Json, JsonArray: the schema name; Described: the description
};

enum class ParamType { String, Integer, Boolean };

struct ParamSpec {
  std::string_view name;
  ParamType type = ParamType::String;
  bool required = false;
};

// What a handler receives: its own copy of the state, the request (with the caller's AuthContext on protected
// rows) and the path parameters, percent-decoded, in path order.
struct RequestContext {
  GatewayState state;
  GatewayRequest request;
  std::vector<std::pair<std::string, std::string>> path_params;

  // The parameter of that name (empty when the row has none of that name).
  std::string_view path_param(std::string_view name) const;
};

using HandlerResult = std::expected<GatewayResponse, GatewayError>;
using Handler = std::function<shell::Task<HandlerResult>(RequestContext&)>;

// One method of one path with its handler.
struct MethodRoute {
  Method method = Method::Get;
  Handler handler;
};
using RouteBuilder = MethodRoute (*)(Method);

struct RouteRow {
  std::string_view path;  // "/v1/meetings/:id": a ":" segment matches one whole, non-empty segment
  Method method = Method::Get;
  std::optional<Scope> scope;  // none: a public row
  bool read_only = false;
  bool idempotent = false;
  bool destructive = false;
  RequestBodyKind request_body;
  ResponseKind response;
  std::vector<std::string_view> path_params;
  std::vector<ParamSpec> query_params;
  std::vector<GatewayErrorKind> errors;
  RouteBuilder build = nullptr;
};

extern const std::vector<RouteRow> ROWS;

}  // namespace corvane::gateway
