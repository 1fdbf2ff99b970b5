#include "util/base64.h"
#include "util/hash.h"

#include <gtest/gtest.h>

namespace corvane::util {
namespace {

TEST(Hashes, KnownVectors) {
  EXPECT_EQ(fnv1a_32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a_32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a_32("foobar"), 0xbf9cf968u);
  // SipHash-1-3 with a zero key; references from CPython's string hash with PYTHONHASHSEED=0. The lengths cover a
  // partial block, one full block plus tail and an exact block (the key form with its trailing 0xFF byte).
  EXPECT_EQ(siphash13(0, 0, "abc"), 0xc03bc3a0042630f2ULL);
  EXPECT_EQ(siphash13(0, 0, "hello world!"), 0x0ba7c0aefd09fad0ULL);
  EXPECT_EQ(siphash13(0, 0, "sk-test\xff"), 0xd18e9adf24902f06ULL);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha384("abc")).substr(0, 16), "cb00753f45a35e8b");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_encode(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex_encode(std::string_view("\x00\xff", 2)), "00ff");
}

TEST(Hashes, StreamedSha256EqualsTheOneShotDigest) {
  std::string bytes(200'000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) % 251);
  Sha256Stream stream;
  EXPECT_EQ(hex_encode(stream.finish()), sha256_hex(""));
  // Pieces of uneven sizes, one of them empty.
  for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 + 7) {
    stream.update(std::string_view(bytes).substr(at, step));
    stream.update({});
  }
  EXPECT_EQ(stream.finish(), sha256(bytes));
  // A finished stream starts again.
  stream.update("abc");
  EXPECT_EQ(hex_encode(stream.finish()), sha256_hex("abc"));
}

TEST(Base64, StandardAndUrlSafeForms) {
  // Bytes 0xfb 0xff 0xfe hit both alphabet differences ("+/" against "-_").
  const std::string bytes("\xfb\xff\xfe", 3);
  EXPECT_EQ(base64_encode(bytes), "+//+");
  EXPECT_EQ(base64url_unpadded(bytes), "-__-");
  EXPECT_EQ(base64_encode("ab"), "YWI=");
  EXPECT_EQ(base64url_unpadded("ab"), "YWI");
  EXPECT_EQ(base64url_unpadded(std::string(32, '\0')).size(), 43u);
  EXPECT_EQ(base64_decode("YWI="), "ab");
  EXPECT_EQ(base64_decode("YWI"), std::nullopt);
  EXPECT_EQ(base64_decode(""), std::nullopt);
}

}  // namespace
}  // namespace corvane::util
