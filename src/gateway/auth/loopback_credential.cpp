/*
 * Finds or creates the token that local clients read from a file. The existing file is tried
 * first; otherwise a token is committed to the database, its predecessors are revoked, and the
 * file is written last. If that write fails, the old file holds a revoked token, which no longer
 * validates, so the next start mints again.
 */
#include "gateway/auth/loopback_credential.h"

#include "gateway/auth/consumer_store.h"
#include "gateway/server/loopback.h"
#include "util/bounded_read.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "corvane::gateway::lifecycle";

// The file's token when it is still accepted.
std::optional<std::string> reusable_token(const database::Pool& pool, const std::filesystem::path& token_path,
                                          const token_store::Clock& clock) {
  auto read = util::read_bounded_regular_file(token_path);
  // A read error and absent content are treated alike: both lead to a new token, not to a failed
  // start.
  if (!read || !*read) return std::nullopt;
  const std::string_view token = util::utf8_trim(**read);
  if (token.empty() || !token_store::validate(pool, token, clock)) return std::nullopt;
  return std::string(token);
}

}  // namespace

util::Result<LoopbackCredential> prepare_loopback_credential(const database::Pool& pool,
                                                             const std::filesystem::path& token_path,
                                                             const token_store::Clock& clock) {
  if (auto token = reusable_token(pool, token_path, clock)) return LoopbackCredential{std::move(token), false};
  // Checked here because provisioning refuses a tombstoned consumer with an error, which would
  // turn a deliberate revocation into a failed start-up.
  if (consumer_store::is_tombstoned(pool, FIRST_PARTY_CONSUMER)) {
    CZ_INFO("gateway: the built-in local credential ('{}') was revoked; starting without it", FIRST_PARTY_CONSUMER);
    return LoopbackCredential{};
  }
  auto minted = consumer_store::provision_credential(std::nullopt, pool, FIRST_PARTY_CONSUMER, LOOPBACK_CLIENT_NAME,
                                                     {"read"}, ConsumerKind::FirstParty, false, clock);
  if (!minted) return util::fail("Failed to create loopback token: " + minted.error().text());
  auto& [token_id, raw] = *minted;
  // The new token bears the same client name, so it must be exempted by id.
  if (auto revoked = token_store::revoke_by_client_name_except(pool, LOOPBACK_CLIENT_NAME, token_id); !revoked) {
    return util::fail("Failed to revoke prior loopback tokens: " + revoked.error().text());
  }
  if (auto written = loopback::write_token_file(token_path, raw); !written) return util::fail(written.error());
  return LoopbackCredential{std::move(raw), true};
}

}  // namespace corvane::gateway
