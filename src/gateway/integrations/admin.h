// The Settings > Integrations commands on consumers, the pairing window and the audit list, with their support:
// the mapping of a store error to an `IntegrationsError`, the strict reading of scope names and key lifetimes, the
// grant rules of a key change, and the consumer record of a key that was just made.
//
// Commands (each a task; database work on the blocking pool; no in-process lock; every refusal an
// `IntegrationsError`, "db" "the app database is not available yet" before the database state is registered):
//   - `set_consumer_enabled`: switches a consumer on or off (a tombstone only off); one change, one
//     "integrations-consumers-changed" and one analytics event, however often it is repeated;
//   - `revoke_consumer`: tombstones a consumer for good (first revocation time kept), revoking every token and
//     dropping its webhook subscriptions and destination approvals (their delivery records stay);
//   - `delete_consumer`: removes a revoked key or device with everything it owned; anything else is refused
//     "there is no consumer '{id}' any more";
//   - `update_key_grants`: changes scopes, reach and expiry of the consumer's live tokens in place, all three in
//     one transaction, after `plan_grants` accepted the change;
//   - `open_pairing_window` / `close_pairing_window`: the deadline of the one `pairing_window` row (open needs the
//     API live), with "integrations-pairing-window" on each change and once more when an opened window runs out;
//   - `list_audit_recent`: the audit log newest first, at most 500 rows a page, paged by the oldest row's id.
// The consumer commands answer the consumer as the snapshot reads it (`ConsumerRead`).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "database/sqlite.h"
#include "gateway/analytics.h"
#include "gateway/lifecycle/config.h"
#include "gateway/integrations/integrations_error.h"
#include "gateway/auth/scope.h"
#include "gateway/integrations/snapshot.h"
#include "gateway/auth/token_store.h"
#include "shell/runtime.h"
#include "shell/shell.h"

namespace corvane::gateway {
inline constexpr std::string_view CONSUMERS_CHANGED_EVENT = "integrations-consumers-changed";
}  // namespace corvane::gateway

namespace corvane::gateway::admin {

inline constexpr std::int64_t MAX_KEY_DAYS = 3650;
inline constexpr std::int64_t MAX_PAIRING_MINUTES = 60;
inline constexpr std::int64_t AUDIT_PAGE_LIMIT = 500;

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

// The analytics label of a consumer kind: "loopback", "cli", "mcp", "paired".
analytics::ConsumerLabel label_of(ConsumerKind kind);

// ---- Grant rules ----------------------------------------------------------------------------------------------

// A requested key change; every member absent leaves that part as it is.
struct GrantChange {
  std::optional<std::vector<std::string>> scopes;
  std::optional<Reach> reach;
  std::optional<std::int64_t> expires_in_days;
  bool widen_consent = false;
};

// What `update_grants` writes, and the scope count the analytics event reports.
struct GrantPlan {
  std::optional<std::vector<std::string>> scopes;
  std::optional<token_store::Lifetime> lifetime;  // none: expiry kept
  std::optional<Reach> reach;
  std::size_t scope_count = 0;  // of the effective list
};

// The checks in order: scope names; network reach (never for the built-in credential, never with "delete" in the
// effective list); widening (a requested scope the current list lacks, or computer → network) only with
// `widen_consent`; the lifetime. Removing scopes, narrowing the reach and any expiry change never widen.
std::expected<GrantPlan, IntegrationsError> plan_grants(std::optional<ConsumerKind> kind, Reach current_reach,
                                                        const std::vector<std::string>& current_scopes,
                                                        const GrantChange& change);

// ---- Commands -------------------------------------------------------------------------------------------------

// The consumer as the Integrations snapshot shows it; none when there is no such consumer.
using ConsumerRead = std::function<std::expected<std::optional<snapshot::Consumer>, IntegrationsError>(
    const database::Pool& pool, std::string_view consumer_id)>;
// After the pairing window closed: the door recompute (with its events) and the fresh snapshot's doors record.
using DoorsAfterChange =
    std::function<shell::Task<std::expected<util::OrderedJson, IntegrationsError>>(shell::Shell&, GatewayConfig)>;
// Schedules the event that tells the page an opened window ran out.
using RefreshScheduler = std::function<void(shell::Shell&, std::chrono::nanoseconds)>;

shell::Task<std::expected<snapshot::Consumer, IntegrationsError>> set_consumer_enabled(shell::Shell& shell,
                                                                                     std::string consumer_id,
                                                                                     bool enabled, ConsumerRead read);
shell::Task<std::expected<snapshot::Consumer, IntegrationsError>> revoke_consumer(shell::Shell& shell,
                                                                                std::string consumer_id,
                                                                                ConsumerRead read);
shell::Task<std::expected<void, IntegrationsError>> delete_consumer(shell::Shell& shell, std::string consumer_id);
shell::Task<std::expected<snapshot::Consumer, IntegrationsError>> update_key_grants(shell::Shell& shell,
                                                                                  std::string consumer_id,
                                                                                  GrantChange change,
                                                                                  ConsumerRead read);

// The deadline is `integrations_now()` plus the minutes. Minutes 1 to 60, else invalid_input "a pairing window lasts between 1 and 60 minutes"; the API live, else
// api_off "Automation API is off. Turn it on before opening a pairing window."
// Answers the window with its deadline, "code" and "host" null.
shell::Task<std::expected<snapshot::PairingWindow, IntegrationsError>> open_pairing_window(shell::Shell& shell,
                                                                               std::int64_t minutes,
                                                                               RefreshScheduler schedule);
// Works with the API on or off; a database error is "the integrations database could not be reached: {error}".
shell::Task<std::expected<util::OrderedJson, IntegrationsError>> close_pairing_window(shell::Shell& shell,
                                                                                    DoorsAfterChange doors);

// The page size: 500 without a limit, else the limit within 0..500.
std::int64_t audit_page_size(std::optional<std::int64_t> limit);
// Newest first, each row as the audit log holds it.
shell::Task<std::expected<std::vector<snapshot::AuditRow>, IntegrationsError>> list_audit_recent(
    shell::Shell& shell, std::optional<std::int64_t> limit, std::optional<std::string> before_id);

}  // namespace corvane::gateway::admin
