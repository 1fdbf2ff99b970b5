/*
 * Judges addresses against two tables of forbidden ranges and URLs against those tables plus the
 * allowlist. `forbidden_range` is the core, with three answers: none for an allowed address, true
 * for a forbidden one that an entry may open, false for one that no entry can open. The public
 * functions are readings of that answer, combined with the host and port parsed from the URL. The
 * two URL checks differ in their input: one has only the URL's text, the other also the resolved
 * address.
 */
#include "gateway/webhooks/guard.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include <fmt/format.h>

#include "gateway/integrations/egress_consent.h"
#include "util/url.h"

namespace corvane::gateway::webhooks::delivery {

namespace {

// `network` has the first octet in its top byte, the same order as Asio's `to_uint()`; `prefix`
// counts leading bits.
struct Range4 {
  std::uint32_t network;
  int prefix;
  bool allowlistable;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// Forbidden IPv4 ranges; `allowlistable` marks those a local target may live in.
constexpr std::array<Range4, 12> FORBIDDEN_V4{{
    {v4(0, 0, 0, 0), 8, false},          // this network
    {v4(10, 0, 0, 0), 8, true},          // private
    {v4(100, 64, 0, 0), 10, false},      // shared address space
    {v4(127, 0, 0, 0), 8, true},         // loopback
    {v4(169, 254, 0, 0), 16, false},     // link-local, the cloud metadata address among them
    {v4(172, 16, 0, 0), 12, true},       // private
    {v4(192, 168, 0, 0), 16, true},      // private
    {v4(224, 0, 0, 0), 4, false},        // multicast
    {v4(240, 0, 0, 0), 4, true},         // reserved
    {v4(255, 255, 255, 255), 32, true},  // limited broadcast
    {v4(198, 18, 0, 0), 15, true},       // benchmarking
    {v4(192, 0, 0, 0), 24, true},        // IETF protocol assignments
}};

struct Range6 {
  std::array<unsigned char, 16> network;
  int prefix;
  bool allowlistable;
};

// `forbidden_range` picks entries 0 and 1 by index, so :: and ::1 must stay first. Bytes left out
// of an initialiser are zero.
constexpr std::array<Range6, 6> FORBIDDEN_V6{{
    {{0}, 128, false},                                                 // ::
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, true},    // ::1
    {{0xfc}, 7, true},                                                 // unique local
    {{0xfe, 0xc0}, 10, true},                                          // site-local (deprecated)
    {{0xfe, 0x80}, 10, false},                                         // link-local
    {{0xff}, 8, false},                                                // multicast
}};

bool in_v4(std::uint32_t address, const Range4& range) {
  const std::uint32_t mask = range.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - range.prefix);
  return (address & mask) == (range.network & mask);
}

bool in_v6(const std::array<unsigned char, 16>& bytes, const Range6& range) {
  // Compares bit by bit, so a prefix need not end on a byte. For fe80::/10 the last two bits
  // tested are 0x80 and 0x40 of the second byte: febf:: matches, fec0:: differs at 0x40.
  for (int bit = 0; bit < range.prefix; ++bit) {
    const int byte = bit / 8;
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (bit % 8));
    if ((bytes[byte] & mask) != (range.network[byte] & mask)) return false;
  }
  return true;
}

std::uint32_t v4_at(const std::array<unsigned char, 16>& b, int at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

bool all_zero(const std::array<unsigned char, 16>& b, int from, int to) {
  return std::all_of(b.begin() + from, b.begin() + to, [](unsigned char x) { return x == 0; });
}

// The IPv4 address an IPv6 address stands for: ::a.b.c.d, ::ffff:a.b.c.d, 64:ff9b::a.b.c.d, 2002:AABB:CCDD::/48.
std::optional<std::uint32_t> embedded_v4(const std::array<unsigned char, 16>& b) {
  if (all_zero(b, 0, 10) && b[10] == 0xff && b[11] == 0xff) return v4_at(b, 12);
  // This test also takes in :: and ::1, so the caller must deal with those two first.
  if (all_zero(b, 0, 12)) return v4_at(b, 12);
  // The eight bytes not written are zero, so the comparison covers the whole 96-bit prefix.
  static constexpr std::array<unsigned char, 12> NAT64{0x00, 0x64, 0xff, 0x9b};
  if (std::equal(NAT64.begin(), NAT64.end(), b.begin())) return v4_at(b, 12);
  // Here the IPv4 address follows the first two bytes: 2002:0a00:0001:: gives 10.0.0.1.
  if (b[0] == 0x20 && b[1] == 0x02) return v4_at(b, 2);
  return std::nullopt;
}

// The matching forbidden range's allowlistable flag, or none for an allowed address.
std::optional<bool> forbidden_range(const IpAddress& address) {
  auto judge_v4 = [](std::uint32_t a) -> std::optional<bool> {
    for (const auto& range : FORBIDDEN_V4) {
      if (in_v4(a, range)) return range.allowlistable;
    }
    return std::nullopt;
  };
  if (address.is_v4()) return judge_v4(address.to_v4().to_uint());
  const auto bytes = address.to_v6().to_bytes();
  std::array<unsigned char, 16> b{};
  std::copy(bytes.begin(), bytes.end(), b.begin());
  // :: and ::1 are IPv6's own before the IPv4-compatible form reads them as 0.0.0.0 and 0.0.0.1.
  if (in_v6(b, FORBIDDEN_V6[0])) return FORBIDDEN_V6[0].allowlistable;
  if (in_v6(b, FORBIDDEN_V6[1])) return FORBIDDEN_V6[1].allowlistable;
  // The inner address's verdict is final, also when it is "allowed"; none of these carrier forms
  // overlaps the ranges tested below.
  if (auto inner = embedded_v4(b)) return judge_v4(*inner);
  for (const auto& range : FORBIDDEN_V6) {
    if (in_v6(b, range)) return range.allowlistable;
  }
  return std::nullopt;
}

std::string lower_trimmed(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n\f\v");
  std::string out(text.substr(begin, end - begin + 1));
  // The cast to unsigned char matters: `std::tolower` is undefined for negative values other than
  // EOF.
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The address written literally as the URL's host, none for a domain name.
std::optional<IpAddress> literal_host(const std::string& host) {
  boost::system::error_code error;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = boost::asio::ip::make_address_v6(host.substr(1, host.size() - 2), error);
    if (!error) return IpAddress(v6);
    return std::nullopt;
  }
  // A parse error here only means that the host is a name, not that the URL is bad.
  auto v4addr = boost::asio::ip::make_address_v4(host, error);
  if (!error) return IpAddress(v4addr);
  return std::nullopt;
}

}  // namespace

bool is_forbidden_ip(const IpAddress& address) { return forbidden_range(address).has_value(); }

// False both for an allowed address and for one that can never be opened; only together with
// `is_forbidden_ip` does it tell them apart.
bool is_allowlistable_ip(const IpAddress& address) { return forbidden_range(address).value_or(false); }

bool allowlist_permits(std::string_view host, std::uint16_t port, const IpAddress& address,
                       const AllowlistEntries& allowlist) {
  // Tested first, so an entry naming the exact host and port still cannot open a link-local
  // address. Allowed addresses get false too, so callers ask `is_forbidden_ip` as well.
  if (!is_allowlistable_ip(address)) return false;
  const std::string key = fmt::format("{}:{}", lower_trimmed(host), port);
  // Whole-text equality: an entry without a port matches nothing, while " LocalHost:8080" matches
  // the key "localhost:8080".
  return std::any_of(allowlist.begin(), allowlist.end(),
                     [&](const std::string& entry) { return lower_trimmed(entry) == key; });
}

bool is_blocked_pinned_target(std::string_view url, const IpAddress& address, const AllowlistEntries& allowlist) {
  auto parsed = util::parse_url(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return true;
  if (!is_forbidden_ip(address)) return false;
  const auto port = egress_consent::port_or_default(parsed->scheme, parsed->port);
  return !allowlist_permits(*parsed->host, port, address, allowlist);
}

bool is_obviously_unsafe_host(std::string_view url, const AllowlistEntries& allowlist) {
  auto parsed = util::parse_url(url);
  // The reverse of `is_blocked_pinned_target`: an unparsable URL gives false, so false means only
  // that no forbidden literal was found, not that the URL may be posted to.
  if (!parsed || !parsed->host || parsed->host->empty()) return false;
  auto literal = literal_host(*parsed->host);
  if (!literal) return false;
  const auto port = egress_consent::port_or_default(parsed->scheme, parsed->port);
  return is_forbidden_ip(*literal) && !allowlist_permits(*parsed->host, port, *literal, allowlist);
}

}  // namespace corvane::gateway::webhooks::delivery
