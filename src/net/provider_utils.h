// Helpers shared by the remote language-model and speech providers: a stable hash of an API key (the cache key
// of a fetched model list), the message of a provider's error response, and the one table of the providers'
// base addresses (chat calls and model lists read it; tests point it at a loopback stub). The pure functions are
// callable from any thread; the table is read and replaced under a lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane::net {

// SipHash-1-3 with zero keys over the key's UTF-8 bytes followed by 0xFF: equal keys give equal values, also
// across launches.
std::uint64_t hash_api_key(std::string_view key);

// "API error ({status}): {message}" from the body's error.message, error (a text) or message; else
// "API returned status {status}".
std::string extract_api_error_message(std::uint16_t status, std::string_view body);

// Base addresses (scheme, host, optional port; no trailing "/") of the language-model services.
struct ProviderHosts {
  std::string openai = "https://api.openai.com";
  std::string anthropic = "https://api.anthropic.com";
  std::string groq = "https://api.groq.com";
  std::string openrouter = "https://openrouter.ai";
  std::string ollama = "http://localhost:11434";  // the default local server
};

// The table in force (a copy).
ProviderHosts provider_hosts();
// Replaces the table. The four public services carry keys, so each must be https, or plain http to a loopback
// address (127.0.0.0/8, localhost, [::1]); otherwise nothing changes and the error names the address.
util::Status set_provider_hosts(ProviderHosts hosts);

// True for an http(s) URL whose host is a loopback address.
bool is_loopback_url(std::string_view url);
// True for an https URL and for a plain http one to a loopback address: the only URLs a key may be sent to, since
// nothing sent to them crosses a network in the clear.
bool is_key_safe_url(std::string_view url);

}  // namespace corvane::net
