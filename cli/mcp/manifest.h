// The gateway's operations as the MCP server knows them: read from the copy of the gateway's OpenAPI document
// that is embedded in this program at build time (`embedded_document`). For each operation the method, the path
// template with its {name} placeholders, the scope it needs and the read-only, idempotent and destructive flags the
// gateway declares. The document is the gateway's contract with this client; nothing here is written by hand.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli::mcp::manifest {

// Token scopes, in this order; their names are also their wire texts.
enum class Scope { Read, Record, Write, Delete };

std::string_view scope_name(Scope scope);
// Exactly "read", "record", "write" or "delete".
std::optional<Scope> parse_scope(std::string_view text);

struct Operation {
  std::string operation_id;
  std::string method;  // upper case
  std::string path;    // e.g. "/v1/meetings/{id}/summary"
  bool read_only = false;
  bool idempotent = false;
  bool destructive = false;
  std::optional<Scope> required_scope;  // absent: a public operation
};

// The document this program was built with.
std::string_view embedded_document();

// Every operation of `document`, paths and then methods in byte order. Errors (a malformed document, a build
// defect): "mcp: embedded openapi manifest is not valid JSON: {}", "mcp: embedded openapi manifest has no top-level
// \"paths\" object", "mcp: openapi manifest path {} does not map to an object".
std::expected<std::vector<Operation>, std::string> operations_of(std::string_view document);

// The operations of the embedded document.
std::expected<std::vector<Operation>, std::string> operations();

}  // namespace corvane::cli::mcp::manifest
