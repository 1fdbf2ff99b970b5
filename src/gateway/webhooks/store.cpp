/*
 * Keeps webhook subscriptions and their delivery log in the database and picks the subscriptions
 * an event may go to. A subscription enters through create_impl, which makes its secret and
 * reports the consent state of its destination; list_by_event later checks owner, status, consent
 * and event name afresh on each call. A delivery starts as a pending row, has its attempts noted
 * and is then finalised. The ids of this process's unfinished deliveries sit in a mutex-guarded
 * set, which lets fail_stale_pending tell them from rows left by an earlier process.
 */
#include "gateway/webhooks/store.h"

#include <openssl/rand.h>

#include <array>
#include <chrono>
#include <mutex>
#include <set>

#include "util/base64.h"
#include "util/json.h"
#include "util/log.h"
#include "util/split.h"
#include "util/time_format.h"
#include "util/uuid.h"

namespace corvane::gateway::webhooks::store {

namespace {
constexpr std::string_view kLogTarget = "app_lib::gateway::webhooks::store";

using database::db_fail;
using database::DbError;
using database::Statement;
using database::Value;

Value text(std::string_view s) { return Value(std::string(s)); }
// An absent number is stored as SQL NULL, not as 0, so "no response" stays distinct from a status
// code.
Value opt_int(std::optional<std::int64_t> v) { return v ? Value(*v) : Value(database::Null{}); }
std::string now_text() { return util::rfc3339(util::now_utc()); }

// The inverse of split_events for the single events column: "job.failed" and "job.paused" become
// "job.failed,job.paused". Nothing is escaped, so a name must not contain a comma or it would come
// back as two.
std::string join_events(const std::vector<std::string>& events) {
  std::string joined;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) joined += ',';
    joined += events[i];
  }
  return joined;
}

util::OrderedJson events_json(const std::vector<std::string>& events) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& e : events) list.push_back(e);
  return list;
}

// Reads by position, so a query that uses it must select id, owner_token_id, url, events,
// delivery_mode and hmac_secret first and in that order. Both get and list_by_event do; the latter
// puts its extra columns after them.
database::DbResult<WebhookRow> row_from(const Statement& s) {
  WebhookRow row;
  auto id = s.get_text(0);
  auto owner = s.get_text(1);
  auto url = s.get_text(2);
  auto events = s.get_text(3);
  auto mode = s.get_text(4);
  auto secret = s.get_text(5);
  // One unreadable column fails the whole row, so no half-filled subscription gets through.
  if (!id || !owner || !url || !events || !mode || !secret) return db_fail(DbError::column("webhook row column"));
  return WebhookRow{*id, *owner, *url, split_events(*events), *mode, *secret};
}

database::DbResult<DeliveryDto> delivery_from(const Statement& s) {
  auto id = s.get_text(0);
  auto event = s.get_text(1);
  auto status = s.get_text(2);
  auto attempts = s.get_int64(3);
  auto last = s.get_opt_text(4);
  auto response = s.get_opt_int64(5);
  auto created = s.get_text(6);
  // For the two optional columns this tests whether the read worked, not whether a value is there:
  // a NULL last_attempt_at passes and ends up as an empty optional in the record.
  if (!id || !event || !status || !attempts || !last || !response || !created) {
    return db_fail(DbError::column("webhook delivery column"));
  }
  return DeliveryDto{*id, *event, *status, *attempts, *last, *response, *created};
}

// The owner's expiry: absent is fine, unreadable or not later than now counts as expired.
bool expired(const std::optional<std::string>& expires_at, util::TimePoint now) {
  if (!expires_at) return false;
  auto parsed = util::parse_rfc3339(*expires_at);
  return !parsed || !(*parsed > now);
}
}  // namespace

util::OrderedJson WebhookSummary::to_json() const {
  return {{"id", id}, {"url", url}, {"events", events_json(events)}, {"delivery_mode", delivery_mode},
          {"created_at", created_at}};
}

util::OrderedJson DeliveryDto::to_json() const {
  util::OrderedJson out;
  out["id"] = id;
  out["event"] = event;
  out["status"] = status;
  out["attempts"] = attempts;
  // The key is written even without a value, so a client sees null for a delivery not yet tried
  // and not a missing field.
  out["last_attempt_at"] = last_attempt_at ? util::OrderedJson(*last_attempt_at) : util::OrderedJson(nullptr);
  out["response_status"] = response_status ? util::OrderedJson(*response_status) : util::OrderedJson(nullptr);
  out["created_at"] = created_at;
  return out;
}

util::OrderedJson CreatedWebhook::to_json() const {
  return {{"id", id},
          {"url", url},
          {"events", events_json(events)},
          {"delivery_mode", delivery_mode},
          {"created_at", created_at},
          {"hmac_secret", hmac_secret},
          {"approval_state", approval_state}};
}

util::Result<std::string> generate_hmac_secret(const RandomFill& fill) {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes answers 1 for success and 0 or -1 for failure. The comparison with 1 matters,
  // because -1 taken as a bool would count as success. An empty `fill` selects this generator.
  const bool filled = fill ? fill(bytes.data(), bytes.size())
                           : RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
  if (!filled) return util::fail(std::string("secure random generator failed; no signing secret was made"));
  // The length is passed explicitly because the random bytes may include zeros, which would end a
  // C string early.
  return util::base64url_unpadded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Has its own column order, different from that of row_from. The queries that use it select
// neither the owner nor the secret, so a listing does not even load the secret.
database::DbResult<WebhookSummary> row_to_summary(const Statement& s) {
  auto id = s.get_text(0);
  auto url = s.get_text(1);
  auto events = s.get_text(2);
  auto mode = s.get_text(3);
  auto created = s.get_text(4);
  if (!id || !url || !events || !mode || !created) return db_fail(DbError::column("webhook summary column"));
  return WebhookSummary{*id, *url, split_events(*events), *mode, *created};
}

std::vector<std::string> split_events(std::string_view stored) {
  std::vector<std::string> names;
  for (auto piece : util::split_keeping_empty(stored, ',')) names.emplace_back(piece);
  return names;
}

database::DbResult<std::int64_t> count_by_owner(const database::Pool& pool, std::string_view owner_token_id) {
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  auto n = (*c)->query_optional<std::int64_t>("SELECT COUNT(*) FROM webhook_subscriptions WHERE owner_token_id = ?",
                                              std::vector<Value>{text(owner_token_id)},
                                              [](const Statement& s) { return s.get_int64(0); });
  if (!n) return db_fail(n.error());
  // COUNT answers one row even when nothing matches, so the fallback to 0 only covers an empty
  // result. The figure may be out of date once returned; the cap itself is enforced by the insert
  // in create_impl.
  return n->value_or(0);
}

database::DbResult<CreateOutcome> create_impl(const database::Pool& pool, std::string_view owner_token_id,
                                              std::string_view url, const std::vector<std::string>& events,
                                              std::string_view delivery_mode, std::int64_t cap,
                                              const RandomFill& fill) {
  // The secret comes first, so a failed generator ends the call before any row is written.
  auto secret = generate_hmac_secret(fill);
  if (!secret) return db_fail(DbError::other(secret.error()));
  // "pending" is a provisional state, replaced below once the stored row has been looked up.
  CreatedWebhook created{util::random_uuid_v4(), std::string(url), events, std::string(delivery_mode), now_text(),
                         *secret, "pending"};
  // The count and the insert are one statement. With a cap of 5 and 4 rows for the token, 4 < 5
  // holds and the fifth row goes in; with 5 rows the WHERE is false, the SELECT yields nothing and
  // 0 rows are inserted. Checking count_by_owner beforehand instead would let two concurrent
  // creates both pass at 4.
  auto inserted = pool.execute(
      "INSERT INTO webhook_subscriptions (id, owner_token_id, url, events, delivery_mode, hmac_secret, created_at) "
      "SELECT ?, ?, ?, ?, ?, ?, ? WHERE (SELECT COUNT(*) FROM webhook_subscriptions WHERE owner_token_id = ?) < ?",
      {text(created.id), text(owner_token_id), text(url), Value(join_events(events)), text(delivery_mode),
       text(created.hmac_secret), text(created.created_at), text(owner_token_id), Value(cap)});
  if (!inserted) return db_fail(inserted.error());
  // Zero inserted rows without an error can only mean that the WHERE refused, since the SELECT
  // otherwise yields exactly one row.
  if (*inserted == 0) return CreateOutcome(CapReached{});
  // Must follow the insert, because approval_for finds the destination and the owner through the
  // stored row. The state need not be pending: the consent belongs to the client and host, so an
  // earlier decision for the same host already applies. If the row is gone again by now, "pending"
  // stays.
  auto approval = approval_for(pool, created.id);
  if (!approval) return db_fail(approval.error());
  if (*approval) created.approval_state = std::string(egress_consent::name((*approval)->state));
  return CreateOutcome(std::move(created));
}

database::DbResult<std::vector<WebhookSummary>> list_by_owner(const database::Pool& pool,
                                                              std::string_view owner_token_id) {
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  // Rows with the same created_at text come in no fixed order.
  return (*c)->query<WebhookSummary>(
      "SELECT id, url, events, delivery_mode, created_at FROM webhook_subscriptions WHERE owner_token_id = ? "
      "ORDER BY created_at DESC",
      std::vector<Value>{text(owner_token_id)}, row_to_summary);
}

database::DbResult<std::vector<WebhookSummary>> list_all(const database::Pool& pool) {
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  return (*c)->query<WebhookSummary>(
      "SELECT id, url, events, delivery_mode, created_at FROM webhook_subscriptions ORDER BY created_at DESC",
      std::vector<Value>{}, row_to_summary);
}

database::DbResult<bool> delete_by_id(const database::Pool& pool, std::string_view id) {
  auto deleted = pool.execute("DELETE FROM webhook_subscriptions WHERE id = ?", {text(id)});
  if (!deleted) return db_fail(deleted.error());
  // An id that matches nothing answers false and is not an error.
  return *deleted > 0;
}

database::DbResult<std::vector<WebhookRow>> list_by_event(const database::Pool& pool, std::string_view event) {
  struct Candidate {
    WebhookRow row;
    std::optional<std::string> sub_status;
    std::optional<std::int64_t> owner_revoked;
    std::optional<std::string> owner_expires_at;
    std::optional<std::string> owner_consumer_id;
  };
  std::vector<Candidate> candidates;
  {
    auto c = pool.acquire();
    if (!c) return db_fail(c.error());
    // Columns 0 to 5 are those row_from reads; 6 to 9 are read in the lambda, so the select list
    // and the indexes must change together. The inner join on gateway_consumers also drops
    // subscriptions whose token or client row no longer exists.
    auto rows = (*c)->query<Candidate>(
        "SELECT ws.id, ws.owner_token_id, ws.url, ws.events, ws.delivery_mode, ws.hmac_secret, "
        "ws.status AS sub_status, gt.is_revoked AS owner_revoked, gt.expires_at AS owner_expires_at, "
        "gt.consumer_id AS owner_consumer_id FROM webhook_subscriptions ws "
        "LEFT JOIN gateway_tokens gt ON gt.id = ws.owner_token_id "
        "JOIN gateway_consumers gc ON gc.id = gt.consumer_id WHERE gc.enabled = 1 AND gc.revoked_at IS NULL",
        std::vector<Value>{}, [](const Statement& s) -> database::DbResult<Candidate> {
          auto row = row_from(s);
          if (!row) return db_fail(row.error());
          auto status = s.get_opt_text(6);
          auto revoked = s.get_opt_int64(7);
          auto expires = s.get_opt_text(8);
          auto consumer = s.get_opt_text(9);
          if (!status || !revoked || !expires || !consumer) return db_fail(DbError::column("webhook owner column"));
          return Candidate{std::move(*row), *status, *revoked, *expires, *consumer};
        });
    if (!rows) return db_fail(rows.error());
    candidates = std::move(*rows);
  }
  // Taken once, so all candidates are judged against the same instant.
  const util::TimePoint now = util::now_utc();
  std::vector<WebhookRow> eligible;
  for (auto& candidate : candidates) {
    // A missing revocation flag is treated like a set one: only an explicit 0 lets the
    // subscription through.
    if (!candidate.owner_revoked || *candidate.owner_revoked != 0) continue;
    if (expired(candidate.owner_expires_at, now)) continue;
    if (candidate.sub_status && *candidate.sub_status != "active") continue;
    auto key = egress_consent::host_of(candidate.row.url);
    // Consent is looked up by client and host, so without either of them there is nothing that
    // could allow the delivery.
    if (!key || !candidate.owner_consumer_id) continue;
    // Anything but Allowed blocks, which includes the pending state that a failed lookup reads as.
    if (egress_consent::state_for(pool, *candidate.owner_consumer_id, *key) != egress_consent::ConsentState::Allowed) {
      continue;
    }
    bool subscribed = false;
    // Compares whole names from the split list. A text search in the stored column would also
    // match parts of names, such as "job.fail" inside "job.failed".
    for (const auto& name : candidate.row.events) subscribed = subscribed || name == event;
    if (subscribed) eligible.push_back(std::move(candidate.row));
  }
  return eligible;
}

// Applies none of the checks of list_by_event: a row is returned whatever the state of its owner,
// status or consent.
database::DbResult<std::optional<WebhookRow>> get(const database::Pool& pool, std::string_view id) {
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  return (*c)->query_optional<WebhookRow>(
      "SELECT id, owner_token_id, url, events, delivery_mode, hmac_secret FROM webhook_subscriptions WHERE id = ?",
      std::vector<Value>{text(id)}, row_from);
}

database::DbResult<std::optional<Approval>> approval_for(const database::Pool& pool, std::string_view id) {
  struct Found {
    std::string url;
    std::optional<std::string> status;
    std::optional<std::string> consumer;
  };
  std::optional<Found> found;
  {
    auto c = pool.acquire();
    if (!c) return db_fail(c.error());
    // The left join keeps a subscription whose token is gone, with a NULL consumer. It is then
    // reported as pending, whereas "none" is kept for an id that does not exist.
    auto row = (*c)->query_optional<Found>(
        "SELECT ws.url, ws.status AS sub_status, gt.consumer_id AS owner_consumer_id FROM webhook_subscriptions ws "
        "LEFT JOIN gateway_tokens gt ON gt.id = ws.owner_token_id WHERE ws.id = ?",
        std::vector<Value>{text(id)}, [](const Statement& s) -> database::DbResult<Found> {
          auto url = s.get_text(0);
          auto status = s.get_opt_text(1);
          auto consumer = s.get_opt_text(2);
          if (!url || !status || !consumer) return db_fail(DbError::column("webhook approval column"));
          return Found{*url, *status, *consumer};
        });
    if (!row) return db_fail(row.error());
    found = std::move(*row);
  }
  if (!found) return std::optional<Approval>();
  Approval approval{found->status, egress_consent::ConsentState::Pending};
  auto key = egress_consent::host_of(found->url);
  // Without a host key or a client no lookup is made, and the state stays Pending.
  if (key && found->consumer) approval.state = egress_consent::state_for(pool, *found->consumer, *key);
  return std::optional<Approval>(approval);
}

database::DbResult<std::vector<DeliveryDto>> list_deliveries(const database::Pool& pool, std::string_view webhook_id,
                                                             std::int64_t limit) {
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  // The columns must stay in the order delivery_from reads them; get_delivery uses the same list.
  return (*c)->query<DeliveryDto>(
      "SELECT id, event, status, attempts, last_attempt_at, response_status, created_at FROM webhook_deliveries "
      "WHERE webhook_id = ? ORDER BY created_at DESC LIMIT ?",
      std::vector<Value>{text(webhook_id), Value(limit)}, delivery_from);
}

database::DbResult<std::optional<DeliveryDto>> get_delivery(const database::Pool& pool, std::string_view delivery_id) {
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  return (*c)->query_optional<DeliveryDto>(
      "SELECT id, event, status, attempts, last_attempt_at, response_status, created_at FROM webhook_deliveries "
      "WHERE id = ?",
      std::vector<Value>{text(delivery_id)}, delivery_from);
}

namespace {

// The delivery rows this process has inserted and not finalised: its own deliveries in flight.
struct OwnPending {
  // Guards `ids`. It is held only while the set is read or changed, never while a statement runs,
  // so a slow database does not block other deliveries here.
  std::mutex mutex;
  std::set<std::string> ids;
};
OwnPending& own_pending() {
  // A function-local static is created on first use, and the language makes that thread-safe.
  static OwnPending own;
  return own;
}

}  // namespace

database::DbResult<std::string> insert_pending_delivery(const database::Pool& pool, std::string_view webhook_id,
                                                        std::string_view event) {
  std::string id = util::random_uuid_v4();
  {
    // The id is registered before its row exists. In the reverse order, fail_stale_pending could
    // run between the two steps, see a pending row it does not know and mark a live delivery as
    // failed.
    std::lock_guard lock(own_pending().mutex);
    own_pending().ids.insert(id);
  }
  auto inserted = pool.execute(
      "INSERT INTO webhook_deliveries (id, webhook_id, event, status, attempts, created_at) "
      "VALUES (?, ?, ?, 'pending', 0, ?)",
      {text(id), text(webhook_id), text(event), Value(now_text())});
  if (!inserted) return db_fail(inserted.error());
  // Runs after the insert, so the new row is part of the count that the row limit is checked
  // against.
  if (auto pruned = prune_deliveries(pool); !pruned) {
    CZ_WARN("webhook delivery-log prune failed: {}", pruned.error().text());
  }
  return id;
}

database::DbResult<std::int64_t> prune_deliveries(const database::Pool& pool) {
  // Only rows strictly older than the cutoff go. The text comparison works because created_at is
  // written by the same formatter.
  const std::string cutoff =
      util::rfc3339(util::now_utc() - std::chrono::seconds(DELIVERY_LOG_MAX_AGE_SECONDS));
  auto aged = pool.execute("DELETE FROM webhook_deliveries WHERE created_at < ?", {Value(cutoff)});
  if (!aged) return db_fail(aged.error());
  std::int64_t removed = *aged;
  std::int64_t n = 0;
  {
    auto c = pool.acquire();
    if (!c) return db_fail(c.error());
    auto counted = (*c)->query_optional<std::int64_t>("SELECT COUNT(*) FROM webhook_deliveries", std::vector<Value>{},
                                                      [](const Statement& s) { return s.get_int64(0); });
    if (!counted) return db_fail(counted.error());
    n = counted->value_or(0);
  }
  if (n > DELIVERY_LOG_MAX_ROWS) {
    auto excess = pool.execute(
        "DELETE FROM webhook_deliveries WHERE id IN (SELECT id FROM webhook_deliveries ORDER BY created_at ASC "
        "LIMIT ?)",
        {Value(n - DELIVERY_LOG_MAX_ROWS)});
    if (!excess) return db_fail(excess.error());
    removed += *excess;
  }
  return removed;
}

database::DbStatus note_attempt(const database::Pool& pool, std::string_view delivery_id, std::int64_t attempts) {
  // Sets the number it is given and does not add to the stored one, so repeating a call with the
  // same number does not count the attempt twice.
  auto noted = pool.execute("UPDATE webhook_deliveries SET attempts = ?, last_attempt_at = ? WHERE id = ?",
                            {Value(attempts), Value(now_text()), text(delivery_id)});
  if (!noted) return db_fail(noted.error());
  return {};
}

database::DbStatus finalize_delivery(const database::Pool& pool, std::string_view delivery_id, std::string_view status,
                                     std::int64_t attempts, std::optional<std::int64_t> response_status) {
  {
    std::lock_guard lock(own_pending().mutex);
    // From here on fail_stale_pending no longer spares the row. If the update below fails, the row
    // stays pending, and a later fail_stale_pending turns it into "failed".
    own_pending().ids.erase(std::string(delivery_id));
  }
  // Matches by id alone, whatever the current status, so the outcome given here replaces an
  // earlier one. An absent response_status writes NULL over any stored code.
  auto done = pool.execute(
      "UPDATE webhook_deliveries SET status = ?, attempts = ?, last_attempt_at = ?, response_status = ? WHERE id = ?",
      {text(status), Value(attempts), Value(now_text()), opt_int(response_status), text(delivery_id)});
  if (!done) return db_fail(done.error());
  return {};
}

database::DbResult<std::int64_t> fail_stale_pending(const database::Pool& pool) {
  util::Json mine = util::Json::array();
  {
    // Copies the ids under the lock and runs the statement after releasing it.
    std::lock_guard lock(own_pending().mutex);
    for (const auto& id : own_pending().ids) mine.push_back(id);
  }
  // The ids travel as one JSON text in a single parameter, so their number does not change the
  // statement. With no deliveries in flight the text is "[]", the subquery is empty, NOT IN holds
  // for every row and all pending rows become "failed".
  return pool.execute(
      "UPDATE webhook_deliveries SET status = 'failed', last_attempt_at = ? WHERE status = 'pending' AND id NOT IN "
      "(SELECT value FROM json_each(?))",
      {Value(now_text()), Value(mine.dump())});
}

database::DbStatus delete_by_client_name(const database::Pool& pool, std::string_view client_name) {
  // Finds the owners through gateway_tokens, so it has to run while the client's token rows still
  // exist. Delivery rows are not touched.
  auto done = pool.execute(
      "DELETE FROM webhook_subscriptions WHERE owner_token_id IN (SELECT id FROM gateway_tokens WHERE client_name = ?)",
      {text(client_name)});
  if (!done) return db_fail(done.error());
  return {};
}

database::DbStatus delete_by_client_name_except(const database::Pool& pool, std::string_view client_name,
                                                std::string_view keep_token_id) {
  // Subscriptions of the kept token survive, while those of the other tokens under the same client
  // name go.
  auto done = pool.execute(
      "DELETE FROM webhook_subscriptions WHERE owner_token_id IN "
      "(SELECT id FROM gateway_tokens WHERE client_name = ? AND id != ?)",
      {text(client_name), text(keep_token_id)});
  if (!done) return db_fail(done.error());
  return {};
}

}  // namespace corvane::gateway::webhooks::store
