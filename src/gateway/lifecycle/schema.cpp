/*
 * Creates the gateway's tables and indexes, appends columns that were added later, folds duplicate
 * live assistant consumers together and records the schema version. ensure_gateway_schema drives
 * it under the lock: it passes the script constants to run and follows some of the CREATE
 * statements with ensure_text_columns, because CREATE TABLE IF NOT EXISTS does not alter a table
 * that is already there. The merge reads the live rows in one query, lets survivor_index pick a
 * winner per name and works through consumer_store. The version rows are written last, so a run
 * that stops early leaves them as they were.
 */
#include "gateway/lifecycle/schema.h"

#include <map>
#include <mutex>
#include <tuple>

#include "database/migrations.h"
#include "gateway/auth/consumer_store.h"
#include "util/log.h"
#include "util/time_format.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "corvane::gateway::schema";

using database::DbResult;
using database::DbStatus;
using database::Pool;
using database::Value;

// A function-local static is built on the first call, and the language makes that construction
// thread-safe, so two first callers still lock the same mutex.
std::mutex& schema_run_lock() {
  static std::mutex lock;
  return lock;
}

DbStatus run(const Pool& pool, std::string_view sql) { return pool.execute_script(sql); }

// Stops at the first column that fails; those added before it stay. The type is a bare TEXT
// because SQLite refuses to append a NOT NULL column without a non-null default, and the rows
// already stored have no value to offer.
DbStatus ensure_text_columns(const Pool& pool, std::string_view table, std::initializer_list<std::string_view> columns) {
  for (auto column : columns) {
    if (auto r = database::ensure_column(pool, table, column, "TEXT"); !r) return r;
  }
  return {};
}

// The merge of one group of live assistants sharing a name; answers the changes it kept (enabling the survivor,
// each completed revoke). A failing step ends the group's work with a warning; what was done stays done.
std::size_t consolidate_group(const Pool& pool, const std::string& name, const std::vector<AssistantConsumer>& rows) {
  // For a group named "codex" this gives "mcp-codex". A row with that id survives even against an
  // enabled or newer one, since the id match is the first part of the key.
  const std::string preferred = "mcp-" + name;
  const std::size_t survivor = survivor_index(preferred, rows);
  bool operator_allowed = false;
  // One enabled row is enough. If the survivor is disabled and a duplicate is enabled, the
  // survivor takes over the permission.
  for (const auto& row : rows) operator_allowed = operator_allowed || row.enabled;
  std::size_t changes = 0;
  // Captures by reference, so it answers the count reached at the moment of failure: 1 when
  // enabling changed the survivor and the first revoke then failed.
  auto give_up = [&](const database::DbError& error) {
    CZ_WARN("gateway: could not consolidate the duplicate consumer rows for '{}' ({}); leaving them as they are - "
            "the next startup will try again",
            name, error.text());
    return changes;
  };
  // Enabling comes before the revokes. In the other order, a failure in between could leave the
  // enabled row revoked and the survivor disabled, and the next run, which reads live rows, would
  // no longer see that the operator had allowed this name.
  if (operator_allowed) {
    auto enabled = consumer_store::set_enabled(pool, rows[survivor].id, true);
    if (!enabled) return give_up(enabled.error());
    // The test above asks whether the call failed; this one reads the bool it answered, and a
    // false adds nothing to the count.
    if (*enabled) ++changes;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i == survivor) continue;
    auto revoked = consumer_store::revoke(pool, rows[i].id);
    if (!revoked) return give_up(revoked.error());
    ++changes;
  }
  CZ_WARN("gateway: consolidated {} duplicate consumer row(s) for '{}' onto '{}' (operator-allowed: {})",
          rows.size() - 1, name, rows[survivor].id, operator_allowed);
  return changes;
}

// The query has no ORDER BY, so the rows may arrive in any order. The choice of survivor does not
// depend on it, because the key ends in the id, which is the table's primary key.
DbResult<bool> reconcile_duplicate_assistant_consumers(const Pool& pool) {
  struct Row {
    std::string name;
    AssistantConsumer consumer;
  };
  auto c = pool.acquire();
  if (!c) return database::db_fail(c.error());
  auto rows = (*c)->query<Row>(
      "SELECT id, name, created_at, enabled FROM gateway_consumers WHERE kind = 'assistant' AND revoked_at IS NULL",
      {}, [](const database::Statement& s) -> DbResult<Row> {
        // A row whose fields cannot be read so (not possible in tables made here) ends the run as an error.
        auto id = s.get_text(0);
        auto name = s.get_text(1);
        auto created = s.get_text(2);
        auto enabled = s.get_int64(3);
        if (!id) return database::db_fail(id.error());
        if (!name) return database::db_fail(name.error());
        if (!created) return database::db_fail(created.error());
        if (!enabled) return database::db_fail(enabled.error());
        return Row{std::move(*name), {std::move(*id), std::move(*created), *enabled != 0}};
      });
  c = database::DbResult<database::PooledConnection>();  // the merge's statements take their own connections
  if (!rows) return database::db_fail(rows.error());
  std::map<std::string, std::vector<AssistantConsumer>> groups;
  // The name is copied as the key and just the consumer is moved out, so the two halves of the
  // statement do not disturb each other. Names are grouped by exact bytes: "Codex" and "codex" are
  // two groups.
  for (auto& row : *rows) groups[row.name].push_back(std::move(row.consumer));
  std::size_t changes = 0;
  for (const auto& [name, members] : groups) {
    // A name with a single row is skipped, so a database without duplicates gets no writes from
    // the merge.
    if (members.size() > 1) changes += consolidate_group(pool, name, members);
  }
  // A group that gave up part-way still contributes the changes it made, so the answer can be true
  // after a logged failure.
  return changes != 0;
}

// The primary key on feature_name is what the ON CONFLICT clauses of the version inserts rely on.
constexpr std::string_view FEATURE_VERSIONS = R"sql(CREATE TABLE IF NOT EXISTS feature_schema_versions (
    feature_name TEXT PRIMARY KEY,
    version INTEGER NOT NULL,
    updated_at TEXT NOT NULL
))sql";

// The four columns consumer_kind, consumer_id, reach and revoked_at are not listed here; a fresh
// table gets them from ensure_text_columns too. expires_at stands in both places, for tables made
// without it.
constexpr std::string_view TOKENS = R"sql(CREATE TABLE IF NOT EXISTS gateway_tokens (
    id TEXT PRIMARY KEY,
    token_hash TEXT NOT NULL UNIQUE,
    client_name TEXT NOT NULL,
    scopes TEXT NOT NULL,
    created_at TEXT NOT NULL,
    last_used_at TEXT,
    is_revoked INTEGER NOT NULL DEFAULT 0,
    expires_at TEXT
))sql";

constexpr std::string_view AUDIT_LOG = R"sql(CREATE TABLE IF NOT EXISTS gateway_audit_log (
    id TEXT PRIMARY KEY,
    timestamp TEXT NOT NULL,
    token_id TEXT,
    client_name TEXT,
    operation TEXT NOT NULL,
    resource_id TEXT,
    result INTEGER NOT NULL
))sql";

constexpr std::string_view SUBSCRIPTIONS = R"sql(CREATE TABLE IF NOT EXISTS webhook_subscriptions (
    id TEXT PRIMARY KEY,
    owner_token_id TEXT NOT NULL,
    url TEXT NOT NULL,
    events TEXT NOT NULL,
    delivery_mode TEXT NOT NULL,
    hmac_secret TEXT NOT NULL,
    created_at TEXT NOT NULL
))sql";

// No foreign key ties webhook_id to webhook_subscriptions, so SQLite itself neither checks it nor
// removes deliveries along with their subscription.
constexpr std::string_view DELIVERIES = R"sql(CREATE TABLE IF NOT EXISTS webhook_deliveries (
    id TEXT PRIMARY KEY,
    webhook_id TEXT NOT NULL,
    event TEXT NOT NULL,
    status TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    last_attempt_at TEXT,
    response_status INTEGER,
    created_at TEXT NOT NULL
))sql";

constexpr std::string_view DELIVERIES_INDEX =
    "CREATE INDEX IF NOT EXISTS idx_webhook_deliveries_created_at ON webhook_deliveries (created_at)";

constexpr std::string_view PAIRING = R"sql(CREATE TABLE IF NOT EXISTS pairing_requests (
    id TEXT PRIMARY KEY,
    client_name TEXT NOT NULL,
    requested_scopes TEXT NOT NULL,
    status TEXT NOT NULL,
    token_id TEXT,
    raw_token TEXT,
    created_at TEXT NOT NULL,
    peer_ip TEXT
))sql";

// Requests without a token stay out of the index, so any number of them can exist, while a second
// row with the same token_id is refused. If a table already held such a pair, creating the index
// would fail and end the run.
constexpr std::string_view PAIRING_INDEX =
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_pairing_requests_token_id ON pairing_requests (token_id) "
    "WHERE token_id IS NOT NULL";

// A live consumer is one whose revoked_at is NULL. An insert that does not mention enabled yields
// a disabled row. Names are not unique here, which is why duplicates can arise at all.
constexpr std::string_view CONSUMERS = R"sql(CREATE TABLE IF NOT EXISTS gateway_consumers (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL,
    revoked_at TEXT,
    enabled INTEGER NOT NULL DEFAULT 0,
    meeting_scope_mode TEXT
))sql";

// The compound key allows one decision per consumer and host: two consumers can each hold a row
// for the same host, one consumer cannot hold two.
constexpr std::string_view CONSENT = R"sql(CREATE TABLE IF NOT EXISTS gateway_egress_consent (
    consumer_id TEXT NOT NULL,
    host TEXT NOT NULL,
    state TEXT NOT NULL,
    decided_at TEXT NOT NULL,
    PRIMARY KEY (consumer_id, host)
))sql";

constexpr std::string_view DOOR_EVENTS = R"sql(CREATE TABLE IF NOT EXISTS gateway_door_events (
    id TEXT PRIMARY KEY,
    timestamp TEXT NOT NULL,
    consumer_id TEXT,
    actor TEXT,
    event TEXT NOT NULL,
    cause TEXT
))sql";

}  // namespace

// Tuples compare from left to right and false sorts before true, so an older enabled row beats a
// newer disabled one, and created_at matters just between rows equal in the first two parts. The
// keys hold views into `rows` and live for one comparison. An empty vector answers 0, which is not
// a valid index.
std::size_t survivor_index(std::string_view preferred_id, const std::vector<AssistantConsumer>& rows) {
  auto key = [&](const AssistantConsumer& r) {
    return std::make_tuple(r.id == preferred_id, r.enabled, std::string_view(r.created_at), std::string_view(r.id));
  };
  std::size_t best = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (key(rows[i]) >= key(rows[best])) best = i;
  }
  return best;
}

DbResult<bool> ensure_gateway_schema(const Pool& pool) {
  std::lock_guard serialised(schema_run_lock());
  if (auto r = run(pool, FEATURE_VERSIONS); !r) return database::db_fail(r.error());
  if (auto r = run(pool, TOKENS); !r) return database::db_fail(r.error());
  if (auto r = ensure_text_columns(pool, "gateway_tokens", {"expires_at", "consumer_kind", "consumer_id", "reach",
                                                             "revoked_at"});
      !r) {
    return database::db_fail(r.error());
  }
  if (auto r = run(pool, AUDIT_LOG); !r) return database::db_fail(r.error());
  if (auto r = ensure_text_columns(pool, "gateway_audit_log", {"cause", "actor"}); !r) return database::db_fail(r.error());
  if (auto r = run(pool, SUBSCRIPTIONS); !r) return database::db_fail(r.error());
  if (auto r = ensure_text_columns(pool, "webhook_subscriptions", {"status", "last_delivery_at"}); !r) {
    return database::db_fail(r.error());
  }
  if (auto r = run(pool, DELIVERIES); !r) return database::db_fail(r.error());
  if (auto r = run(pool, DELIVERIES_INDEX); !r) return database::db_fail(r.error());
  if (auto r = run(pool, PAIRING); !r) return database::db_fail(r.error());
  if (auto r = ensure_text_columns(pool, "pairing_requests", {"peer_ip"}); !r) return database::db_fail(r.error());
  if (auto r = run(pool, PAIRING_INDEX); !r) return database::db_fail(r.error());
  if (auto r = run(pool, CONSUMERS); !r) return database::db_fail(r.error());
  if (auto r = run(pool, CONSENT); !r) return database::db_fail(r.error());
  // Has to follow the CREATE statements above: the query reads gateway_consumers, and revoking a
  // duplicate also reaches its tokens, subscriptions and consents.
  auto merged = reconcile_duplicate_assistant_consumers(pool);
  if (!merged) return database::db_fail(merged.error());
  if (auto r = run(pool, DOOR_EVENTS); !r) return database::db_fail(r.error());
  const std::string now = util::rfc3339(util::now_utc());
  // "excluded" is the row the insert tried to add, so a stored version 6 becomes 7 and updated_at
  // moves to this run.
  if (auto r = pool.execute("INSERT INTO feature_schema_versions (feature_name, version, updated_at) VALUES (?, ?, ?) "
                            "ON CONFLICT(feature_name) DO UPDATE SET version = excluded.version, "
                            "updated_at = excluded.updated_at",
                            {Value(std::string("gateway")), Value(GATEWAY_SCHEMA_VERSION), Value(now)});
      !r) {
    return database::db_fail(r.error());
  }
  // DO NOTHING keeps an existing row whole, so its updated_at stays at the time of the first
  // insert.
  if (auto r = pool.execute("INSERT INTO feature_schema_versions (feature_name, version, updated_at) VALUES (?, ?, ?) "
                            "ON CONFLICT(feature_name) DO NOTHING",
                            {Value(std::string("gateway_release1_compat")), Value(std::int64_t{1}), Value(now)});
      !r) {
    return database::db_fail(r.error());
  }
  // If a step after the merge fails, the caller gets that error in place of this answer although
  // the merged rows stay merged; the next run may then find no duplicates and answer false.
  return *merged;
}

}  // namespace corvane::gateway
