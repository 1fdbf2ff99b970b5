/*
 * Reads an OpenAPI document into a flat list of operations that the tool code searches by
 * operation id. operations parses the embedded text anew on each call through operations_of, which
 * does the work on whatever document it is given. A broken overall structure gives an error text,
 * while single entries that are not usable operations are skipped.
 */
#include "mcp/manifest.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace corvane::cli::mcp::manifest {
namespace {

using nlohmann::json;

// A missing key or a non-boolean value, even the string "true", reads as false.
bool flag(const json& operation, const char* key) {
  const auto found = operation.find(key);
  return found != operation.end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

std::string_view scope_name(Scope scope) {
  switch (scope) {
    case Scope::Read:
      return "read";
    case Scope::Record:
      return "record";
    case Scope::Write:
      return "write";
    case Scope::Delete:
      return "delete";
  }
  // Reached only by a value outside the enumerators, which falls back to "delete".
  return "delete";
}

// The match is exact and case-sensitive; the words are those scope_name returns.
std::optional<Scope> parse_scope(std::string_view text) {
  if (text == "read") return Scope::Read;
  if (text == "record") return Scope::Record;
  if (text == "write") return Scope::Write;
  if (text == "delete") return Scope::Delete;
  return std::nullopt;
}

std::expected<std::vector<Operation>, std::string> operations_of(std::string_view document) {
  json parsed;
  try {
    parsed = json::parse(document);  // objects are std::map: members come in byte order
  } catch (const json::exception& e) {
    return std::unexpected(std::string("mcp: embedded openapi manifest is not valid JSON: ") + e.what());
  }
  const auto paths = parsed.is_object() ? parsed.find("paths") : parsed.end();
  if (!parsed.is_object() || paths == parsed.end() || !paths->is_object()) {
    return std::unexpected(std::string("mcp: embedded openapi manifest has no top-level \"paths\" object"));
  }
  std::vector<Operation> out;
  for (const auto& [path, item] : paths->items()) {
    if (!item.is_object()) return std::unexpected("mcp: openapi manifest path " + path + " does not map to an object");
    for (const auto& [method, operation] : item.items()) {
      // A path item may also hold members that are not operations, such as a "parameters" array or
      // a "summary" string.
      if (!operation.is_object()) continue;
      const auto id = operation.find("operationId");
      // Without an operation id no tool row could refer to the entry.
      if (id == operation.end() || !id->is_string()) continue;
      Operation op;
      op.operation_id = id->get<std::string>();
      op.method = method;
      // OpenAPI writes methods in lower case, and call_tool compares with "GET" and the like. The
      // unsigned char parameter matters because toupper is undefined for negative values.
      std::transform(op.method.begin(), op.method.end(), op.method.begin(),
                     [](unsigned char c) { return std::toupper(c); });
      op.path = path;
      op.read_only = flag(operation, "x-corvane-read-only");
      op.idempotent = flag(operation, "x-corvane-idempotent");
      op.destructive = flag(operation, "x-corvane-destructive");
      if (const auto scope = operation.find("x-corvane-required-scope");
          scope != operation.end() && scope->is_string()) {
        op.required_scope = parse_scope(scope->get<std::string>());
      }
      out.push_back(std::move(op));
    }
  }
  return out;
}

std::expected<std::vector<Operation>, std::string> operations() { return operations_of(embedded_document()); }

}  // namespace corvane::cli::mcp::manifest
