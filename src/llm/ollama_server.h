// What every call to an Ollama server shares: the address used (the caller's endpoint text unchanged, or the
// default local server of net::provider_hosts(), which tests point elsewhere), whether an endpoint names the
// default local server, and the process's client for Ollama. That client has no total limit of its own: each
// call sets its own (a list attempt, a metadata lookup, a delete) or a no-data limit (a pull that may run for
// hours). Pure functions, callable from any thread; the client is built once on first use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "util/result.h"

namespace corvane::llm::ollama {

// The default local server as the page and the user write it.
inline constexpr std::string_view DEFAULT_ENDPOINT = "http://localhost:11434";
inline constexpr std::string_view DEFAULT_ENDPOINT_IPV4 = "http://127.0.0.1:11434";

// The endpoint text unchanged, or the default server's address when none is given.
std::string server_address(const std::optional<std::string>& endpoint);

// Absent or empty: true. Otherwise, with white space trimmed from both ends and every trailing "/" removed, true
// exactly when the text is DEFAULT_ENDPOINT or DEFAULT_ENDPOINT_IPV4 (compared case-sensitively).
bool is_default_endpoint(const std::optional<std::string>& endpoint);

// The process's client for Ollama calls; net::HTTP_CLIENT_FAILED when it could not be built.
util::Result<std::shared_ptr<net::HttpClient>> ollama_http_client();

// A JSON request to the server (`path` appended to the address), with the JSON content type.
net::HttpRequest json_request(net::HttpMethod method, const std::string& address, std::string_view path,
                              std::string body);

}  // namespace corvane::llm::ollama
