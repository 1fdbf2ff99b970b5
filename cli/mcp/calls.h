// `tools/call`: one tool call becomes one gateway request. The server first refuses what it knows will fail
// (scope, --read-only, the webhook gate), builds the URL from the operation's path template and the arguments
// (percent-encoded), the JSON body from the row's body arguments, and shapes the answer into a tool result. Waits
// read the first server-sent event of a bounded gateway wait; export_meeting answers its document as text. Results
// carrying meeting text start with a notice telling the model to treat it as data. Every failure is a tool result
// with `isError` true (the model reads the reason); blocking, on the calling thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mcp/manifest.h"
#include "mcp/scopes.h"

namespace corvane::cli::mcp {

// The 251-character notice put before untrusted meeting content.
extern const char* const UNTRUSTED_NOTICE;

struct CallContext {
  std::string server;
  std::optional<std::string> token;
  std::uint64_t timeout = 10;
  bool read_only = false;
  bool allow_webhooks = false;
};

namespace tools {

// A boolean, number or string as URL text; nothing for null, arrays and objects.
std::optional<std::string> value_to_param_string(const nlohmann::json& value);
// The full URL, or "unknown tool: {}" / "missing required path param: {}".
std::optional<std::string> build_url(const std::string& server, const std::vector<manifest::Operation>& operations,
                                     std::string_view tool, const nlohmann::json& arguments, std::string& error);
nlohmann::json build_body(std::string_view tool, const nlohmann::json& arguments);
std::string method_for(const std::vector<manifest::Operation>& operations, std::string_view tool);

struct WaitRequest {
  std::string url;
  std::uint64_t http_timeout = 35;  // seconds
};
// The wait's URL with its timeout (≤ 600, else 30) and the HTTP timeout 5 s longer, or an error text.
std::optional<WaitRequest> wait_url(const std::string& server, const std::vector<manifest::Operation>& operations,
                                    std::string_view tool, const nlohmann::json& arguments, std::string& error);
// {"data","event","resolved"} from the first event and the first data line of an event stream.
nlohmann::json parse_sse_first_event(std::string_view stream);

nlohmann::json text_result(const std::string& text, bool is_error);
// The result with the notice as its first content.
nlohmann::json wrap_untrusted(nlohmann::json result);

}  // namespace tools

// The notice for get_summary, search_transcripts, get_transcript and export_meeting; other results unchanged.
nlohmann::json finish_result(std::string_view tool, nlohmann::json result);

// One whole call with the scopes known at its start.
nlohmann::json call_tool(const CallContext& context, const ScopeState& scopes, const std::string& tool,
                         const nlohmann::json& arguments);

}  // namespace corvane::cli::mcp
