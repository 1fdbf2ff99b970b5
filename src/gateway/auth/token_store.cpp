/*
 * Issues bearer tokens, checks presented ones and changes what stored ones may do. A raw token
 * leaves mint once, and from then on it is found again by hashing what a caller presents, since
 * the table holds just the hash. validate reads the row, tests revocation before expiry, and
 * queues the last-use write so that the request does not wait for it. Revocation is a flag on the
 * row, so the statements that look for live tokens filter on it themselves.
 */
#include "gateway/auth/token_store.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <random>

#include "gateway/server/request_writes.h"
#include "gateway/auth/scope.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/log.h"
#include "util/uuid.h"

namespace corvane::gateway::token_store {
namespace {

constexpr std::string_view kLogTarget = "app_lib::gateway::token_store";

using database::db_fail;
using database::Value;

struct TokenRow {
  std::string id;
  std::string scopes;
  std::int64_t is_revoked = 0;
  std::optional<std::string> expires_at;
};

}  // namespace

util::TimePoint now_of(const Clock& clock) { return clock ? clock() : util::now_utc(); }

std::string generate_raw_token() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes reports success with exactly 1; any other result sends the whole array to the
  // fallback, so no partly filled or zeroed bytes become a token.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The operating system's source, as the identifiers fall back to it.
    std::random_device source;
    // One draw per byte, of which the cast keeps the low 8 bits.
    for (auto& byte : bytes) byte = static_cast<unsigned char>(source());
  }
  // 32 bytes are 256 bits at 6 bits a character: 42 full characters and one for the last 4 bits,
  // hence 43. The view carries an explicit length because the bytes may contain zeros.
  return util::base64url_unpadded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string hash_token(std::string_view raw) { return util::sha256_hex(raw); }

std::optional<ValidToken> validate(const database::Pool& pool, std::string_view raw, const Clock& clock) {
  const std::string hash = hash_token(raw);
  // The lambda folds a failed acquire and a failed query into one result, so a single check below
  // handles both. Its scope also ends the use of the connection before the expiry test and the
  // enqueue.
  auto row = [&]() -> database::DbResult<std::optional<TokenRow>> {
    auto c = pool.acquire();
    if (!c) return db_fail(c.error());
    return (*c)->query_optional<TokenRow>(
        "SELECT id, scopes, is_revoked, expires_at FROM gateway_tokens WHERE token_hash = ?",
        std::vector<Value>{Value(hash)}, [](const database::Statement& s) -> database::DbResult<TokenRow> {
          TokenRow r;
          auto id = s.get_text(0);
          if (!id) return db_fail(id.error());
          auto scopes = s.get_text(1);
          if (!scopes) return db_fail(scopes.error());
          auto revoked = s.get_int64(2);
          if (!revoked) return db_fail(revoked.error());
          auto expires = s.get_opt_text(3);
          if (!expires) return db_fail(expires.error());
          return TokenRow{std::move(*id), std::move(*scopes), *revoked, std::move(*expires)};
        });
  }();
  // The outer result tells whether the query worked, the inner optional whether a row matched. A
  // database failure refuses the token, as an unknown one would be.
  if (!row) {
    CZ_WARN("gateway token_store::validate query failed: {}", row.error().text());
    return std::nullopt;
  }
  // Unknown and revoked tokens get the same silent answer, so the caller cannot tell them apart.
  if (!*row || (*row)->is_revoked != 0) return std::nullopt;
  // Read once, so that the expiry test and the recorded last use refer to the same instant.
  const util::TimePoint now = now_of(clock);
  if ((*row)->expires_at) {
    auto expiry = util::parse_rfc3339(*(*row)->expires_at);
    if (!expiry) {
      CZ_WARN("gateway token_store::validate unparseable expires_at, rejecting token: {}", expiry.error());
      return std::nullopt;
    }
    // The expiry instant itself is already too late: with an expiry of 12:00:00, 11:59:59 passes
    // and 12:00:00 is refused.
    if (now >= *expiry) return std::nullopt;
  }
  // Queued, not awaited: one batch carries the last uses of every request meanwhile, with one flush.
  auto bump = [at = util::rfc3339(now), id = (*row)->id](database::Connection& connection) -> database::DbStatus {
    auto bumped = connection.execute("UPDATE gateway_tokens SET last_used_at = ? WHERE id = ?", {Value(at), Value(id)});
    if (!bumped) CZ_WARN("gateway token_store::validate failed to bump last_used_at: {}", bumped.error().text());
    // Success is returned even after a failed update: a lost last-use time ends as the warning and
    // is not reported as an error of the write.
    return {};
  };
  // The row id is part of the text given with the write, so different tokens have different texts.
  // That text and the captured id are copies, which must be taken before the next line moves the
  // id out of the row.
  request_writes::enqueue(pool, "last_used_at " + (*row)->id, std::move(bump));
  return ValidToken{std::move((*row)->id), split_scopes((*row)->scopes)};
}

// The same boundary as in validate, for a caller that already holds the stored text; an unparsable
// one counts as expired without a warning.
bool is_expired(const std::optional<std::string>& expires_at, util::TimePoint now) {
  if (!expires_at) return false;
  auto expiry = util::parse_rfc3339(*expires_at);
  return !expiry || now >= *expiry;
}

database::DbResult<MintedToken> mint(database::Connection& transaction, std::string_view client_name,
                                     const std::vector<std::string>& scope_names, std::optional<Lifetime> lifetime,
                                     std::string_view consumer_id, std::string_view reach, const Clock& clock) {
  MintedToken minted;
  minted.id = util::random_uuid_v4();
  minted.raw = generate_raw_token();
  const util::TimePoint now = now_of(clock);
  minted.created_at = util::rfc3339(now);
  // Counted from the same instant as created_at, so a lifetime of 3600 seconds lies exactly one
  // hour after it. Without a lifetime the column stays NULL and the token does not expire.
  if (lifetime) minted.expires_at = util::rfc3339(now + *lifetime);
  // The hash is stored in place of the raw token, which survives only in the returned value. The
  // row lasts only if the caller commits the transaction.
  auto inserted = transaction.execute(
      "INSERT INTO gateway_tokens (id, token_hash, client_name, scopes, created_at, last_used_at, is_revoked, "
      "expires_at, consumer_id, reach) VALUES (?, ?, ?, ?, ?, NULL, 0, ?, ?, ?)",
      {Value(minted.id), Value(hash_token(minted.raw)), Value(std::string(client_name)),
       Value(join_scopes(scope_names)), Value(minted.created_at),
       minted.expires_at ? Value(*minted.expires_at) : Value(database::Null{}), Value(std::string(consumer_id)),
       Value(std::string(reach))});
  if (!inserted) return db_fail(inserted.error());
  return minted;
}

database::DbResult<std::int64_t> revoke_by_client_name_except(const database::Pool& pool,
                                                              std::string_view client_name, std::string_view keep_id) {
  // The condition does not look at is_revoked, so rows revoked earlier match again. An empty
  // keep_id spares no token unless a row has that very id.
  return pool.execute("UPDATE gateway_tokens SET is_revoked = 1 WHERE client_name = ? AND id != ?",
                      {Value(std::string(client_name)), Value(std::string(keep_id))});
}

database::DbStatus update_grants(const database::Pool& pool, std::string_view consumer_id,
                                 const std::optional<std::vector<std::string>>& scope_names, ExpiryChange expiry,
                                 const std::optional<std::string>& reach, const Clock& clock) {
  const util::TimePoint now = now_of(clock);
  const Value id{std::string(consumer_id)};
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  // One transaction: a reach change that fails after the scopes changed must not leave a network credential
  // holding a scope only this computer may use.
  auto tx = database::Transaction::begin(**c);
  if (!tx) return db_fail(tx.error());
  if (scope_names) {
    auto r = (*c)->execute("UPDATE gateway_tokens SET scopes = ? WHERE consumer_id = ? AND is_revoked = 0",
                           {Value(join_scopes(*scope_names)), id});
    // Returning before the commit leaves the transaction to be rolled back as tx goes out of
    // scope; the same holds for the error returns below.
    if (!r) return db_fail(r.error());
  }
  // KeepExpiry skips the statement entirely, while NoExpiry writes NULL. The two must stay
  // distinct, or an unrelated change of scopes would remove the expiry.
  if (!std::holds_alternative<KeepExpiry>(expiry)) {
    const Value value = std::holds_alternative<Lifetime>(expiry)
                            ? Value(util::rfc3339(now + std::get<Lifetime>(expiry)))
                            : Value(database::Null{});
    auto r = (*c)->execute("UPDATE gateway_tokens SET expires_at = ? WHERE consumer_id = ? AND is_revoked = 0",
                           {value, id});
    if (!r) return db_fail(r.error());
  }
  if (reach) {
    auto r = (*c)->execute("UPDATE gateway_tokens SET reach = ? WHERE consumer_id = ? AND is_revoked = 0",
                           {Value(*reach), id});
    if (!r) return db_fail(r.error());
  }
  if (auto r = tx->commit(); !r) return db_fail(r.error());
  return {};
}

std::vector<std::string> scopes_of(const database::Pool& pool, std::string_view consumer_id) {
  auto c = pool.acquire();
  if (!c) return {};
  auto text = (*c)->query_optional<std::optional<std::string>>(
      "SELECT scopes FROM gateway_tokens WHERE consumer_id = ? AND is_revoked = 0 ORDER BY created_at DESC LIMIT 1",
      std::vector<Value>{Value(std::string(consumer_id))},
      [](const database::Statement& s) { return s.get_opt_text(0); });
  // Three cases end in an empty list: a failed query, no live row, and a NULL column. An empty but
  // present text goes on to the split and gives one empty name.
  if (!text || !*text || !**text) return {};
  return split_scopes(***text);
}

std::optional<std::string> client_name(const database::Pool& pool, std::string_view token_id) {
  // The inner optional is a NULL column, the next one a missing row, and the outer result a failed
  // query; only the last is logged.
  auto name = [&]() -> database::DbResult<std::optional<std::optional<std::string>>> {
    auto c = pool.acquire();
    if (!c) return db_fail(c.error());
    return (*c)->query_optional<std::optional<std::string>>(
        "SELECT client_name FROM gateway_tokens WHERE id = ?", std::vector<Value>{Value(std::string(token_id))},
        [](const database::Statement& s) { return s.get_opt_text(0); });
  }();
  if (!name) {
    CZ_WARN("gateway token_store::client_name query failed for token_id {}: {}", token_id, name.error().text());
    return std::nullopt;
  }
  if (!*name) return std::nullopt;
  return **name;
}

}  // namespace corvane::gateway::token_store
