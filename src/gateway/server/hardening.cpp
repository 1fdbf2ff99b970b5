#include "gateway/server/hardening.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>

#include "util/utf8.h"

namespace corvane::gateway {
namespace {

namespace ip = boost::asio::ip;

// `bits` leading bits of `address` equal those of `network`.
bool in_v4(const ip::address_v4& address, std::uint32_t network, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (address.to_uint() & mask) == (network & mask);
}

constexpr std::uint32_t v4(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

bool is_private_lan_v4(const ip::address_v4& address) {
  return in_v4(address, v4(10, 0, 0, 0), 8) || in_v4(address, v4(172, 16, 0, 0), 12) ||
         in_v4(address, v4(192, 168, 0, 0), 16);
}

bool is_allowed_peer(const ip::address& peer) {
  if (peer.is_v4()) {
    const auto a = peer.to_v4();
    return is_private_lan_v4(a) || in_v4(a, v4(127, 0, 0, 0), 8) || in_v4(a, v4(169, 254, 0, 0), 16);
  }
  const auto bytes = peer.to_v6().to_bytes();
  if (peer.to_v6().is_loopback()) return true;
  if (bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return (bytes[0] & 0xfe) == 0xfc;                                  // fc00::/7
}

}  // namespace

bool is_allowed_host(std::string_view text, bool lan_enabled) {
  std::string_view host = text;
  // A "]" is looked for first because an IPv6 literal holds colons itself: "[::1]:8443" is cut to
  // "[::1]" and then stripped to "::1". Without brackets "::1" is cut to ":" and refused.
  if (const auto bracket = text.rfind(']'); bracket != std::string_view::npos) {
    host = text.substr(0, bracket + 1);
  } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
  }
  if (host.starts_with('[')) {
    if (host.size() == 1) return false;
    if (host.ends_with(']')) host = host.substr(1, host.size() - 2);
  }
  for (std::string_view local : {"localhost", "127.0.0.1", "::1"}) {
    if (util::ascii_iequals(host, local)) return true;
  }
  if (!lan_enabled) return false;
  // inet_pton's strict dotted quad: four decimal parts, no leading zeros, no trailing dot.
  boost::system::error_code ec;
  const auto address = ip::make_address_v4(std::string(host), ec);
  return !ec && is_private_lan_v4(address);
}

std::optional<GatewayError> hardening_middleware(const GatewayState& state, const GatewayRequest& request) {
  const auto& head = request.head;
  if (head.find(http::field::origin) != head.end()) return GatewayError::forbidden();
  if (state.lan_enabled && request.peer && !is_allowed_peer(request.peer->address())) {
    return GatewayError::forbidden();
  }
  // Two Host fields name two hosts; which one a proxy or a peer acted on is unknowable.
  if (head.count(http::field::host) > 1) return GatewayError::bad_request("more than one Host header");
  std::string_view host;
  if (const auto field = head.find(http::field::host); field != head.end()) {
    host = to_std(field->value());
    if (!util::is_visible_ascii(host)) return GatewayError::forbidden();
  } else if (request.target_authority && !request.target_authority->empty()) {
    host = *request.target_authority;
  } else {
    if (state.lan_enabled) return GatewayError::forbidden();
    return std::nullopt;
  }
  if (!is_allowed_host(host, state.lan_enabled)) return GatewayError::forbidden();
  return std::nullopt;
}

}  // namespace corvane::gateway
