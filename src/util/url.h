// A parser and serialiser for absolute URLs following the WHATWG URL Standard (no base URL, no setters): the
// special schemes with their default ports, user information, domain, IPv4, IPv6 and opaque hosts, dot-segment
// handling, opaque paths, and the standard's percent-encoding of each component.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::util {

struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string username;               // percent-encoded
  std::string password;               // percent-encoded
  std::optional<std::string> host;    // serialised host ("[::1]" for IPv6); absent for URLs without authority
  std::optional<std::uint16_t> port;  // absent when missing or the scheme's default
  bool opaque_path = false;           // "mailto:x" style: the path is one text
  std::string opaque;                 // the opaque path
  std::vector<std::string> path;      // path segments otherwise
  std::optional<std::string> query;   // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool is_special() const;
  std::string serialize() const;  // the href form
};

// Parses an absolute URL; an empty result when the text is not one.
std::optional<Url> parse_url(std::string_view input);

// Decodes every "%XX" escape of two hexadecimal digits; other bytes, a lone "%" included, stay as they are. The
// result may not be valid UTF-8.
std::string percent_decode(std::string_view text);

// The name-value pairs of an application/x-www-form-urlencoded text (a query string without "?"), in order:
// split at "&" (empty pieces skipped), then at the first "="; "+" is a space, escapes are decoded and invalid
// UTF-8 becomes U+FFFD. A piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

}  // namespace corvane::util
