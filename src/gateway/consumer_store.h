// The consumers of the gateway: who holds its tokens (rows of `gateway_consumers`). This unit switches a consumer
// on or off and revokes one for good; a revoked ("tombstoned") consumer can never be switched on again.
//
// Errors are the SQL layer's; a refusal made by the store itself (enabling a tombstoned consumer) is its
// invalid-argument form carrying the message. Reads never fail towards the caller: a failed query counts as
// "not tombstoned". Every statement is parameterised and runs synchronously on the pool (call from a blocking
// worker, never from a runtime thread); a revoke holds one pooled connection for its whole transaction.
#pragma once

#include <functional>
#include <string_view>

#include "database/pool.h"
#include "database/sqlite.h"

namespace corvane::gateway::consumer_store {

// Run once the consumer row changed (after the commit, for revoke).
using OnChange = std::function<void()>;

// True only when the row exists and its `revoked_at` is set.
bool is_tombstoned(const database::Pool& pool, std::string_view consumer_id);

// Sets `enabled` (1 or 0) where it differs; answers whether the row changed. Enabling a tombstoned consumer is
// refused with "consumer '{id}' is revoked (tombstoned); cannot enable it"; switching off never checks.
database::DbResult<bool> set_enabled(const database::Pool& pool, std::string_view consumer_id, bool enabled,
                                     const OnChange& on_change = {});

// In one transaction: the consumer's `revoked_at` set where still NULL, every token of the consumer marked
// revoked with the same time, the webhook subscriptions those tokens own and the consumer's egress consents
// deleted. The token, webhook and consent statements run also for a consumer already revoked (or missing).
// Answers whether the consumer row changed; a failing statement rolls everything back.
database::DbResult<bool> revoke(const database::Pool& pool, std::string_view consumer_id,
                                const OnChange& on_change = {});

}  // namespace corvane::gateway::consumer_store
