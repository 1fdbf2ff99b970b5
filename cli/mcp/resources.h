// MCP resources and prompts. Meetings are resources under corvane:// (the list, one meeting's metadata, transcript
// or summary), each read a plain gateway GET; transcript and summary contents come after the untrusted-content
// notice. The two prompts are rendered locally and ask the model to read a transcript resource.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "client/client_error.h"
#include "mcp/calls.h"

namespace corvane::cli::mcp {

namespace resources {

// The gateway path of a corvane:// URI, or "not a corvane:// uri: {}" / "unknown resource uri: {}".
std::optional<std::string> resolve_uri(const std::string& uri, std::string& error);
nlohmann::json resource_list();       // {"resources":[…]}
nlohmann::json resource_templates();  // {"resourceTemplates":[…]}

}  // namespace resources

// The contents with the notice first for transcript and summary URIs.
nlohmann::json label_resource(const std::string& uri, nlohmann::json contents);

struct RpcError {
  int code;
  std::string message;
};
// 400 and 404: -32602 with the gateway's message; anything else -32603 with the error's text.
RpcError resource_error_to_mcp(const client::ClientError& error);

// `resources/read`: the result, or the JSON-RPC error.
std::variant<nlohmann::json, RpcError> read_resource(const CallContext& context, const std::string& uri);

namespace prompts {

nlohmann::json prompts();  // {"prompts":[…]}
// The rendered prompt, or "missing required argument: meeting_id" / "unknown prompt: {}".
std::optional<nlohmann::json> render(const std::string& name, const nlohmann::json& arguments, std::string& error);

}  // namespace prompts

}  // namespace corvane::cli::mcp
