// A parser and serialiser for absolute URLs following the WHATWG URL Standard (no base URL, no setters): the
// special schemes with their default ports, user information, domain, IPv4, IPv6 and opaque hosts, dot-segment
// handling, opaque paths, and the standard's percent-encoding of each component.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

}  // namespace corvane::util
