// Hashes and digests used across the system: FNV-1a 32 (device tokens), SipHash-1-3 (stable cache keys),
// SHA-256/384 and HMAC-SHA256 (checksums, webhook signatures), and lower-case hex encoding.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::util {

// FNV-1a 32-bit: offset basis 0x811c9dc5, prime 0x01000193, over the bytes as given.
std::uint32_t fnv1a_32(std::string_view bytes);

// SipHash-1-3 (one compression round, three finalisation rounds) with the 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

using Sha256Digest = std::array<unsigned char, 32>;
using Sha384Digest = std::array<unsigned char, 48>;

Sha256Digest sha256(std::string_view bytes);
Sha384Digest sha384(std::string_view bytes);
Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Lower-case hex, two digits per byte.
std::string hex_encode(std::string_view bytes);
template <std::size_t N>
std::string hex_encode(const std::array<unsigned char, N>& digest) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), N));
}

// Convenience: lower-case hex of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace corvane::util
