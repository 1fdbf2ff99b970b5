/*
 * Builds, stores and reads back the gateway's audit rows. `audit_layer` turns a finished request
 * into an operation text, decides whether it counts, and has `write_audit_entry` store it on a
 * blocking worker; `record_auth_failure` queues its row instead. Both ways end in `insert_entry`,
 * which adds the row and prunes the table on the same connection. Paths pass through `redact_path`
 * before they become part of a row. The two readers map columns by position, so each SELECT list
 * and its row reader must change together.
 */
#include "gateway/auth/audit.h"

#include <fmt/format.h>

#include <array>

#include "gateway/server/request_writes.h"
#include "gateway/auth/write_queue.h"
#include "util/log.h"
#include "util/split.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace corvane::gateway::audit {
namespace {

constexpr std::string_view kLogTarget = "app_lib::gateway::audit";

using database::db_fail;
using database::Value;

// Empty pieces are kept, so a leading "/" yields an empty first segment: "/v1/search" splits into
// "", "v1" and "search". `redact_path` needs them to rebuild the path exactly, and
// `read_audit_target` counts on the shifted positions.
std::vector<std::string_view> split_slash(std::string_view path) { return util::split_keeping_empty(path, '/'); }

// Walks by code point rather than by byte, since white space outside ASCII takes several bytes in
// UTF-8. `utf8_next` moves `pos` forward, which is what ends the loop.
bool holds_white_space(std::string_view segment) {
  std::size_t pos = 0;
  while (pos < segment.size()) {
    if (util::is_unicode_whitespace(util::utf8_next(segment, pos))) return true;
  }
  return false;
}

// None becomes SQL NULL, which `page` also relies on: its "?1 IS NULL" test is how a missing
// `before` selects the newest rows.
Value optional_text(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(database::Null{});
}

// Gives none for a failed lookup, a missing token row and a NULL name alike, so a row is still
// written, just without a client name.
std::optional<std::string> client_name_of(const database::Pool& pool, const std::string& token_id) {
  auto c = pool.acquire();
  if (!c) return std::nullopt;
  auto name = (*c)->query_optional<std::optional<std::string>>(
      "SELECT client_name FROM gateway_tokens WHERE id = ?", std::vector<Value>{Value(token_id)},
      [](const database::Statement& s) { return s.get_opt_text(0); });
  // Three layers are unwrapped: the database result, then whether a row was found, then the
  // nullable column, which the return passes on as it is.
  if (!name || !*name) return std::nullopt;
  return **name;
}

// The indexes 0 to 6 follow the SELECT list in `page`. The first column that can't be read ends
// the row with its error.
database::DbResult<AuditEntry> read_entry(const database::Statement& s) {
  AuditEntry e;
  auto id = s.get_text(0);
  if (!id) return db_fail(id.error());
  auto timestamp = s.get_text(1);
  if (!timestamp) return db_fail(timestamp.error());
  auto token = s.get_opt_text(2);
  if (!token) return db_fail(token.error());
  auto client = s.get_opt_text(3);
  if (!client) return db_fail(client.error());
  auto operation = s.get_text(4);
  if (!operation) return db_fail(operation.error());
  auto resource = s.get_opt_text(5);
  if (!resource) return db_fail(resource.error());
  auto result = s.get_int64(6);
  if (!result) return db_fail(result.error());
  return AuditEntry{std::move(*id),       std::move(*timestamp), std::move(*token),
                    std::move(*client),   std::move(*operation), std::move(*resource),
                    static_cast<std::uint16_t>(*result)};
}

}  // namespace

// Without a "?" the search returns npos and the whole target is kept; "?q=x" leaves nothing and
// becomes "/". The result is a view into the argument, which must outlive it.
std::string_view target_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  return path.empty() ? std::string_view("/") : path;
}

std::string redact_path(std::string_view path) {
  std::string out;
  // Separators go before each segment but the first, so "/a b/c" becomes "/<redacted>/c" and empty
  // segments survive.
  bool first = true;
  for (std::string_view segment : split_slash(path)) {
    if (!first) out += '/';
    first = false;
    if (holds_white_space(segment)) {
      out += "<redacted>";
    } else {
      out += segment;
    }
  }
  return out;
}

AuditTarget read_audit_target(std::string_view redacted_path) {
  if (redacted_path == "/v1/search") return {true, std::nullopt};
  const auto segments = split_slash(redacted_path);
  // Five segments, counting the empty one before the leading slash: "/v1/meetings/m7/summary" has
  // "m7" at index 3 and "summary" at index 4. The input is already redacted, so an id holding
  // white space is stored as "<redacted>".
  if (segments.size() == 5 && segments[1] == "v1" && segments[2] == "meetings" &&
      (segments[4] == "transcript" || segments[4] == "summary" || segments[4] == "export")) {
    return {true, std::string(segments[3])};
  }
  return {};
}

namespace {

// The row and the prune that keeps the table at AUDIT_RETENTION rows, on one connection.
database::DbStatus insert_entry(database::Connection& connection, const std::string& id, const std::string& timestamp,
                                const std::optional<std::string>& token_id, const std::optional<std::string>& client,
                                const std::string& operation, const std::optional<std::string>& resource_id,
                                std::uint16_t result) {
  auto inserted = connection.execute(
      "INSERT INTO gateway_audit_log (id, timestamp, token_id, client_name, operation, resource_id, result) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)",
      {Value(id), Value(timestamp), optional_text(token_id), optional_text(client), Value(operation),
       optional_text(resource_id), Value(static_cast<std::int64_t>(result))});
  // Returns an ordinary status after a failure as well, so the warning is the only trace of a lost
  // row. The prune is skipped, since no row was added.
  if (!inserted) {
    CZ_WARN("gateway audit_layer: failed to record entry for {}: {}", operation, inserted.error().text());
    return {};
  }
  // Counts back from the highest rowid: at 50'010 it deletes rowids up to 10 and leaves 11 to
  // 50'010. Below the limit the bound is 0 or less and nothing matches. A failed prune is made up
  // for by the next successful one, because the bound is worked out afresh.
  auto pruned = connection.execute(
      "DELETE FROM gateway_audit_log WHERE rowid <= (SELECT MAX(rowid) FROM gateway_audit_log) - ?",
      {Value(AUDIT_RETENTION)});
  if (!pruned) CZ_WARN("gateway: audit log prune failed (non-fatal): {}", pruned.error().text());
  return {};
}

}  // namespace

void write_audit_entry(const database::Pool& pool, std::string_view operation,
                       const std::optional<std::string>& token_id, const std::optional<std::string>& resource_id,
                       std::uint16_t result, const token_store::Clock& clock) {
  // The lookup comes before the lock and uses its own pool handle, which goes out of scope before
  // the write asks for one.
  const std::optional<std::string> client = token_id ? client_name_of(pool, *token_id) : std::nullopt;
  const std::string id = util::random_uuid_v4();
  // Taken before waiting for the turn, so the row shows when the write was requested, and rows may
  // be inserted in a different order than their timestamps.
  const std::string timestamp = util::rfc3339(token_store::now_of(clock));
  // Holds the turn through insert and prune. It is taken before the connection, so a writer that
  // waits here doesn't keep a pooled connection busy meanwhile.
  std::lock_guard turn(request_write_mutex());
  auto c = pool.acquire();
  if (!c) {
    CZ_WARN("gateway audit_layer: failed to record entry for {}: {}", operation, c.error().text());
    return;
  }
  insert_entry(c->get(), id, timestamp, token_id, client, std::string(operation), resource_id, result);
}

// `path` is logged as given apart from the redaction, so the caller must have removed the query,
// for example with `target_path`. Id, time and text are fixed when the closure is built: the row
// carries the moment of the refusal, not of the later write, and holds no view into the request.
void record_auth_failure(const database::Pool& pool, std::string_view method, std::string_view path,
                         const token_store::Clock& clock) {
  // Queued, not awaited: a flood of bogus credentials must not make valid requests wait behind its writes.
  auto write = [id = util::random_uuid_v4(), timestamp = util::rfc3339(token_store::now_of(clock)),
                operation = fmt::format("{} {}", method, redact_path(path))](database::Connection& connection) {
    return insert_entry(connection, id, timestamp, std::nullopt, std::nullopt, operation, std::nullopt, 401);
  };
  request_writes::enqueue(pool, "", std::move(write));
}

// Example: rows 7 and 8 share a timestamp and a page ends with row 8. The next call passes its id,
// and row 7 still qualifies because the pair (timestamp, 7) is smaller than (timestamp, 8). SQLite
// treats a negative `limit` as no limit.
database::DbResult<std::vector<AuditEntry>> page(const database::Pool& pool, std::int64_t limit,
                                                 const std::optional<std::string>& before) {
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  // Keyed on (timestamp, rowid): rows sharing the boundary timestamp stay on the following page.
  return (*c)->query<AuditEntry>(
      "SELECT id, timestamp, token_id, client_name, operation, resource_id, result FROM gateway_audit_log "
      "WHERE ?1 IS NULL OR (timestamp, rowid) < (SELECT timestamp, rowid FROM gateway_audit_log WHERE id = ?1) "
      "ORDER BY timestamp DESC, rowid DESC LIMIT ?2",
      std::vector<Value>{optional_text(before), Value(limit)}, read_entry);
}

// Column positions 0 to 5 follow this SELECT list; consumer, actor and cause may be NULL and then
// stay empty.
database::DbResult<std::vector<DoorEvent>> recent_door_events(const database::Pool& pool, std::int64_t limit) {
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  return (*c)->query<DoorEvent>(
      "SELECT id, timestamp, consumer_id, actor, event, cause FROM gateway_door_events ORDER BY timestamp DESC "
      "LIMIT ?",
      std::vector<Value>{Value(limit)}, [](const database::Statement& s) -> database::DbResult<DoorEvent> {
        DoorEvent e;
        auto id = s.get_text(0);
        if (!id) return db_fail(id.error());
        auto timestamp = s.get_text(1);
        if (!timestamp) return db_fail(timestamp.error());
        auto consumer = s.get_opt_text(2);
        if (!consumer) return db_fail(consumer.error());
        auto actor = s.get_opt_text(3);
        if (!actor) return db_fail(actor.error());
        auto event = s.get_text(4);
        if (!event) return db_fail(event.error());
        auto cause = s.get_opt_text(5);
        if (!cause) return db_fail(cause.error());
        return DoorEvent{std::move(*id),    std::move(*timestamp), std::move(*consumer),
                         std::move(*actor), std::move(*event),     std::move(*cause)};
      });
}

shell::Task<void> audit_layer(const GatewayState& state, const GatewayRequest& request,
                              const GatewayResponse& response) {
  if (!state.deps) co_return;
  const bool is_get = request.head.method() == http::verb::get;
  const std::string path = redact_path(target_path(to_std(request.head.target())));
  std::optional<std::string> resource;
  // Only GET is filtered and only GET gets a resource. Any other method, HEAD included, is
  // recorded with its path and no resource id.
  if (is_get) {
    AuditTarget target = read_audit_target(path);
    if (!target.audited) co_return;
    resource = std::move(target.resource_id);
  }
  std::string operation = fmt::format("{} {}", to_std(request.head.method_string()), path);
  std::optional<std::string> token = request.auth ? std::optional<std::string>(request.auth->token_id) : std::nullopt;
  const auto status = static_cast<std::uint16_t>(response.message.result_int());
  // The copied pointer keeps the dependencies, and with them the pool, alive until the worker is
  // done. The closure owns its strings too, so it doesn't refer to the request or the response.
  std::shared_ptr<GatewayDeps> deps = state.deps;
  auto work = [deps, operation = std::move(operation), token = std::move(token), resource = std::move(resource),
               status] { write_audit_entry(deps->pool(), operation, token, resource, status); };
  // Database calls block, so they run off the coroutine's thread. Awaiting them means this step
  // finishes only after the write was attempted.
  auto pending = deps->app().runtime().spawn_blocking(std::move(work));
  co_await std::move(pending);
}

}  // namespace corvane::gateway::audit
