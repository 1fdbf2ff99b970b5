#include "gateway/openapi/document.h"

#include <array>
#include <map>
#include <optional>
#include <set>

#include "gateway/openapi/schemas.h"
#include "gateway/server_version.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::gateway::openapi {
namespace {

using util::OrderedJson;

constexpr std::string_view TITLE = "Corvane Gateway API";
constexpr std::string_view DESCRIPTION =
    "Local loopback HTTP API to drive a running Corvane desktop app. Generated; do not edit by hand.";
constexpr std::string_view SCHEMA_REF_PREFIX = "#/components/schemas/";
constexpr std::string_view kLogTarget = "corvane::gateway::openapi";

// A path item's methods in the order they are written.
constexpr std::array<Method, 5> METHOD_ORDER = {Method::Get, Method::Put, Method::Post, Method::Delete,
                                                Method::Patch};

std::size_t method_slot(Method method) {
  for (std::size_t i = 0; i < METHOD_ORDER.size(); ++i) {
    if (METHOD_ORDER[i] == method) return i;
  }
  return 0;
}

std::string_view param_type(ParamType type) {
  switch (type) {
    case ParamType::String: return "string";
    case ParamType::Integer: return "integer";
    case ParamType::Boolean: return "boolean";
  }
  return "string";
}

std::optional<OrderedJson> request_body(const RequestBodyKind& body, const std::set<std::string, std::less<>>& names) {
  switch (body.kind) {
    case RequestBodyKind::Kind::Json:
      if (!names.contains(body.text)) return std::nullopt;
      return OrderedJson{
          {"content",
           {{"application/json", {{"schema", {{"$ref", std::string(SCHEMA_REF_PREFIX) + std::string(body.text)}}}}}}},
          {"required", true}};
    case RequestBodyKind::Kind::Raw:
      return OrderedJson{
          {"content", {{"application/octet-stream", {{"schema", {{"type", "string"}, {"format", "binary"}}}}}}},
          {"required", true}};
    case RequestBodyKind::Kind::FreeJson:
    case RequestBodyKind::Kind::None: return std::nullopt;
  }
  return std::nullopt;
}

OrderedJson operation(const RouteRow& row, const std::set<std::string, std::less<>>& schema_names) {
  OrderedJson out = OrderedJson::object();
  out["operationId"] = operation_id(row.method, row.path);
  if (!row.query_params.empty()) out["parameters"] = query_parameters(row.query_params);
  if (auto body = request_body(row.request_body, schema_names)) out["requestBody"] = std::move(*body);
  out["responses"] = {{"200", {{"description", "OK"}}}};
  if (row.scope) {
    OrderedJson requirement = OrderedJson::object();
    requirement["bearer"] = OrderedJson::array({scope_text(*row.scope)});
    out["security"] = OrderedJson::array({std::move(requirement)});
  }
  out["x-corvane-read-only"] = row.read_only;
  out["x-corvane-idempotent"] = row.idempotent;
  out["x-corvane-destructive"] = row.destructive;
  out["x-corvane-required-scope"] = row.scope ? OrderedJson(scope_text(*row.scope)) : OrderedJson();
  return out;
}

}  // namespace

std::string openapi_path(std::string_view path) {
  std::string out;
  bool first = true;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (!first) out.push_back('/');
    first = false;
    if (!segment.empty() && segment.front() == ':') {
      out += "{" + std::string(segment.substr(1)) + "}";
    } else {
      out += segment;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string operation_id(Method method, std::string_view path) {
  std::string out = util::ascii_lower(method_text(method));
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (segment.empty()) continue;
    while (!segment.empty() && segment.front() == ':') segment.remove_prefix(1);
    out.push_back('_');
    for (char c : segment) out.push_back(c == '-' ? '_' : c);
  }
  return out;
}

OrderedJson path_parameters(const std::vector<std::string_view>& names) {
  OrderedJson out = OrderedJson::array();
  for (std::string_view name : names) {
    out.push_back({{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
  }
  return out;
}

OrderedJson query_parameters(const std::vector<ParamSpec>& params) {
  OrderedJson out = OrderedJson::array();
  for (const ParamSpec& p : params) {
    out.push_back({{"name", p.name}, {"in", "query"}, {"required", p.required}, {"schema", {{"type", param_type(p.type)}}}});
  }
  return out;
}

OrderedJson document(std::string_view version) {
  OrderedJson skeleton = ApiSchemas::openapi();
  OrderedJson schemas = std::move(skeleton["components"]["schemas"]);
  std::set<std::string, std::less<>> schema_names;
  for (auto it = schemas.begin(); it != schemas.end(); ++it) schema_names.insert(it.key());

  // Path key → the operations by method slot, and the template's placeholders (the same for every row of a
  // path); a later row of the same method and path replaces an earlier one.
  struct PathItem {
    std::array<std::optional<OrderedJson>, METHOD_ORDER.size()> operations;
    std::vector<std::string_view> placeholders;
  };
  std::map<std::string, PathItem> paths;
  for (const RouteRow& row : ROWS) {
    PathItem& item = paths[openapi_path(row.path)];
    item.operations[method_slot(row.method)] = operation(row, schema_names);
    item.placeholders = row.path_params;
  }

  OrderedJson path_items = OrderedJson::object();
  for (auto& [key, path] : paths) {
    OrderedJson item = OrderedJson::object();
    for (std::size_t i = 0; i < path.operations.size(); ++i) {
      if (path.operations[i]) item[util::ascii_lower(method_text(METHOD_ORDER[i]))] = std::move(*path.operations[i]);
    }
    // Declared once for the whole path, so that every operation's URL can be built from the document.
    if (!path.placeholders.empty()) item["parameters"] = path_parameters(path.placeholders);
    path_items[key] = std::move(item);
  }

  OrderedJson out = OrderedJson::object();
  out["openapi"] = skeleton["openapi"];
  out["info"] = {{"title", TITLE}, {"description", DESCRIPTION}, {"version", version}};
  out["paths"] = std::move(path_items);
  out["components"] = {{"schemas", std::move(schemas)},
                       {"securitySchemes", {{"bearer", {{"type", "http"}, {"scheme", "bearer"}}}}}};
  return out;
}

OrderedJson document() { return document(server_version()); }

std::string document_json() {
  try {
    return util::to_pretty(document());
  } catch (const std::exception& e) {
    CZ_WARN("OpenAPI document could not be written: {}", e.what());
    return "{}";
  }
}

util::Result<std::string> client_copy(std::string_view served) {
  auto parsed = util::parse_strict(served);
  if (!parsed) return std::unexpected(parsed.error());
  util::Json sorted(*parsed);
  sorted["info"]["version"] = "";
  return util::to_pretty(sorted) + "\n";
}

MethodRoute serve(Method method) {
  return {method, [](RequestContext&) -> shell::Task<HandlerResult> {
            co_return json_response(http::status::ok, document_json());
          }};
}

}  // namespace corvane::gateway::openapi
