// Hashes and digests used across the system: FNV-1a 32 (device tokens), SipHash-1-3 (stable cache keys),
// SHA-256/384 and HMAC-SHA256 (checksums, webhook signatures), a streaming SHA-256 for inputs read in pieces, and
// lower-case hex encoding.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's digest context, kept out of this header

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

// SHA-256 of input that arrives in pieces (a whole file read block by block, so memory stays constant): the
// digest of finish() equals sha256() of all pieces given to update(), in order. finish() ends the stream; a later
// update() or finish() starts a new one. One thread at a time; not copyable.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  ::evp_md_ctx_st* ctx_;
  bool started_ = false;
};

// Lower-case hex, two digits per byte.
std::string hex_encode(std::string_view bytes);
template <std::size_t N>
std::string hex_encode(const std::array<unsigned char, N>& digest) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), N));
}

// Convenience: lower-case hex of the SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace corvane::util
