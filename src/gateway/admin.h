// Support of the Settings commands that make and change credentials: the mapping of a store error to an
// `IntegrationsError`, the strict reading of scope names and key lifetimes, and the consumer record of a key that
// was just made. Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "database/sqlite.h"
#include "gateway/integrations_error.h"
#include "gateway/snapshot.h"
#include "gateway/token_store.h"

namespace corvane::gateway::admin {

inline constexpr std::int64_t MAX_KEY_DAYS = 3650;

// The store's own refusal (its invalid-argument form) → consumer_not_found with the message unchanged; any other
// database error → db with its description.
IntegrationsError store_error(const database::DbError& error);

// Every name exactly "read", "record", "write" or "delete" (order and repeats kept); the first that is not →
// invalid_input "`{name}` is not a permission this app can grant".
std::expected<std::vector<std::string>, IntegrationsError> validated_scopes(const std::vector<std::string>& names);

// None → no expiry; 1 to 3650 days → that many days; else invalid_input "{days} is not a usable lifetime: choose
// 1 to 3650 days, or no expiry at all".
std::expected<std::optional<token_store::Lifetime>, IntegrationsError> ttl_of(std::optional<std::int64_t> days);

// The record of a new key: switched off, not active, its token's times, scopes deduplicated in first-seen order
// (unknown names dropped), no subscriptions, destinations or evidence, no client configuration.
snapshot::Consumer minted_consumer(const std::string& consumer_id, const std::string& name,
                                   const std::vector<std::string>& scope_names, bool network,
                                   const token_store::MintedToken& minted);

}  // namespace corvane::gateway::admin
