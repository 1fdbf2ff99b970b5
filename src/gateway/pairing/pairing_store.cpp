#include "gateway/pairing/pairing_store.h"

#include <map>
#include <mutex>
#include <utility>

#include "gateway/auth/scope.h"
#include "util/poisonable_mutex.h"

namespace corvane::gateway::pairing_store {
namespace {

using database::db_fail;
using database::Value;

constexpr std::string_view ROW_COLUMNS =
    "SELECT id, client_name, requested_scopes, status, token_id, raw_token, created_at, peer_ip "
    "FROM pairing_requests";

Value text(std::string_view s) { return Value(std::string(s)); }

// ---- Clocks ----

std::mutex& clocks_mutex() {
  static std::mutex mutex;
  return mutex;
}
Clocks& installed_clocks() {
  static Clocks clocks;
  return clocks;
}

// ---- Staged tokens ----

struct Staged {
  std::chrono::steady_clock::time_point at;
  std::string token;
};
using ClaimMap = std::map<std::string, Staged, std::less<>>;

util::PoisonableMutex<ClaimMap>& claims() {
  static util::PoisonableMutex<ClaimMap> map;
  return map;
}

}  // namespace

util::TimePoint utc_now() {
  UtcClock clock;
  {
    std::lock_guard lock(clocks_mutex());
    clock = installed_clocks().utc;
  }
  return clock ? clock() : util::now_utc();
}

std::chrono::steady_clock::time_point monotonic_now() {
  MonotonicClock clock;
  {
    std::lock_guard lock(clocks_mutex());
    clock = installed_clocks().monotonic;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

void set_clocks_for_tests(Clocks clocks) {
  std::lock_guard lock(clocks_mutex());
  installed_clocks() = std::move(clocks);
}

util::OrderedJson to_json(const PairingSummary& summary) {
  util::OrderedJson out = util::OrderedJson::object();
  out["id"] = summary.id;
  out["client_name"] = summary.client_name;
  out["requested_scopes"] = summary.requested_scopes;
  out["status"] = summary.status;
  out["created_at"] = summary.created_at;
  out["peer_ip"] = summary.peer_ip ? util::OrderedJson(*summary.peer_ip) : util::OrderedJson(nullptr);
  return out;
}

PairingSummary row_to_summary(const PairingRow& row) {
  return {row.id, row.client_name, row.requested_scopes, row.status, row.created_at, row.peer_ip};
}

database::DbResult<PairingRow> from_sql_row(const database::Statement& s) {
  PairingRow row;
  auto read_text = [&](std::string_view column, std::string& into) -> database::DbStatus {
    auto value = s.get_text(column);
    if (!value) return db_fail(value.error());
    into = std::move(*value);
    return {};
  };
  auto read_optional = [&](std::string_view column, std::optional<std::string>& into) -> database::DbStatus {
    auto value = s.get_opt_text(column);
    if (!value) return db_fail(value.error());
    into = std::move(*value);
    return {};
  };
  std::string scopes;
  for (auto status : {read_text("id", row.id), read_text("client_name", row.client_name),
                      read_text("requested_scopes", scopes), read_text("status", row.status),
                      read_optional("token_id", row.token_id), read_optional("raw_token", row.raw_token),
                      read_text("created_at", row.created_at), read_optional("peer_ip", row.peer_ip)}) {
    if (!status) return db_fail(status.error());
  }
  row.requested_scopes = split_scopes(scopes);
  return row;
}

database::DbStatus ensure_pairing_claim_schema(const database::Pool& pool) {
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  auto columns = (*c)->query<std::string>("PRAGMA table_info(pairing_requests)", std::vector<Value>{},
                                          [](const database::Statement& s) { return s.get_text("name"); });
  if (!columns) return db_fail(columns.error());
  bool has_hash = false;
  for (const auto& name : *columns) has_hash = has_hash || name == "pending_claim_hash";
  if (!has_hash) {
    if (auto r = (*c)->execute("ALTER TABLE pairing_requests ADD COLUMN pending_claim_hash TEXT"); !r) {
      return db_fail(r.error());
    }
  }
  if (auto r = (*c)->execute(
          "CREATE TABLE IF NOT EXISTS pairing_window (id INTEGER PRIMARY KEY CHECK (id = 1), deadline TEXT)");
      !r) {
    return db_fail(r.error());
  }
  return {};
}

std::optional<util::TimePoint> read_deadline(const database::Pool& pool) {
  auto c = pool.acquire();
  if (!c) return std::nullopt;
  auto deadline = (*c)->query_optional<std::optional<std::string>>(
      "SELECT deadline FROM pairing_window WHERE id = 1", std::vector<Value>{},
      [](const database::Statement& s) { return s.get_opt_text(0); });
  if (!deadline || !*deadline || !**deadline) return std::nullopt;
  auto parsed = util::parse_rfc3339(***deadline);
  if (!parsed) return std::nullopt;
  return *parsed;
}

bool window_open(const database::Pool& pool, util::TimePoint now) {
  auto deadline = read_deadline(pool);
  return deadline && now < *deadline;
}

database::DbStatus open_window(const database::Pool& pool, util::TimePoint deadline) {
  auto r = pool.execute(
      "INSERT INTO pairing_window (id, deadline) VALUES (1, ?) ON CONFLICT(id) DO UPDATE SET deadline = "
      "excluded.deadline",
      {Value(util::rfc3339(deadline))});
  if (!r) return db_fail(r.error());
  return {};
}

database::DbStatus close_window(const database::Pool& pool) {
  auto r = pool.execute("UPDATE pairing_window SET deadline = NULL WHERE id = 1", {});
  if (!r) return db_fail(r.error());
  return {};
}

database::DbResult<std::optional<PairingRow>> get(const database::Pool& pool, std::string_view id) {
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  return (*c)->query_optional<PairingRow>(std::string(ROW_COLUMNS) + " WHERE id = ?", std::vector<Value>{text(id)},
                                          from_sql_row);
}

bool is_expired(const PairingRow& row, util::TimePoint now, std::chrono::nanoseconds lifetime) {
  if (row.status != PENDING) return false;
  auto created = util::parse_rfc3339(row.created_at);
  if (!created) return true;
  return *created + lifetime < now;
}

database::DbResult<std::vector<PairingSummary>> list_pending_active(const database::Pool& pool,
                                                                    std::chrono::nanoseconds lifetime,
                                                                    util::TimePoint now) {
  if (!window_open(pool, now)) return std::vector<PairingSummary>{};
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  auto rows = (*c)->query<PairingRow>(std::string(ROW_COLUMNS) + " WHERE status = ? ORDER BY created_at DESC",
                                      std::vector<Value>{text(PENDING)}, from_sql_row);
  if (!rows) return db_fail(rows.error());
  std::vector<PairingSummary> out;
  for (const auto& row : *rows) {
    if (!is_expired(row, now, lifetime)) out.push_back(row_to_summary(row));
  }
  return out;
}

database::DbResult<bool> create_pending(const database::Pool& pool, std::string_view id, std::string_view client_name,
                                        const std::vector<std::string>& scope_names, std::string_view created_at,
                                        std::string_view peer_ip) {
  // A write statement holds the database's write lock from its start, so the counts it reads cannot change
  // before its row is in.
  auto inserted = pool.execute(
      "INSERT INTO pairing_requests (id, client_name, requested_scopes, status, token_id, raw_token, created_at, "
      "peer_ip) SELECT ?, ?, ?, ?, NULL, NULL, ?, ? "
      "WHERE (SELECT COUNT(*) FROM pairing_requests WHERE status = ?) < ? "
      "AND (SELECT COUNT(*) FROM pairing_requests WHERE status = ? AND peer_ip = ?) < ?",
      {text(id), text(client_name), Value(join_scopes(scope_names)), text(PENDING), text(created_at),
       text(peer_ip), text(PENDING), Value(PENDING_LIMIT), text(PENDING), text(peer_ip), Value(PEER_LIMIT)});
  if (!inserted) return db_fail(inserted.error());
  return *inserted == 1;
}

database::DbStatus sweep_expired(const database::Pool& pool, std::chrono::nanoseconds lifetime, util::TimePoint now) {
  const std::string cutoff = util::rfc3339(now - lifetime);
  // An approval may come at any age up to the request's lifetime and keeps its token for CLAIM_LIFETIME after
  // that: an approved request is judged by the latest time its claim can still run.
  const std::string claim_cutoff =
      util::rfc3339(now - lifetime - std::chrono::duration_cast<std::chrono::nanoseconds>(CLAIM_LIFETIME));
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  auto tx = database::Transaction::begin(**c, database::Transaction::Mode::Immediate);
  if (!tx) return db_fail(tx.error());
  if (auto r = (*c)->execute("UPDATE gateway_tokens SET is_revoked = 1 WHERE id IN (SELECT token_id FROM "
                             "pairing_requests WHERE status = ? AND created_at < ? AND token_id IS NOT NULL)",
                             {text(PENDING_CLAIM), Value(claim_cutoff)});
      !r) {
    return db_fail(r.error());
  }
  if (auto r = (*c)->execute("DELETE FROM pairing_requests WHERE ((status NOT IN (?, ?, ?) AND created_at < ?) OR "
                             "(status = ? AND created_at < ?))",
                             {text(ACTIVE), text(APPROVED), text(PENDING_CLAIM), Value(cutoff), text(PENDING_CLAIM),
                              Value(claim_cutoff)});
      !r) {
    return db_fail(r.error());
  }
  return tx->commit();
}

database::DbResult<std::int64_t> change_status(const database::Pool& pool, std::string_view id,
                                               std::string_view from, std::string_view to) {
  return pool.execute("UPDATE pairing_requests SET status = ? WHERE id = ? AND status = ?",
                      {text(to), text(id), text(from)});
}

database::DbResult<std::int64_t> expire_claim(const database::Pool& pool, std::string_view id) {
  return change_status(pool, id, PENDING_CLAIM, EXPIRED);
}

database::DbResult<std::int64_t> record_approval(const database::Pool& pool, std::string_view id,
                                                 std::string_view token_id, std::string_view claim_hash) {
  return pool.execute(
      "UPDATE pairing_requests SET status = ?, token_id = ?, pending_claim_hash = ? WHERE id = ? AND status = ?",
      {text(PENDING_CLAIM), text(token_id), text(claim_hash), text(id), text(PENDING)});
}

database::DbResult<std::int64_t> record_denial(const database::Pool& pool, std::string_view id) {
  return change_status(pool, id, PENDING, DENIED);
}

database::DbResult<std::int64_t> revoke_token(const database::Pool& pool, std::string_view token_id) {
  return pool.execute("UPDATE gateway_tokens SET is_revoked = 1 WHERE id = ?", {text(token_id)});
}

void stage_claim_secret(std::string id, std::string raw_token) {
  const auto now = monotonic_now();
  auto map = claims().lock();
  // A map a holder left half changed is not trusted: the token is dropped, and the device's next poll expires
  // the request and revokes it.
  if (map.poisoned()) return;
  (*map)[std::move(id)] = Staged{now, std::move(raw_token)};
}

std::optional<std::string> take_claim_secret(std::string_view id) {
  const auto now = monotonic_now();
  auto map = claims().lock();
  if (map.poisoned()) return std::nullopt;
  std::erase_if(*map, [&](const auto& entry) {
    return std::chrono::floor<std::chrono::seconds>(now - entry.second.at) >= CLAIM_LIFETIME;
  });
  auto found = map->find(id);
  if (found == map->end()) return std::nullopt;
  std::string token = std::move(found->second.token);
  map->erase(found);
  return token;
}

void clear_claims_for_tests() {
  claims().lock()->clear();
  claims().clear_poison();
}

}  // namespace corvane::gateway::pairing_store
