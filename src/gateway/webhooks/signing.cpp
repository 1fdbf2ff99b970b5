/*
 * Builds the text to sign and hashes it with the secret: timestamp "17" and body "{}" give the
 * message "17.{}".
 */
#include "gateway/webhooks/signing.h"

#include "util/hash.h"

namespace corvane::gateway::webhooks::signing {

std::string sign(std::string_view secret, std::string_view timestamp, std::string_view body) {
  std::string message;
  message.reserve(timestamp.size() + 1 + body.size());
  message.append(timestamp).append(".").append(body);
  return util::hex_encode(util::hmac_sha256(secret, message));
}

}  // namespace corvane::gateway::webhooks::signing
