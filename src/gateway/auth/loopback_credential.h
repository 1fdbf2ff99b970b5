// The loopback credential as the gateway start-up prepares it before any listener binds: the token in
// `gateway-token` (loopback.h) is reused while it validates; otherwise a new token of the built-in consumer
// "first-party" (client "loopback", scope `read`, reach computer, no expiry) is minted, every other "loopback"
// token revoked and the file rewritten; the caller then reports "automation_consumer_granted" {loopback, 1} from
// a runtime thread (analytics are sent only from there). A revoked built-in consumer gets no new token: start-up
// goes on without one.
//
// Errors are texts: "Failed to create loopback token: {}", "Failed to revoke prior loopback tokens: {}" and those
// of loopback::write_token_file; rows written before a failing step (a minted token) stay.
// Concurrency: synchronous database and file work (a blocking worker); one caller at a time (the start-up).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "gateway/auth/token_store.h"
#include "util/result.h"

namespace corvane::gateway {

inline constexpr std::string_view FIRST_PARTY_CONSUMER = "first-party";
inline constexpr std::string_view LOOPBACK_CLIENT_NAME = "loopback";

struct LoopbackCredential {
  std::optional<std::string> token;  // the raw token now in the file; none when the built-in consumer is revoked
  bool minted = false;               // a new token was minted and written
};

util::Result<LoopbackCredential> prepare_loopback_credential(const database::Pool& pool,
                                                             const std::filesystem::path& token_path,
                                                             const token_store::Clock& clock = {});

}  // namespace corvane::gateway
