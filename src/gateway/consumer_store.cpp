/*
 * Flips a consumer's on/off flag, and retires a consumer together with what hangs on its tokens.
 * set_enabled consults is_tombstoned before switching on, and revoke writes the revoked_at mark
 * which that check reads. Both take their answer from the number of consumer rows changed, and the
 * same number decides whether the callback runs.
 */
#include "gateway/consumer_store.h"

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
  // A query error and a missing row both end as false here; only a row that was found passes on
  // the lambda's answer.
  return revoked && revoked->value_or(false);
}

database::DbResult<bool> set_enabled(const database::Pool& pool, std::string_view consumer_id, bool enabled,
                                     const OnChange& on_change) {
  if (enabled && is_tombstoned(pool, consumer_id)) {
    return db_fail(DbError::invalid_argument(
        fmt::format("consumer '{}' is revoked (tombstoned); cannot enable it", consumer_id)));
  }
  const std::int64_t flag = enabled ? 1 : 0;
  // The last condition keeps a repeated switch from counting as a change: enabling a consumer
  // already at 1 touches no row, so the answer is false and the callback stays silent. An unknown
  // id ends the same way.
  auto changed = pool.execute("UPDATE gateway_consumers SET enabled = ? WHERE id = ? AND enabled != ?",
                              {Value(flag), Value(std::string(consumer_id)), Value(flag)});
  if (!changed) return db_fail(changed.error());
  if (*changed > 0 && on_change) on_change();
  return *changed > 0;
}

database::DbResult<bool> revoke(const database::Pool& pool, std::string_view consumer_id, const OnChange& on_change) {
  const std::string now = util::rfc3339(util::now_utc());
  const std::string id(consumer_id);
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  bool changed = false;
  {
    auto tx = database::Transaction::begin(**c);
    if (!tx) return db_fail(tx.error());
    auto consumer = (*c)->execute("UPDATE gateway_consumers SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL",
                                  {Value(now), Value(id)});
    if (!consumer) return db_fail(consumer.error());
    changed = *consumer > 0;
    if (auto r = (*c)->execute("UPDATE gateway_tokens SET is_revoked = 1, revoked_at = ? WHERE consumer_id = ?",
                               {Value(now), Value(id)});
        !r) {
      return db_fail(r.error());
    }
    // Tokens are marked rather than deleted, so the subquery still finds their ids at this point.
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
  // Called after the commit, so a callback that reads the database finds the revoked state.
  if (changed && on_change) on_change();
  return changed;
}

}  // namespace corvane::gateway::consumer_store
