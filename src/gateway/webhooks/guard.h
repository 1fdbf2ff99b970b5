// Where a webhook may post: the forbidden address ranges (this network, private, shared, loopback, link-local,
// multicast, reserved, broadcast, benchmarking, IETF protocol assignments; IPv6 unspecified, loopback,
// unique-local, site-local, link-local, multicast) and the few of them that the user's local allowlist can open.
// IPv6 forms that carry an IPv4 address (::a.b.c.d, ::ffff:a.b.c.d, NAT64 64:ff9b::/96 and 6to4 2002::/16) are
// judged by that IPv4 address, since that is where a packet to them ends up.
//
// An allowlist entry is "host:port", compared trimmed and lower-cased with the URL's host (as the URL parser
// renders it: IPv6 bracketed) and its port (the scheme's default when none is written); the key comes from the
// URL, never from the resolved address, so "localhost:8080" opens localhost but "127.0.0.1:8080" does not.
// Pure functions of their arguments: they never fail and may run on any thread.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::gateway::webhooks::delivery {

using IpAddress = boost::asio::ip::address;
using AllowlistEntries = std::vector<std::string>;

bool is_forbidden_ip(const IpAddress& address);
bool is_allowlistable_ip(const IpAddress& address);
bool allowlist_permits(std::string_view host, std::uint16_t port, const IpAddress& address,
                       const AllowlistEntries& allowlist);
// True for a text that is not a URL or has no host, and for a forbidden address the allowlist does not open.
bool is_blocked_pinned_target(std::string_view url, const IpAddress& address, const AllowlistEntries& allowlist);
// True only when the URL's host is an address literal that is forbidden and not opened; names pass (they are
// judged once resolved).
bool is_obviously_unsafe_host(std::string_view url, const AllowlistEntries& allowlist);

}  // namespace corvane::gateway::webhooks::delivery
