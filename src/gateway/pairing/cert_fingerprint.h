// CERT_FINGERPRINT: the process-wide slot holding the fingerprint of the local-network certificate in use
// (lower-case hexadecimal SHA-256 of the certificate's DER form). Empty until the gateway's start-up has prepared
// a certificate; each later preparation replaces it, so a certificate made anew after its files were deleted is
// the one that pairing shows, not the first one of the run.
//
// Concurrency: any thread may read or set it; a reader sees no value or one complete fingerprint.
#pragma once

#include <optional>
#include <string>

namespace corvane::gateway {

// The fingerprint of the certificate in use, or none while no certificate has been prepared in this run.
std::optional<std::string> cert_fingerprint();

// Publishes the fingerprint of the certificate just prepared.
void set_cert_fingerprint(std::string fingerprint);

// Empties the slot (tests only: each test starts from a run without a certificate).
void clear_cert_fingerprint_for_tests();

}  // namespace corvane::gateway
