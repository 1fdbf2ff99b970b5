/*
 * Turns provider error bodies into messages, hashes keys and keeps the process-wide address table.
 * A new table is checked address by address with is_key_safe_url before the mutex is taken, and
 * readers get a copy made under that same mutex. A caller therefore keeps a consistent table even
 * if another thread replaces it a moment later.
 */
#include "net/provider_utils.h"

#include <fmt/format.h>

#include "util/hash.h"
#include "util/json.h"
#include "util/url.h"

#include <mutex>

namespace corvane::net {

std::uint64_t hash_api_key(std::string_view key) {
  std::string bytes(key);
  bytes.push_back(static_cast<char>(0xFF));
  return util::siphash13(0, 0, bytes);
}

std::string extract_api_error_message(std::uint16_t status, std::string_view body) {
  auto parsed = util::parse_strict(body);
  if (parsed && parsed->is_object()) {
    const auto& json = *parsed;
    auto error = json.find("error");
    if (error != json.end()) {
      if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) {
          return fmt::format("API error ({}): {}", status, message->get<std::string>());
        }
      } else if (error->is_string()) {
        return fmt::format("API error ({}): {}", status, error->get<std::string>());
      }
    }
    // Also reached when error is an object without a text message:
    // {"error":{"code":5},"message":"top"} with status 429 gives "API error (429): top".
    auto message = json.find("message");
    if (message != json.end() && message->is_string()) {
      return fmt::format("API error ({}): {}", status, message->get<std::string>());
    }
  }
  return fmt::format("API returned status {}", status);
}

namespace {

std::mutex& hosts_mutex() {
  static std::mutex mutex;
  return mutex;
}

ProviderHosts& hosts_table() {
  static ProviderHosts hosts;
  return hosts;
}


}  // namespace

bool is_key_safe_url(std::string_view address) {
  auto url = util::parse_url(address);
  if (!url || !url->host) return false;
  if (url->scheme == "https") return true;
  return url->scheme == "http" && is_loopback_url(address);
}

bool is_loopback_url(std::string_view url) {
  auto parsed = util::parse_url(url);
  if (!parsed || !parsed->host || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  const std::string& host = *parsed->host;
  // The host of an IPv6 URL keeps its brackets. A name such as 127.example.com also starts with
  // "127.", so the digits-and-dots test below is what turns it away.
  if (host == "localhost" || host == "[::1]") return true;
  // The WHATWG parser serialises every IPv4 form to dotted decimal.
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string::npos;
}

ProviderHosts provider_hosts() {
  std::lock_guard lock(hosts_mutex());
  return hosts_table();
}

util::Status set_provider_hosts(ProviderHosts hosts) {
  // ollama is left out of this check, so a plain http address on another machine is accepted for
  // it.
  for (const std::string* address : {&hosts.openai, &hosts.anthropic, &hosts.groq, &hosts.openrouter}) {
    if (!is_key_safe_url(*address)) {
      return util::fail(fmt::format("Provider address must be https or loopback: {}", *address));
    }
  }
  std::lock_guard lock(hosts_mutex());
  hosts_table() = std::move(hosts);
  return util::ok();
}

}  // namespace corvane::net
