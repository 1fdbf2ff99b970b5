// The LAN certificate: made once with the names and algorithms `openssl` reports, reused without a write, made
// anew when one file of the pair is gone; the PEM reading rules and its errors.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "gateway/tests/listener_test_support.h"
#include "gateway/server/tls.h"
#include "gateway/server/tls_config.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway {
namespace {

using testing::run_program;
using util::testing::read_file;
using util::testing::write_file;

class CertTest : public ::testing::Test {
 protected:
  std::filesystem::path cert() const { return tmp_.path() / "gateway-cert.pem"; }
  std::filesystem::path key() const { return tmp_.path() / "gateway-key.pem"; }

  static ino_t inode(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  util::testing::TempDir tmp_{"cz-gateway-cert"};
};

TEST_F(CertTest, AMadeCertificateIsSelfSignedP256ForLocalhostAndBothLoopbackAddresses) {
  auto made = ensure_cert(cert(), key());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(read_file(cert()), made->cert_pem);
  EXPECT_EQ(read_file(key()), made->key_pem);
  EXPECT_EQ(util::testing::mode_of(key()), 0600u);
  EXPECT_TRUE(made->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << "PKCS #8 expected";

  auto text = run_program({"openssl", "x509", "-in", cert().string(), "-noout", "-text"});
  ASSERT_EQ(text.status.code(), 0) << text.stderr_data;
  for (const char* wanted : {"prime256v1", "Signature Algorithm: ecdsa-with-SHA256",
                             "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1",
                             "Subject: CN = Corvane Zyle gateway", "Issuer: CN = Corvane Zyle gateway"}) {
    EXPECT_NE(text.stdout_data.find(wanted), std::string::npos) << wanted << "\n" << text.stdout_data;
  }
  auto verify = run_program({"openssl", "verify", "-CAfile", cert().string(), cert().string()});
  EXPECT_EQ(verify.status.code(), 0) << verify.stdout_data << verify.stderr_data;

  const auto der = tmp_.path() / "cert.der";
  auto converted = run_program({"openssl", "x509", "-in", cert().string(), "-outform", "der", "-out", der.string()});
  ASSERT_EQ(converted.status.code(), 0) << converted.stderr_data;
  auto sum = run_program({"sha256sum", der.string()});
  EXPECT_EQ(sum.stdout_data.substr(0, 64), made->fingerprint);
  EXPECT_EQ(made->fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The pair serves as the listener's TLS configuration.
  EXPECT_TRUE(build_tls_config(made->cert_pem, made->key_pem));
}

TEST_F(CertTest, APresentPairIsReusedWithoutAWriteAndALoneCertificateGetsANewPair) {
  auto first = ensure_cert(cert(), key());
  ASSERT_TRUE(first) << first.error();
  const auto cert_inode = inode(cert());
  const auto key_inode = inode(key());

  auto again = ensure_cert(cert(), key());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->fingerprint, first->fingerprint);
  EXPECT_EQ(again->key_pem, first->key_pem);
  EXPECT_EQ(inode(cert()), cert_inode) << "reuse must not rewrite the certificate";
  EXPECT_EQ(inode(key()), key_inode) << "reuse must not rewrite the key";

  std::filesystem::remove(key());
  auto renewed = ensure_cert(cert(), key());
  ASSERT_TRUE(renewed) << renewed.error();
  EXPECT_NE(renewed->fingerprint, first->fingerprint);
  EXPECT_EQ(read_file(cert()), renewed->cert_pem);
  EXPECT_TRUE(build_tls_config(renewed->cert_pem, read_file(key()))) << "the new key belongs to the new certificate";
}

TEST_F(CertTest, ADamagedCertificateFailsAndIsLeftAsItWas) {
  write_file(cert(), "not a certificate");
  write_file(key(), "not a key");
  auto r = ensure_cert(cert(), key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no PEM body found");
  EXPECT_EQ(read_file(cert()), "not a certificate");

  std::filesystem::remove(cert());
  std::filesystem::create_directory(cert());  // present, but not readable as a file
  r = ensure_cert(cert(), key());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to read gateway-cert.pem: ")) << r.error();
}

TEST_F(CertTest, AFailedCertificateWriteLeavesTheKeyUnwritten) {
  auto r = ensure_cert(tmp_.path() / "missing" / "gateway-cert.pem", key());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to write gateway-cert.pem: ")) << r.error();
  EXPECT_FALSE(std::filesystem::exists(key()));
}

TEST(PemToDer, ReadsTheFirstBlockByItsLineRules) {
  struct Case {
    const char* name;
    std::string pem;
    std::string expected;  // DER, or the error text when it starts with "!"
  };
  const std::vector<Case> cases = {
      {"plain", "-----BEGIN X-----\nTWFu\n-----END X-----\n", "Man"},
      {"body over lines", "-----BEGIN X-----\nTW\nFu\n-----END X-----", "Man"},
      {"crlf and indent", "-----BEGIN X-----\r\n   TW\t\r\n  Fu \r\n-----END X-----\r\n", "Man"},
      {"no END line", "-----BEGIN X-----\nTWFu", "Man"},
      {"two blocks: the first", "-----BEGIN X-----\nTWFu\n-----END X-----\n-----BEGIN Y-----\nYWJj\n-----END Y-----\n",
       "Man"},
      {"text before BEGIN ignored", "junk\n-----BEGIN X-----\nTWFu\n-----END X-----\n", "Man"},
      {"a second BEGIN skipped", "-----BEGIN X-----\nTW\n-----BEGIN Y-----\nFu\n", "Man"},
      {"padding", "-----BEGIN X-----\nTWE=\n-----END X-----\n", "Ma"},
      {"no BEGIN", "TWFu\n", "!no PEM body found"},
      {"END before BEGIN", "-----END X-----\n-----BEGIN X-----\nTWFu\n", "!no PEM body found"},
      {"empty body", "-----BEGIN X-----\n-----END X-----\n", "!no PEM body found"},
      {"empty text", "", "!no PEM body found"},
  };
  for (const auto& c : cases) {
    auto r = pem_to_der(c.pem);
    if (c.expected.starts_with("!")) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.expected.substr(1)) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.expected) << c.name;
    }
  }
}

TEST(PemToDer, ABodyThatIsNotPaddedStandardBase64IsRefusedWithTheDecodersWords) {
  for (const char* body : {"TW*u", "TWF", "TWE", "TW-u"}) {
    auto r = pem_to_der(std::string("-----BEGIN X-----\n") + body + "\n-----END X-----\n");
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().starts_with("failed to base64-decode PEM body: ")) << r.error();
    EXPECT_GT(r.error().size(), std::string_view("failed to base64-decode PEM body: ").size()) << body;
  }
}

TEST(Fingerprint, IsTheLowerCaseHexSha256OfTheBytes) {
  EXPECT_EQ(fingerprint_from_der("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace corvane::gateway
