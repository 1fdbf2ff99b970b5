/*
 * Works out FNV-1a and SipHash here in plain integer arithmetic, and hands the SHA-2 and HMAC work
 * to OpenSSL. The one-shot SHA digests share one template, while the streaming class keeps an
 * OpenSSL context between calls and initialises it only when input or a result is first asked for.
 * Hex text is built from raw digest bytes.
 */
#include "util/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace corvane::util {
namespace {

// b must be 1 to 63, since shifting by 64 is undefined.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

// Starts at p[7] so that p[0] ends lowest, whatever the host's byte order.
inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// N must equal the output size of md: OpenSSL writes the whole digest into out.
template <std::size_t N>
std::array<unsigned char, N> evp_digest(const EVP_MD* md, std::string_view bytes) {
  std::array<unsigned char, N> out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr);
  return out;
}

}  // namespace

std::uint32_t fnv1a_32(std::string_view bytes) {
  std::uint32_t h = 0x811c9dc5u;
  // Unsigned, so bytes from 0x80 up are not sign-extended into h.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x01000193u;
  }
  return h;
}

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = load_le64(p + i);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // Length modulo 256 on top, the 0 to 7 left-over bytes below: 10 bytes give 10 << 56 | p[8] |
  // p[9] << 8.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t j = 0; i + j < n; ++j) last |= static_cast<std::uint64_t>(p[i + j]) << (8 * j);
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

Sha256Digest sha256(std::string_view bytes) { return evp_digest<32>(EVP_sha256(), bytes); }
Sha384Digest sha384(std::string_view bytes) { return evp_digest<48>(EVP_sha384(), bytes); }

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), out.data(), &len);
  return out;
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::update(std::string_view bytes) {
  if (!started_) {
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
    started_ = true;
  }
  EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

Sha256Digest Sha256Stream::finish() {
  // Without any update, the result is the digest of empty input.
  if (!started_) EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &len);
  // The next call then initialises the same context again.
  started_ = false;
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Unsigned keeps the table index from going negative; 0xAF gives "af".
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

}  // namespace corvane::util
