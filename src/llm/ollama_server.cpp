/*
 * Resolves the address of an Ollama call, wraps a path and body into a JSON request for it, and
 * keeps the one client such requests share.
 */
#include "llm/ollama_server.h"

#include "net/provider_utils.h"
#include "util/utf8.h"

namespace corvane::llm::ollama {

std::string server_address(const std::optional<std::string>& endpoint) {
  return endpoint ? *endpoint : net::provider_hosts().ollama;
}

bool is_default_endpoint(const std::optional<std::string>& endpoint) {
  if (!endpoint || endpoint->empty()) return true;
  // Trimming has to come first: with a space after the final "/", the slash loop would stop at
  // once and the text would not match.
  std::string_view rest = util::utf8_trim(*endpoint);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  return rest == DEFAULT_ENDPOINT || rest == DEFAULT_ENDPOINT_IPV4;
}

util::Result<std::shared_ptr<net::HttpClient>> ollama_http_client() {
  // The static keeps the first outcome, a failure included, so the client is built at most once.
  static const util::Result<std::shared_ptr<net::HttpClient>> client = [] {
    auto made = net::HttpClient::create(net::HttpLimits{});
    if (!made) return util::Result<std::shared_ptr<net::HttpClient>>(util::fail(std::string(net::HTTP_CLIENT_FAILED)));
    return made;
  }();
  return client;
}

net::HttpRequest json_request(net::HttpMethod method, const std::string& address, std::string_view path,
                              std::string body) {
  net::HttpRequest request;
  request.method = method;
  request.url = address + std::string(path);
  request.headers.push_back({"Content-Type", "application/json", false});
  request.body = std::move(body);
  return request;
}

}  // namespace corvane::llm::ollama
