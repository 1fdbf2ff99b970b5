// The consumers of the gateway: who holds its tokens (rows of `gateway_consumers`). This unit provisions a consumer
// together with a new token, reads a consumer's state, switches a consumer on or off, revokes one for good and
// deletes revoked keys and devices. A new consumer is stored switched off; a revoked ("tombstoned") consumer
// never gets a new credential and can never be switched on again.
//
// Errors are the SQL layer's; a refusal made by the store itself (a tombstoned consumer) is its invalid-argument
// form carrying the message. Reads never fail towards the caller: a failed query counts as "not tombstoned", "no
// kind" or "blocked". Every statement is parameterised and runs synchronously on the pool (call from a blocking
// worker, never from a runtime thread); a revoke holds one pooled connection for its whole transaction.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/pool.h"
#include "database/sqlite.h"
#include "gateway/auth/scope.h"
#include "gateway/auth/token_store.h"

namespace corvane::gateway::consumer_store {

// Run once the consumer row changed (after the commit, for revoke).
using OnChange = std::function<void()>;

// True only when the row exists and its `revoked_at` is set.
bool is_tombstoned(const database::Pool& pool, std::string_view consumer_id);

// Whether a token's consumer lets it work now: NoConsumer when the token has no consumer row, Blocked when the
// token row is missing, the consumer is off or revoked, or the query failed.
enum class Allow { Allowed, Blocked, NoConsumer };
Allow allow_for_token(const database::Pool& pool, std::string_view token_id);

// The consumer's kind; none for no row, a failed query or an unknown text.
std::optional<ConsumerKind> kind_of(const database::Pool& pool, std::string_view consumer_id);

// Inside the caller's transaction: inserts the consumer switched off, or replaces only `kind` and `name` of an
// existing row (its creation time, switch, revocation and meeting scope stay).
database::DbStatus upsert(database::Connection& transaction, std::string_view consumer_id, ConsumerKind kind,
                          std::string_view name, const token_store::Clock& clock = {});

// In one transaction: `upsert`, then a token minted for the consumer (client name = `name`, reach "network" when
// `network`, else "computer"). A tombstoned consumer is refused before anything is written with "consumer '{id}'
// is revoked (tombstoned); refusing to mint a credential for it"; any failing step rolls everything back.
database::DbResult<token_store::MintedToken> provision_credential_minted(
    std::optional<token_store::Lifetime> lifetime, const database::Pool& pool, std::string_view consumer_id,
    std::string_view name, const std::vector<std::string>& scope_names, ConsumerKind kind, bool network,
    const token_store::Clock& clock = {});
// The same, answering only (token id, raw token).
database::DbResult<std::pair<std::string, std::string>> provision_credential(
    std::optional<token_store::Lifetime> lifetime, const database::Pool& pool, std::string_view consumer_id,
    std::string_view name, const std::vector<std::string>& scope_names, ConsumerKind kind, bool network,
    const token_store::Clock& clock = {});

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

// Removes a revoked consumer of kind key or device with its tokens, their webhook subscriptions and its
// consents, in one transaction; answers whether the consumer row was removed (live consumers, the first-party
// consumer and assistants stay).
database::DbResult<bool> delete_consumer(const database::Pool& pool, std::string_view consumer_id);

}  // namespace corvane::gateway::consumer_store
