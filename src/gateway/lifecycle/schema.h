// The gateway's tables in the application's SQLite database, brought to their current shape at every launch (by
// the application set-up) and at every gateway start, before anything uses them:
//   feature_schema_versions (shared with the database layer), gateway_tokens, gateway_audit_log,
//   webhook_subscriptions, webhook_deliveries (+ idx_webhook_deliveries_created_at), pairing_requests
//   (+ the unique partial idx_pairing_requests_token_id), gateway_consumers, gateway_egress_consent,
//   gateway_door_events; version rows "gateway" = 7 (rewritten at every successful run) and
//   "gateway_release1_compat" = 1 (inserted once).
//
// Every step is idempotent: tables and indexes are created when missing, columns that an older table lacks are
// appended (old rows read NULL), and duplicate live AI-assistant consumers of one name are merged onto one
// survivor (the others revoked with their tokens, subscriptions and consents). There is no surrounding
// transaction: the first failing statement ends the run with its error, the steps done stay done, and the next
// run continues from there. A failure inside one merge group is logged and skipped; it never fails the run.
//
// Concurrency: runs are serialised by a process-wide lock, so the set-up and a gateway start that overlap do not
// both find a column missing and collide on its ALTER. Blocking: call from a blocking worker or the set-up thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "database/sqlite.h"

namespace corvane::gateway {

inline constexpr std::int64_t GATEWAY_SCHEMA_VERSION = 7;

// Answers whether the merge changed consumer rows (enabled a survivor or revoked a duplicate), or the first
// database error.
database::DbResult<bool> ensure_gateway_schema(const database::Pool& pool);

// One live assistant consumer as the merge reads it.
struct AssistantConsumer {
  std::string id;
  std::string created_at;
  bool enabled = false;
};

// The survivor of a group (at least one row): the greatest key (id equals `preferred_id`, enabled, created_at,
// id; texts compared by bytes), a later row winning a complete tie.
std::size_t survivor_index(std::string_view preferred_id, const std::vector<AssistantConsumer>& rows);

}  // namespace corvane::gateway
