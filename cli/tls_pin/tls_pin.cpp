/*
 * Replaces certificate chain checking in a libcurl transfer by one digest comparison. pin_transfer
 * registers configure_context, which libcurl calls with the new SSL_CTX; that installs
 * verify_leaf, and OpenSSL calls it during the handshake to ask the verifier. The verifier travels
 * this path as a raw pointer, so it must neither move nor die before the transfer ends.
 */
#include "tls_pin/tls_pin.h"

#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

namespace corvane::cli::tls_pin {
namespace {

// Replaces OpenSSL's whole chain verification: the leaf's digest is the decision.
int verify_leaf(X509_STORE_CTX* store, void* user) {
  auto& verifier = *static_cast<FingerprintVerifier*>(user);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  unsigned char* der = nullptr;
  // A missing leaf or a failed encoding gives a length below 1, which refuses the connection
  // without asking the verifier.
  const int length = leaf ? i2d_X509(leaf, &der) : -1;
  const bool accepted = length > 0 && verifier.decide(der, static_cast<std::size_t>(length));
  OPENSSL_free(der);
  if (!accepted) X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return accepted ? 1 : 0;
}

CURLcode configure_context(CURL*, void* ssl_ctx, void* user) {
  auto* context = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_cert_verify_callback(context, verify_leaf, user);
  return CURLE_OK;
}

}  // namespace

std::string fingerprint_of_der(const unsigned char* der, std::size_t length) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, length, digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char byte : digest) {
    // High half first: byte 0xA7 becomes "a7".
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0F];
  }
  return out;
}

FingerprintVerifier::FingerprintVerifier(const std::string& expected_fingerprint) : expected_(expected_fingerprint) {
  // Only the case is evened out; colons would stay and make every comparison fail.
  std::transform(expected_.begin(), expected_.end(), expected_.begin(),
                 [](unsigned char c) { return std::tolower(c); });
}

bool FingerprintVerifier::decide(const unsigned char* der, std::size_t length) {
  const std::string actual = fingerprint_of_der(der, length);
  if (actual == expected_) {
    // Clears an earlier refusal, so mismatch() speaks of the last decision only.
    mismatch_.reset();
    return true;
  }
  mismatch_ = "pinned cert fingerprint mismatch: expected " + expected_ + ", got " + actual;
  return false;
}

void pin_transfer(CURL* curl, FingerprintVerifier& verifier) {
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Peer verification stays on: only then does OpenSSL act on the callback's refusal. The name is not checked:
  // the pinned certificate is the identity, whatever address it is reached under.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  // A resumed session presents no certificate, so verify_leaf would not be called for it.
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, configure_context);
  curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &verifier);
}

}  // namespace corvane::cli::tls_pin
