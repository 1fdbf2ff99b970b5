// The webhook subscriptions and the delivery log in the application's database (tables `webhook_subscriptions`
// and `webhook_deliveries` of the gateway schema), and the records in which the gateway API shows them.
//
// Every operation runs single statements on the shared pool, without a transaction, and returns a database
// error to its caller, except: the prune inside `insert_pending_delivery` (logged as a warning, the insert still
// answers its id) and the consent lookups of `list_by_event` and `approval_for` (a failure reads as pending).
// `create_impl` keeps the per-token cap inside its insert statement, so concurrent creates cannot exceed it; a
// reached cap is an outcome of its own (`CapReached`), distinct from an error. All times are RFC 3339 UTC texts
// (+00:00) from one formatter, compared as texts.
// Concurrency: no state, no locks; call from a blocking worker.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "database/pool.h"
#include "gateway/integrations/egress_consent.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::gateway::webhooks::store {

inline constexpr std::int64_t DELIVERY_LOG_MAX_ROWS = 10'000;
inline constexpr std::int64_t DELIVERY_LOG_MAX_AGE_SECONDS = 604'800;  // 7 days

// A subscription as delivery needs it. Carries the signing secret: never serialised.
struct WebhookRow {
  std::string id;
  std::string owner_token_id;
  std::string url;
  std::vector<std::string> events;
  std::string delivery_mode;
  std::string hmac_secret;
};

struct WebhookSummary {
  std::string id;
  std::string url;
  std::vector<std::string> events;
  std::string delivery_mode;
  std::string created_at;
  util::OrderedJson to_json() const;
};

struct DeliveryDto {
  std::string id;
  std::string event;
  std::string status;
  std::int64_t attempts = 0;
  std::optional<std::string> last_attempt_at;
  std::optional<std::int64_t> response_status;
  std::string created_at;
  util::OrderedJson to_json() const;
};

// The only record that shows a secret: the create route's answer.
struct CreatedWebhook {
  std::string id;
  std::string url;
  std::vector<std::string> events;
  std::string delivery_mode;
  std::string created_at;
  std::string hmac_secret;
  std::string approval_state;
  util::OrderedJson to_json() const;
};

struct CapReached {};
using CreateOutcome = std::variant<CreatedWebhook, CapReached>;

// 32 bytes of the secure random generator as unpadded base64url (43 characters); an error when the generator
// fails (no weaker source is used in its place).
// `fill` stands in for the generator in tests; it answers false when it could not fill the bytes.
using RandomFill = std::function<bool(unsigned char* bytes, std::size_t size)>;
util::Result<std::string> generate_hmac_secret(const RandomFill& fill = {});

// Split at every "," exactly: nothing trimmed, empty pieces kept.
std::vector<std::string> split_events(std::string_view stored);

// One row of (id, url, events, delivery_mode, created_at).
database::DbResult<WebhookSummary> row_to_summary(const database::Statement& row);

database::DbResult<std::int64_t> count_by_owner(const database::Pool& pool, std::string_view owner_token_id);

// A failed random generator is an error too (database::DbError with its text); nothing is stored then.
database::DbResult<CreateOutcome> create_impl(const database::Pool& pool, std::string_view owner_token_id,
                                              std::string_view url, const std::vector<std::string>& events,
                                              std::string_view delivery_mode, std::int64_t cap,
                                              const RandomFill& fill = {});

// Newest first.
database::DbResult<std::vector<WebhookSummary>> list_by_owner(const database::Pool& pool,
                                                              std::string_view owner_token_id);

// Every subscription of every token, newest first.
database::DbResult<std::vector<WebhookSummary>> list_all(const database::Pool& pool);

// Whether a row was deleted; the subscription's delivery rows and its destination's consent stay.
database::DbResult<bool> delete_by_id(const database::Pool& pool, std::string_view id);

// The subscriptions an event may be delivered to now: the owner token live (not revoked, unexpired, an
// unreadable expiry counting as expired), its client on and not revoked, the status NULL or "active", the
// destination allowed for the client, and the event name in the list byte for byte.
database::DbResult<std::vector<WebhookRow>> list_by_event(const database::Pool& pool, std::string_view event);

// One subscription by id.
database::DbResult<std::optional<WebhookRow>> get(const database::Pool& pool, std::string_view id);

struct Approval {
  std::optional<std::string> status;
  egress_consent::ConsentState state = egress_consent::ConsentState::Pending;
};
// None for no such subscription.
database::DbResult<std::optional<Approval>> approval_for(const database::Pool& pool, std::string_view id);

// Newest first.
database::DbResult<std::vector<DeliveryDto>> list_deliveries(const database::Pool& pool, std::string_view webhook_id,
                                                             std::int64_t limit);

// One delivery row by its id; none when it is gone (pruned) or was never written.
database::DbResult<std::optional<DeliveryDto>> get_delivery(const database::Pool& pool, std::string_view delivery_id);

// A "pending" row with 0 attempts, then the prune; answers the row id.
database::DbResult<std::string> insert_pending_delivery(const database::Pool& pool, std::string_view webhook_id,
                                                        std::string_view event);

// Rows older than 7 days, then the oldest beyond the newest 10,000; answers how many went.
database::DbResult<std::int64_t> prune_deliveries(const database::Pool& pool);

// An id that no longer exists changes nothing.
database::DbStatus finalize_delivery(const database::Pool& pool, std::string_view delivery_id, std::string_view status,
                                     std::int64_t attempts, std::optional<std::int64_t> response_status);

// Counts an attempt before its request goes out (the row stays "pending"), so a delivery cut off by a quit is
// remembered as tried.
database::DbStatus note_attempt(const database::Pool& pool, std::string_view delivery_id, std::int64_t attempts);

// Rows still "pending" that an earlier process left (it quit mid-delivery) become "failed", their attempts kept;
// rows this process inserted and has not finalised yet are left alone. Answers how many changed.
database::DbResult<std::int64_t> fail_stale_pending(const database::Pool& pool);

database::DbStatus delete_by_client_name(const database::Pool& pool, std::string_view client_name);
database::DbStatus delete_by_client_name_except(const database::Pool& pool, std::string_view client_name,
                                                std::string_view keep_token_id);

}  // namespace corvane::gateway::webhooks::store
