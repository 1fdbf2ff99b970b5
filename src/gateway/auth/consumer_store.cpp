/*
 * Keeps the consumer rows and the rows hanging off them (tokens, webhook subscriptions, egress
 * consents) in step. Provisioning, revoking and deleting each run on one connection inside one
 * transaction, and an early return leaves that transaction uncommitted. Revocation is a timestamp
 * that stays on the row as a tombstone, and provisioning and enabling consult it before they
 * write. The read helpers fold database errors into an ordinary answer, so their callers cannot
 * tell a failure from that answer.
 */
#include "gateway/auth/consumer_store.h"

#include <fmt/format.h>

#include <string>

#include "util/time_format.h"

namespace corvane::gateway::consumer_store {

using database::DbError;
using database::db_fail;
using database::Value;

bool is_tombstoned(const database::Pool& pool, std::string_view consumer_id) {
  auto c = pool.acquire();
  if (!c) return false;
  auto revoked = (*c)->query_optional<bool>(
      "SELECT revoked_at FROM gateway_consumers WHERE id = ?", std::vector<Value>{Value(std::string(consumer_id))},
      [](const database::Statement& row) -> database::DbResult<bool> {
        auto null = row.is_null(0);
        if (!null) return db_fail(null.error());
        return !*null;
      });
  // Three cases end in false: the query failed, no row exists (the empty optional), or the row's
  // `revoked_at` is NULL.
  return revoked && revoked->value_or(false);
}

Allow allow_for_token(const database::Pool& pool, std::string_view token_id) {
  auto c = pool.acquire();
  if (!c) return Allow::Blocked;
  // `enabled` stays optional because its absence is the sign that the join found no consumer.
  struct Row {
    std::optional<std::int64_t> enabled;
    bool revoked = false;
  };
  auto row = (*c)->query_optional<Row>(
      "SELECT c.enabled AS enabled, c.revoked_at AS revoked_at FROM gateway_tokens t "
      "LEFT JOIN gateway_consumers c ON c.id = t.consumer_id WHERE t.id = ?",
      std::vector<Value>{Value(std::string(token_id))}, [](const database::Statement& s) -> database::DbResult<Row> {
        auto enabled = s.get_opt_int64(0);
        if (!enabled) return db_fail(enabled.error());
        auto revoked = s.is_null(1);
        if (!revoked) return db_fail(revoked.error());
        return Row{*enabled, !*revoked};
      });
  // No row here means the token itself is missing. A token whose consumer is missing still yields
  // a row, with `enabled` NULL, and is told apart on the next line.
  if (!row || !*row) return Allow::Blocked;
  if (!(*row)->enabled) return Allow::NoConsumer;
  // Both conditions count: a row with `enabled` 1 and a `revoked_at` is still blocked.
  if (*(*row)->enabled != 1 || (*row)->revoked) return Allow::Blocked;
  return Allow::Allowed;
}

std::optional<ConsumerKind> kind_of(const database::Pool& pool, std::string_view consumer_id) {
  auto c = pool.acquire();
  if (!c) return std::nullopt;
  auto kind = (*c)->query_optional<std::string>("SELECT kind FROM gateway_consumers WHERE id = ?",
                                                std::vector<Value>{Value(std::string(consumer_id))},
                                                [](const database::Statement& s) { return s.get_text(0); });
  if (!kind || !*kind) return std::nullopt;
  return parse_consumer_kind(**kind);
}

// The literal 0 is the switch, so a token minted for a new consumer is refused as disabled until
// `set_enabled` turns the consumer on. The conflict branch leaves the switch alone, so
// provisioning again neither enables nor disables an existing consumer.
database::DbStatus upsert(database::Connection& transaction, std::string_view consumer_id, ConsumerKind kind,
                          std::string_view name, const token_store::Clock& clock) {
  auto r = transaction.execute(
      "INSERT INTO gateway_consumers (id, kind, name, created_at, enabled) VALUES (?, ?, ?, ?, 0) "
      "ON CONFLICT(id) DO UPDATE SET kind = excluded.kind, name = excluded.name",
      {Value(std::string(consumer_id)), Value(std::string(consumer_kind_text(kind))), Value(std::string(name)),
       Value(util::rfc3339(token_store::now_of(clock)))});
  if (!r) return db_fail(r.error());
  return {};
}

database::DbResult<token_store::MintedToken> provision_credential_minted(
    std::optional<token_store::Lifetime> lifetime, const database::Pool& pool, std::string_view consumer_id,
    std::string_view name, const std::vector<std::string>& scope_names, ConsumerKind kind, bool network,
    const token_store::Clock& clock) {
  // Runs before the connection below is acquired, since the check takes one of its own from the
  // pool.
  if (is_tombstoned(pool, consumer_id)) {
    return db_fail(DbError::invalid_argument(
        fmt::format("consumer '{}' is revoked (tombstoned); refusing to mint a credential for it", consumer_id)));
  }
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  // `tx` is declared after `c`, so on an early return it is destroyed, and the work undone, before
  // the connection is given up. `upsert` and `mint` must both use this connection to belong to the
  // transaction.
  auto tx = database::Transaction::begin(**c);
  if (!tx) return db_fail(tx.error());
  if (auto r = upsert(**c, consumer_id, kind, name, clock); !r) return db_fail(r.error());
  auto minted = token_store::mint(**c, name, scope_names, lifetime, consumer_id,
                                  reach_text(network ? Reach::Network : Reach::Computer), clock);
  if (!minted) return db_fail(minted.error());
  // The raw token is handed out after a successful commit, so a caller does not receive one whose
  // row was rolled back.
  if (auto r = tx->commit(); !r) return db_fail(r.error());
  return minted;
}

database::DbResult<std::pair<std::string, std::string>> provision_credential(
    std::optional<token_store::Lifetime> lifetime, const database::Pool& pool, std::string_view consumer_id,
    std::string_view name, const std::vector<std::string>& scope_names, ConsumerKind kind, bool network,
    const token_store::Clock& clock) {
  auto minted = provision_credential_minted(lifetime, pool, consumer_id, name, scope_names, kind, network, clock);
  if (!minted) return db_fail(minted.error());
  return std::pair{std::move(minted->id), std::move(minted->raw)};
}

database::DbResult<bool> set_enabled(const database::Pool& pool, std::string_view consumer_id, bool enabled,
                                     const OnChange& on_change) {
  if (enabled && is_tombstoned(pool, consumer_id)) {
    return db_fail(DbError::invalid_argument(
        fmt::format("consumer '{}' is revoked (tombstoned); cannot enable it", consumer_id)));
  }
  const std::int64_t flag = enabled ? 1 : 0;
  // The last condition makes a repeated call a no-op: enabling an off consumer changes 1 row, runs
  // the callback and answers true; enabling it again changes 0 rows and answers false. An unknown
  // id also answers false, not an error.
  auto changed = pool.execute("UPDATE gateway_consumers SET enabled = ? WHERE id = ? AND enabled != ?",
                              {Value(flag), Value(std::string(consumer_id)), Value(flag)});
  if (!changed) return db_fail(changed.error());
  if (*changed > 0 && on_change) on_change();
  return *changed > 0;
}

database::DbResult<bool> revoke(const database::Pool& pool, std::string_view consumer_id, const OnChange& on_change) {
  // Read once, so the consumer and its tokens carry an identical time.
  const std::string now = util::rfc3339(util::now_utc());
  const std::string id(consumer_id);
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  bool changed = false;
  {
    auto tx = database::Transaction::begin(**c);
    if (!tx) return db_fail(tx.error());
    // The NULL condition preserves the first revocation time and lets `changed` tell a first
    // revoke from a repeat.
    auto consumer = (*c)->execute("UPDATE gateway_consumers SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL",
                                  {Value(now), Value(id)});
    if (!consumer) return db_fail(consumer.error());
    changed = *consumer > 0;
    // There is no such condition here: a second revoke stamps the tokens with the later time while
    // the consumer keeps its first.
    if (auto r = (*c)->execute("UPDATE gateway_tokens SET is_revoked = 1, revoked_at = ? WHERE consumer_id = ?",
                               {Value(now), Value(id)});
        !r) {
      return db_fail(r.error());
    }
    // Subscriptions are found through the token rows, which still exist because the step above
    // marks them and does not delete them.
    if (auto r = (*c)->execute("DELETE FROM webhook_subscriptions WHERE owner_token_id IN "
                               "(SELECT id FROM gateway_tokens WHERE consumer_id = ?)",
                               {Value(id)});
        !r) {
      return db_fail(r.error());
    }
    if (auto r = (*c)->execute("DELETE FROM gateway_egress_consent WHERE consumer_id = ?", {Value(id)}); !r) {
      return db_fail(r.error());
    }
    if (auto r = tx->commit(); !r) return db_fail(r.error());
  }
  // The inner block has ended the transaction, but `c` is still held, so a callback that uses the
  // pool needs a second connection.
  if (changed && on_change) on_change();
  return changed;
}

database::DbResult<bool> delete_consumer(const database::Pool& pool, std::string_view consumer_id) {
  const std::string id(consumer_id);
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  auto tx = database::Transaction::begin(**c);
  if (!tx) return db_fail(tx.error());
  // The conditions sit in the DELETE itself, so no state can change between check and removal.
  // Removing the row also removes the tombstone, after which the id could be provisioned anew;
  // leaving out the first-party kind keeps a revoked built-in consumer from being minted again at
  // the next start.
  auto removed = (*c)->execute(
      "DELETE FROM gateway_consumers WHERE id = ? AND revoked_at IS NOT NULL AND kind IN ('key', 'device')",
      {Value(id)});
  if (!removed) return db_fail(removed.error());
  // Without this test a refused delete would still wipe the tokens of a live consumer.
  if (*removed > 0) {
    // Order matters: the subscription statement looks up owners in `gateway_tokens`, so it has to
    // run before those rows go.
    for (const char* sql : {"DELETE FROM webhook_subscriptions WHERE owner_token_id IN "
                            "(SELECT id FROM gateway_tokens WHERE consumer_id = ?)",
                            "DELETE FROM gateway_tokens WHERE consumer_id = ?",
                            "DELETE FROM gateway_egress_consent WHERE consumer_id = ?"}) {
      if (auto r = (*c)->execute(sql, {Value(id)}); !r) return db_fail(r.error());
    }
  }
  if (auto r = tx->commit(); !r) return db_fail(r.error());
  return *removed > 0;
}

}  // namespace corvane::gateway::consumer_store
