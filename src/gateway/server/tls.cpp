/*
 * Supplies the certificate, key and fingerprint for the TLS listener, from disk when both files
 * are there and freshly made otherwise. `ensure_cert` is the way in: on reuse it reads both texts
 * and decodes the certificate's PEM body; on creation it generates a pair in memory, writes both
 * files and returns the texts it wrote. The fingerprint is taken over the DER bytes in both paths,
 * so a restart gives the same value as the first run. OpenSSL objects are held by owning pointers,
 * and errors travel up as texts.
 */
#include "gateway/server/tls.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "config/app_paths.h"
#include "gateway/fs.h"
#include "util/base64.h"
#include "util/bounded_read.h"
#include "util/durable_write.h"
#include "util/hash.h"
#include "util/utf8.h"

namespace corvane::gateway {
namespace {

// Our choices where the certificate's contents are free: the subject, a random serial, a validity that outlives
// any installation (pinning ignores validity).
constexpr std::string_view SUBJECT_COMMON_NAME = "Corvane Zyle gateway";
// 36525 days are 3,155,760,000 seconds, more than a 32-bit `long` holds, so the count is passed to
// OpenSSL in days.
constexpr long VALIDITY_DAYS = 36525;  // 100 years
const std::array<std::string_view, 3> SUBJECT_ALT_NAMES = {"localhost", "127.0.0.1", "::1"};

// The free function is a template argument, so the owning pointers below store no extra pointer,
// and they release their object on each early return.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Bignum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// The first queued OpenSSL error (the queue is emptied), or `fallback`.
std::string openssl_error(std::string_view fallback) {
  // The queue belongs to the thread and outlives the call: an entry left in it could be reported
  // as the cause of some later failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

util::Result<std::string> bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  if (size < 0 || data == nullptr) return util::fail(openssl_error("empty PEM output"));
  return std::string(data, static_cast<std::size_t>(size));
}

// Each name that parses as an IP address becomes an IP-address entry, any other a DNS-name entry.
util::Status add_subject_alt_names(X509* cert) {
  // Ownership moves step by step: the value to its entry through `set0`, the entry to `names`
  // through the push. A failure in between frees by hand what has not been handed on.
  Names names(sk_GENERAL_NAME_new_null());
  if (!names) return util::fail(openssl_error("out of memory"));
  for (std::string_view name : SUBJECT_ALT_NAMES) {
    const std::string text(name);
    GENERAL_NAME* entry = GENERAL_NAME_new();
    if (entry == nullptr) return util::fail(openssl_error("out of memory"));
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(text.c_str())) {
      GENERAL_NAME_set0_value(entry, GEN_IPADD, ip);
    } else {
      ERR_clear_error();  // not an address: a DNS name
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (dns == nullptr || ASN1_STRING_set(dns, text.data(), static_cast<int>(text.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(entry);
        return util::fail(openssl_error("out of memory"));
      }
      GENERAL_NAME_set0_value(entry, GEN_DNS, dns);
    }
    if (sk_GENERAL_NAME_push(names.get(), entry) <= 0) {
      GENERAL_NAME_free(entry);
      return util::fail(openssl_error("out of memory"));
    }
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return util::fail(openssl_error("could not add the subject alternative names"));
  }
  return {};
}

util::Status set_random_serial(X509* cert) {
  Bignum serial(BN_new());
  // With 159 bits the top bit of a 20-octet number stays clear, so the positive serial fits in 20
  // octets, the X.509 profile's limit. A 160th bit could need a leading zero octet and make it 21.
  if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    return util::fail(openssl_error("could not make a serial number"));
  }
  return {};
}

struct Generated {
  std::string cert_pem;
  std::string key_pem;
  std::string der;
};

util::Result<Generated> generate_self_signed() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return util::fail(openssl_error("key generation failed"));
  Cert cert(X509_new());
  if (!cert) return util::fail(openssl_error("out of memory"));
  // Extensions such as the alternative names exist just in version 3 certificates.
  X509_set_version(cert.get(), X509_VERSION_3);
  if (auto serial = set_random_serial(cert.get()); !serial) return util::fail(serial.error());
  // This pointer belongs to the certificate, so adding an entry edits the certificate in place and
  // nothing is freed here. The issuer is set as a copy of the subject, so the name must be
  // complete before that.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(SUBJECT_COMMON_NAME.data()),
                                 static_cast<int>(SUBJECT_COMMON_NAME.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1) {
    return util::fail(openssl_error("could not set the subject"));
  }
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), VALIDITY_DAYS, 0, nullptr) == nullptr) {
    return util::fail(openssl_error("could not set the validity"));
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return util::fail(openssl_error("could not set the public key"));
  if (auto names = add_subject_alt_names(cert.get()); !names) return util::fail(names.error());
  // Signing comes last because the signature covers the serial, names, validity, key and
  // extensions; a later change to them would make it invalid.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return util::fail(openssl_error("signing failed"));

  Generated out;
  Bio cert_bio(BIO_new(BIO_s_mem()));
  Bio key_bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the key text is unencrypted PEM; its secrecy rests
  // on the owner-only file that `write_key_file` makes.
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return util::fail(openssl_error("could not write PEM"));
  }
  auto cert_pem = bio_text(cert_bio.get());
  if (!cert_pem) return util::fail(cert_pem.error());
  auto key_pem = bio_text(key_bio.get());
  if (!key_pem) return util::fail(key_pem.error());
  // The first call, without a buffer, gives the length. The second writes the bytes and moves
  // `cursor` past them, which is why it gets a pointer of its own.
  const int der_size = i2d_X509(cert.get(), nullptr);
  if (der_size <= 0) return util::fail(openssl_error("could not encode the certificate"));
  out.der.resize(static_cast<std::size_t>(der_size));
  auto* cursor = reinterpret_cast<unsigned char*>(out.der.data());
  if (i2d_X509(cert.get(), &cursor) != der_size) return util::fail(openssl_error("could not encode the certificate"));
  out.cert_pem = std::move(*cert_pem);
  out.key_pem = std::move(*key_pem);
  return out;
}

// The whole file as UTF-8 text; the error is the operating system's (or what makes the bytes unusable).
util::Result<std::string> read_utf8(const std::filesystem::path& path) {
  auto read = util::read_bounded_regular_file(path);
  if (!read) return util::fail(read.error());
  // A read that succeeds without content is reported as a missing file; the file can vanish after
  // `ensure_cert` has seen it.
  if (!*read) return util::fail(util::os_error_text(ENOENT));
  if (!util::is_valid_utf8(**read)) return util::fail("stream did not contain valid UTF-8");
  return std::move(**read);
}

bool metadata_readable(const std::filesystem::path& path) {
  struct stat st{};
  // `stat` needs no read permission on the file itself: one that exists but cannot be opened
  // counts as present, and `ensure_cert` then returns a read error instead of replacing the pair.
  return ::stat(path.c_str(), &st) == 0;
}

// Why the body is not padded standard Base64.
std::string base64_fault(std::string_view body) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Runs after decoding has failed, to name the cause. "=" passes just in the last two places with
  // nothing but "=" after it: "QQ=A" gives symbol 61 at offset 2, while "QUJ" has good symbols but
  // a bad length.
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (alphabet.find(c) != std::string_view::npos) continue;
    if (c == '=' && i + 2 >= body.size() && body.substr(i).find_first_not_of('=') == std::string_view::npos) continue;
    return "Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " + std::to_string(i) + ".";
  }
  if (body.size() % 4 != 0) return "Invalid input length.";
  return "Invalid padding.";
}

}  // namespace

util::Result<std::string> pem_to_der(std::string_view pem) {
  std::string body;
  bool begun = false;
  while (!pem.empty()) {
    const auto end = pem.find('\n');
    std::string_view line = pem.substr(0, end);
    pem.remove_prefix(end == std::string_view::npos ? pem.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = util::utf8_trim(line);
    if (line.starts_with("-----BEGIN")) {
      begun = true;
      continue;
    }
    // Later blocks are not read, so in a chain file the fingerprint is that of the first
    // certificate.
    if (line.starts_with("-----END")) break;
    if (begun) body.append(line);
  }
  if (body.empty()) return util::fail("no PEM body found");
  auto der = util::base64_decode(body);
  if (!der) return util::fail("failed to base64-decode PEM body: " + base64_fault(body));
  return std::move(*der);
}

std::string fingerprint_from_der(std::string_view der) { return util::sha256_hex(der); }

util::Status write_key_file(const std::filesystem::path& key_path, std::string_view key_pem) {
  if (auto written = atomic_write_with(key_path, key_pem, owner_only); !written) {
    return util::fail("failed to finalize gateway-key.pem write: " + written.error());
  }
  return {};
}

util::Result<TlsMaterial> ensure_cert(const std::filesystem::path& cert_path, const std::filesystem::path& key_path) {
  // Both must exist. With one missing, a new pair is written over whatever is there and the
  // fingerprint changes.
  if (metadata_readable(cert_path) && metadata_readable(key_path)) {
    auto cert_pem = read_utf8(cert_path);
    if (!cert_pem) return util::fail("failed to read gateway-cert.pem: " + cert_pem.error());
    auto key_pem = read_utf8(key_path);
    if (!key_pem) return util::fail("failed to read gateway-key.pem: " + key_pem.error());
    auto der = pem_to_der(*cert_pem);
    if (!der) return util::fail(der.error());
    return TlsMaterial{std::move(*cert_pem), std::move(*key_pem), fingerprint_from_der(*der)};
  }
  auto made = generate_self_signed();
  if (!made) return util::fail("failed to generate self-signed cert: " + made.error());
  if (auto written = atomic_write(cert_path, made->cert_pem); !written) {
    return util::fail("failed to write gateway-cert.pem: " + written.error());
  }
  if (auto written = write_key_file(key_path, made->key_pem); !written) return util::fail(written.error());
  return TlsMaterial{std::move(made->cert_pem), std::move(made->key_pem), fingerprint_from_der(made->der)};
}

util::Result<TlsMaterial> ensure_cert() {
  auto cert_path = config::get_config_file_path(CERT_FILE_NAME);
  if (!cert_path) return util::fail(cert_path.error());
  auto key_path = config::get_config_file_path(KEY_FILE_NAME);
  if (!key_path) return util::fail(key_path.error());
  return ensure_cert(*cert_path, *key_path);
}

}  // namespace corvane::gateway
