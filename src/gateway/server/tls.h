// The local-network listener's self-signed certificate: made once (an ECDSA P-256 key, signed with ECDSA over
// SHA-256 by itself, names "localhost", 127.0.0.1 and ::1) and then reused from "gateway-cert.pem" and
// "gateway-key.pem" (PKCS #8, owner-only) in the application-data folder for as long as both files exist. Nothing
// renews it; paired devices pin its fingerprint, the SHA-256 of its DER bytes as 64 lower-case hex digits.
//
// Errors are texts: "Failed to get app data directory: {}", "failed to read gateway-cert.pem: {}",
// "failed to read gateway-key.pem: {}", "no PEM body found", "failed to base64-decode PEM body: {}",
// "failed to generate self-signed cert: {}", "failed to write gateway-cert.pem: {}",
// "failed to finalize gateway-key.pem write: {}". A failure never repairs or deletes a file.
// Concurrency: blocking file work on the calling thread (run it on the blocking pool); no lock, no state.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvane::gateway {

inline constexpr std::string_view CERT_FILE_NAME = "gateway-cert.pem";
inline constexpr std::string_view KEY_FILE_NAME = "gateway-key.pem";

struct TlsMaterial {
  std::string cert_pem;
  std::string key_pem;
  std::string fingerprint;
};

// Both files in the application-data folder (config/app_paths.h).
util::Result<TlsMaterial> ensure_cert();
// Reuses the pair when both paths exist, else makes and writes a new one (certificate first, then the key).
// The key text is not examined on reuse: a key that does not fit shows when the TLS configuration is built.
util::Result<TlsMaterial> ensure_cert(const std::filesystem::path& cert_path, const std::filesystem::path& key_path);

// The DER bytes of the first PEM block: lines (LF or CRLF) trimmed, the body from the first "-----BEGIN" line to
// the first "-----END" line or the end of the text, decoded as padded standard Base64.
util::Result<std::string> pem_to_der(std::string_view pem);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string fingerprint_from_der(std::string_view der);

// The key text through the owner-only atomic write.
util::Status write_key_file(const std::filesystem::path& key_path, std::string_view key_pem);

}  // namespace corvane::gateway
