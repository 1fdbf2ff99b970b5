// Trust exactly one certificate: a local-network gateway serves HTTPS with a self-signed certificate, and the
// fingerprint recorded at pairing (SHA-256 over the certificate's DER bytes, 64 lower-case hexadecimal digits)
// replaces the chain, name and validity checks for its URL. Nothing but that digest of the leaf is examined; the
// handshake signature is still verified by TLS against the presented certificate's key, so the peer must hold the
// private key. TLS 1.2 is the lowest version offered.
//
// One verifier serves one request (it keeps that request's mismatch text); it must outlive the transfer.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <optional>
#include <string>

namespace corvane::cli::tls_pin {

// 64 lower-case hexadecimal digits of SHA-256 over `der`.
std::string fingerprint_of_der(const unsigned char* der, std::size_t length);

class FingerprintVerifier {
 public:
  explicit FingerprintVerifier(const std::string& expected_fingerprint);  // lower-cased here

  // Accepts the leaf certificate (DER) when its fingerprint equals the expected one byte for byte; otherwise
  // keeps "pinned cert fingerprint mismatch: expected {}, got {}" and refuses.
  bool decide(const unsigned char* der, std::size_t length);

  const std::string& expected() const { return expected_; }
  // The refusal of the last decision, if it refused.
  const std::optional<std::string>& mismatch() const { return mismatch_; }

 private:
  std::string expected_;
  std::optional<std::string> mismatch_;
};

// Configures `curl` (an https transfer) so that its TLS connection is decided by `verifier` alone.
void pin_transfer(CURL* curl, FingerprintVerifier& verifier);

}  // namespace corvane::cli::tls_pin
