// The MCP tool catalogue: the join of a fixed table of 33 rows (tool name, a description written for language
// models, query and body arguments) with the operations of the embedded document (method, path, scope, flags). An
// operation without a row is never a tool; a row whose operation is missing is skipped with a warning. The same
// join, filtered by the token's scopes, --read-only and the webhook gate, is the `tools/list` answer and decides at
// call time whether the server refuses a call itself. Pure functions over their arguments; warnings go to the
// given stream.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/manifest.h"

namespace corvane::cli::mcp::tools {

struct Param {
  std::string name;
  std::string type;  // "string", "integer", "boolean", "object", "array"
  bool required = false;
};

struct ToolMeta {
  std::string operation_id;
  std::string name;
  std::string description;
  std::vector<Param> query;
  std::vector<Param> body;
  // Replaces or removes what the user has (a summary, a title, a subscription) even where the gateway does not
  // call the operation destructive: the tool is announced as destructive so that assistants ask first.
  bool overwrites = false;
};

// The fixed table, in its order.
const std::vector<ToolMeta>& table();

// The row of a tool name (exact, case-sensitive), and its operation.
const ToolMeta* find_tool(std::string_view name);
const manifest::Operation* find_operation(const std::vector<manifest::Operation>& operations,
                                          std::string_view operation_id);

// The JSON schema of one query or body argument.
nlohmann::json prop_schema(std::string_view name, std::string_view type);
// The placeholder names of a path template, in order.
std::vector<std::string> path_params(std::string_view path);

// The tools a token holding `held` may use (with --read-only only read-only ones), as MCP tool objects sorted by
// name. Rows without an operation write "mcp: tool {} references unknown operationId {}; skipping" to `warnings`.
std::vector<nlohmann::json> advertised_tools(const std::vector<manifest::Operation>& operations,
                                             const std::vector<manifest::Scope>& held, bool read_only,
                                             std::ostream& warnings);
// Without --allow-webhooks: every tool whose name contains "webhook" removed.
std::vector<nlohmann::json> gate_webhook_tools(std::vector<nlohmann::json> tools);

// The scope a call needs; an unknown tool, a row without operation and a public operation count as delete.
manifest::Scope required_scope_of(const std::vector<manifest::Operation>& operations, std::string_view tool);
// Whether the server refuses the call itself: never while the scopes are unknown; read is met by any held scope
// but delete, the others only by themselves.
bool should_refuse_call(bool unknown, const std::vector<manifest::Scope>& held, manifest::Scope required);
bool is_write_tool(const std::vector<manifest::Operation>& operations, std::string_view tool);
bool is_wait_tool(const std::vector<manifest::Operation>& operations, std::string_view tool);

}  // namespace corvane::cli::mcp::tools
