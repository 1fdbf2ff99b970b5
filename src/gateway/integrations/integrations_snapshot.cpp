/*
 * Assembles one picture of the gateway's consumers, doors, pending approvals and door history from
 * the database, the settings and the runtime flags. get_integrations_snapshot gathers the inputs
 * and moves the blocking work to workers; build_snapshot derives the door flags first, because a
 * consumer's pause reason depends on them, then describes the consumers and picks each door's
 * holders from the result. An unreachable pool during the consumer read is the one failure
 * build_snapshot returns; other failed reads leave their part empty. A single `now` is passed down
 * so that all expiry tests agree.
 */
#include "gateway/integrations/integrations_snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>

#include "database/app_state.h"
#include "gateway/auth/audit.h"
#include "gateway/pairing/cert_fingerprint.h"
#include "gateway/integrations/doors.h"
#include "gateway/integrations/egress_consent.h"
#include "gateway/integrations/integrations_clock.h"
#include "gateway/pairing/pairing_store.h"
#include "gateway/integrations/pending_undo.h"
#include "gateway/lifecycle/runtime.h"
#include "gateway/integrations/switches.h"
#include "gateway/webhooks/store.h"
#include "shell/state.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::gateway::snapshot {
namespace {

constexpr std::string_view kLogTarget = "app_lib::gateway::snapshot";

using database::DbError;
using database::DbResult;
using database::Statement;
using database::Value;

// decode_consumer_row reads these columns by position, so a change here must be mirrored there.
// The left join yields one row per credential and keeps a consumer without one, whose gt columns
// are then NULL.
constexpr std::string_view CONSUMER_BASE =
    "SELECT gc.id AS id, gc.kind AS kind, gc.name AS name, gc.created_at AS created_at, gc.revoked_at AS "
    "revoked_at, gc.enabled AS enabled, gt.id AS token_id, gt.scopes AS scopes, gt.reach AS reach, gt.created_at "
    "AS token_created_at, gt.expires_at AS expires_at, gt.last_used_at AS last_used_at, gt.is_revoked AS "
    "token_revoked, (SELECT pr.peer_ip FROM pairing_requests pr WHERE pr.token_id = gt.id) AS peer_ip FROM "
    "gateway_consumers gc LEFT JOIN gateway_tokens gt ON gt.consumer_id = gc.id";
constexpr std::string_view CONSUMER_ORDER = "ORDER BY gc.created_at DESC, gt.is_revoked ASC, gt.created_at DESC";

// One consumer joined with one of its credentials. Without a credential token_id is empty and
// token_revoked is false, so token_revoked alone does not show that a usable credential exists.
struct ConsumerRow {
  std::string id;
  std::string kind;
  std::string name;
  std::string created_at;
  std::optional<std::string> revoked_at;
  bool enabled = false;
  std::optional<std::string> token_id;
  std::optional<std::string> scopes;
  std::optional<std::string> reach;
  std::optional<std::string> token_created_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> last_used_at;
  bool token_revoked = false;
  std::optional<std::string> peer_ip;
};

// The door open flags of one snapshot.
struct OpenDoors {
  bool loopback = false;
  bool lan = false;
  bool webhooks = false;
};

// These two kinds mean that no connection could be had at all. They become an error for the page,
// whereas a query that fails on a working connection only empties the list.
bool pool_unreachable(const DbError& error) {
  return error.kind == database::DbErrorKind::PoolTimedOut || error.kind == database::DbErrorKind::PoolClosed;
}

IntegrationsError unreachable(const DbError& error) {
  return IntegrationsError{IntegrationsCode::Db,
                           fmt::format("the integrations database is unreachable: {}", error.text())};
}

// Takes a connection for this one statement. The reads of a snapshot therefore share no
// transaction, and a write between two of them can show up in the later one only.
template <class T, class Read>
DbResult<std::vector<T>> read_all(const database::Pool& pool, std::string_view sql, std::vector<Value> params,
                                  Read read) {
  auto c = pool.acquire();
  if (!c) return std::unexpected(c.error());
  return (*c)->query<T>(sql, params, read);
}

DbResult<ConsumerRow> decode_consumer_row(const Statement& s) {
  ConsumerRow row;
  auto text = [&](int column, std::string& out) -> database::DbStatus {
    auto v = s.get_text(column);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  auto opt = [&](int column, std::optional<std::string>& out) -> database::DbStatus {
    auto v = s.get_opt_text(column);
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  // The whole list is built before the loop starts, so every column listed is read even after a
  // failure, and the first error in list order is returned. Columns 5 and 12 are booleans and
  // follow below.
  for (auto status : {text(0, row.id), text(1, row.kind), text(2, row.name), text(3, row.created_at),
                      opt(4, row.revoked_at), opt(6, row.token_id), opt(7, row.scopes), opt(8, row.reach),
                      opt(9, row.token_created_at), opt(10, row.expires_at), opt(11, row.last_used_at),
                      opt(13, row.peer_ip)}) {
    if (!status) return std::unexpected(status.error());
  }
  auto enabled = s.get_bool(5);
  if (!enabled) return std::unexpected(enabled.error());
  row.enabled = *enabled;
  auto revoked = s.get_opt_bool(12);
  if (!revoked) return std::unexpected(revoked.error());
  // NULL here comes from a consumer without a credential and reads as not revoked.
  row.token_revoked = revoked->value_or(false);
  return row;
}

// Keeps the first row of each consumer id: the query orders a consumer's unrevoked credentials before its revoked
// ones, each group newest first.
std::vector<ConsumerRow> one_row_per_consumer(std::vector<ConsumerRow> rows) {
  std::vector<ConsumerRow> out;
  // A set is needed instead of a comparison with the previous row: the query sorts by creation
  // time, not by id, so the rows of two consumers created at the same instant can interleave.
  std::set<std::string> seen;
  for (auto& row : rows) {
    if (seen.insert(row.id).second) out.push_back(std::move(row));
  }
  return out;
}

DbResult<std::vector<ConsumerRow>> read_consumer_rows(const database::Pool& pool,
                                                      const std::optional<std::string>& only) {
  const std::string sql = only ? fmt::format("{} WHERE gc.id = ? {}", CONSUMER_BASE, CONSUMER_ORDER)
                               : fmt::format("{} {}", CONSUMER_BASE, CONSUMER_ORDER);
  std::vector<Value> params;
  if (only) params.emplace_back(*only);
  auto rows = read_all<ConsumerRow>(pool, sql, std::move(params), decode_consumer_row);
  if (!rows) return rows;
  return one_row_per_consumer(std::move(*rows));
}

// No expiry means the credential never expires, and an unreadable one counts as expired. The limit
// itself is already too late: an expiry of 12:00:00 is expired when `now` is 12:00:00.
bool expired(const ConsumerRow& row, util::TimePoint now) {
  if (!row.expires_at) return false;
  auto at = util::parse_rfc3339(*row.expires_at);
  return !at || *at <= now;
}

// Looks at the consumer and its credential only, not at the doors. A consumer paused because a
// door is closed can thus still be live and be listed as a holder of that door.
bool live_credential(const ConsumerRow& row, util::TimePoint now) {
  return row.enabled && !row.revoked_at && row.token_id && !row.token_revoked && !expired(row, now);
}

// A stored kind that is not known here falls back to Key.
ConsumerKind kind_of(std::string_view stored) {
  if (stored == "first_party") return ConsumerKind::FirstParty;
  if (stored == "assistant") return ConsumerKind::Assistant;
  if (stored == "device") return ConsumerKind::Device;
  return ConsumerKind::Key;
}

// A missing credential or an unknown reach text counts as Computer, so only the exact text
// "network" ties a consumer to the local-network door.
Reach reach_of(const ConsumerRow& row) { return row.reach && *row.reach == "network" ? Reach::Network : Reach::Computer; }

// Subscriptions are looked up by credential, not by consumer. Only those of the credential kept by
// one_row_per_consumer are found; none are reported for a consumer without a credential or after a
// failed read.
std::vector<webhooks::store::WebhookSummary> read_subscriptions(const database::Pool& pool, const ConsumerRow& row) {
  if (!row.token_id) return {};
  auto subscriptions = webhooks::store::list_by_owner(pool, *row.token_id);
  if (!subscriptions) {
    CZ_DEBUG("gateway snapshot: subscription read for {} failed ({}); reporting none", *row.token_id,
             subscriptions.error().text());
    return {};
  }
  return std::move(*subscriptions);
}

std::vector<Destination> read_destinations(const database::Pool& pool, const std::string& consumer_id,
                                           const std::vector<webhooks::store::WebhookSummary>& subscriptions) {
  auto rows = read_all<Destination>(
      pool, "SELECT host, state, decided_at FROM gateway_egress_consent WHERE consumer_id = ? ORDER BY host",
      {Value(consumer_id)}, [](const Statement& s) -> DbResult<Destination> {
        Destination d;
        auto host = s.get_text(0);
        if (!host) return std::unexpected(host.error());
        auto state = s.get_text(1);
        if (!state) return std::unexpected(state.error());
        auto decided = s.get_opt_text(2);
        if (!decided) return std::unexpected(decided.error());
        d.host = std::move(*host);
        // The page's word for the stored "allowed" is "approved". An unknown text reads as
        // pending, as it does in egress_consent::state_for.
        d.state = *state == "allowed" ? "approved" : *state == "denied" ? "denied" : "pending";
        d.decided_at = std::move(*decided);
        return d;
      });
  if (!rows) {
    CZ_DEBUG("gateway snapshot: destination read for {} failed ({}); reporting none", consumer_id,
             rows.error().text());
    return {};
  }
  std::vector<std::optional<std::string>> keys;
  keys.reserve(subscriptions.size());
  for (const auto& subscription : subscriptions) keys.push_back(egress_consent::host_of(subscription.url));
  for (auto& destination : *rows) {
    destination.subscriptions = static_cast<std::uint32_t>(
        std::count_if(keys.begin(), keys.end(), [&](const auto& key) { return key && *key == destination.host; }));
  }
  return std::move(*rows);
}

// The union of all subscribed events without duplicates, in the order of first appearance.
std::vector<std::string> subscribed_events(const std::vector<webhooks::store::WebhookSummary>& subscriptions) {
  std::vector<std::string> out;
  for (const auto& subscription : subscriptions) {
    for (const auto& event : subscription.events) {
      if (std::find(out.begin(), out.end(), event) == out.end()) out.push_back(event);
    }
  }
  return out;
}

// A stored name such as "mcp:foo" is compared as "foo": exactly against the client's id, or
// ignoring ASCII case against its name. The first match wins. The result points into `detected`
// and is valid only while that vector lives unchanged.
const DetectedClient* match_client(const std::string& name, const std::vector<DetectedClient>& detected) {
  std::string_view wanted = name;
  if (wanted.starts_with("mcp:")) wanted.remove_prefix(4);
  for (const auto& client : detected) {
    if (client.id == wanted || util::ascii_iequals(client.name, wanted)) return &client;
  }
  return nullptr;
}

// A consumer described, with the facts the door holders need.
struct Described {
  Consumer consumer;
  bool live = false;
  bool holds_webhooks = false;
};

Described describe_consumer(const SnapshotInputs& inputs, const ApiState& api, const OpenDoors& open,
                            const ConsumerRow& row, const std::vector<webhooks::store::WebhookSummary>& subscriptions,
                            std::vector<Destination> destinations, util::TimePoint now) {
  Consumer c;
  c.id = row.id;
  c.kind = kind_of(row.kind);
  c.name = row.name;
  c.peer_ip = row.peer_ip;
  c.scopes = granted_scopes(row.scopes);
  c.reach = reach_of(row);
  c.enabled = row.enabled;
  c.event_subscriptions = subscribed_events(subscriptions);
  const bool is_expired = expired(row, now);

  // The order of this chain decides which reason is shown when several apply: a revoked consumer
  // reads Revoked even while the API is stopped, and a network consumer behind a closed
  // local-network door reads LanOff even if it also has subscriptions. The empty branch for a
  // switched-off consumer is deliberate: it ends the chain without a reason.
  if (row.revoked_at) {
    c.paused_by = PauseReason::Revoked;
  } else if (is_expired) {
    c.paused_by = PauseReason::Expired;
  } else if (!row.enabled) {
  } else if (api.failure || !api.running) {
    c.paused_by = api.running ? PauseReason::EngineDown : PauseReason::ApiOff;
  } else if (c.reach == Reach::Network && (inputs.settings.lan_off || !open.lan)) {
    c.paused_by = PauseReason::LanOff;
  } else if (!c.event_subscriptions.empty() && (inputs.settings.webhooks_off || !open.webhooks)) {
    c.paused_by = PauseReason::WebhooksOff;
  }
  // A switched-off consumer has no pause reason, so `enabled` has to be tested here in addition to
  // paused_by.
  c.active = row.enabled && !row.revoked_at && !is_expired && !c.paused_by;

  // Detected clients are matched for assistants only; for other kinds client_config stays unset.
  const DetectedClient* client = c.kind == ConsumerKind::Assistant ? match_client(row.name, inputs.detected) : nullptr;
  if (client) c.client_config = ClientConfig{client->entry_present, client->token_file, std::nullopt, client->supported};
  // The date shown is that of the credential. The consumer's own date stands in when it has none.
  c.created_at = row.token_created_at.value_or(row.created_at);

  // A pause outranks any sign of use, and a switched-off consumer keeps the default evidence. For
  // an assistant the matched client must have entry_present, otherwise even a recorded last use is
  // not shown; after that a recorded use outranks a mere token file. Other kinds need only a
  // recorded use.
  if (c.paused_by) {
    c.evidence = ConnectionEvidence::paused(*c.paused_by);
  } else if (!row.enabled) {
  } else if (c.kind == ConsumerKind::Assistant) {
    if (!client || !client->entry_present) {
    } else if (row.last_used_at) {
      c.evidence = ConnectionEvidence::verified_http(*row.last_used_at);
    } else if (client->token_file) {
      c.evidence = ConnectionEvidence::configured(c.created_at);
    }
  } else if (row.last_used_at) {
    c.evidence = ConnectionEvidence::verified_http(*row.last_used_at);
  }

  c.expires_at = row.expires_at;
  c.last_used_at = row.last_used_at;
  c.revoked_at = row.revoked_at;
  // Must be read before `destinations` is moved into the consumer.
  const bool approved = std::any_of(destinations.begin(), destinations.end(),
                                    [](const Destination& d) { return d.state == "approved"; });
  c.destinations = std::move(destinations);
  // An approved destination is enough to hold the webhooks door, even with no subscription yet. It
  // is kept in a local because `c` is moved from in the return statement.
  const bool holds_webhooks = !c.event_subscriptions.empty() || approved;
  return Described{std::move(c), live_credential(row, now), holds_webhooks};
}

Described build_one_consumer(const database::Pool& pool, const SnapshotInputs& inputs, const ApiState& api,
                             const OpenDoors& open, const ConsumerRow& row, util::TimePoint now) {
  auto subscriptions = read_subscriptions(pool, row);
  auto destinations = read_destinations(pool, row.id, subscriptions);
  return describe_consumer(inputs, api, open, row, subscriptions, std::move(destinations), now);
}

ApiState api_state(const SnapshotInputs& inputs) {
  return ApiState{inputs.settings.enabled, inputs.running, false, inputs.failure, inputs.undo};
}

OpenDoors open_doors(const database::Pool& pool, const SnapshotInputs& inputs, util::TimePoint now) {
  // The door rule gets inputs.running instead of the flag gather_inputs reads anew, so the doors
  // agree with the API state of the same snapshot even if the switches change in between.
  const auto derived = doors::derive(doors::gather_inputs(pool, inputs.settings, now), inputs.running);
  return OpenDoors{derived.loopback, derived.lan, derived.webhooks};
}

// Lists the live consumers that pass the door's test, in snapshot order. The lists can overlap: a
// consumer with reach Computer and a subscription holds both the loopback and the webhooks door.
template <class Test>
std::vector<ConsumerRef> holders(const std::vector<Described>& described, Test test) {
  std::vector<ConsumerRef> out;
  for (const auto& d : described) {
    if (d.live && test(d)) out.push_back(ConsumerRef{d.consumer.id, d.consumer.name, d.consumer.kind});
  }
  return out;
}

std::optional<PairingWindow> read_pairing_window(const database::Pool& pool, util::TimePoint now) {
  auto c = pool.acquire();
  if (!c) return std::nullopt;
  auto deadline = (*c)->query_optional<std::optional<std::string>>(
      "SELECT deadline FROM pairing_window WHERE id = 1", std::vector<Value>{},
      [](const Statement& s) { return s.get_opt_text(0); });
  // Three layers are peeled off: a failed query, no row, and a row whose deadline is NULL. Each
  // reads as no open window.
  if (!deadline || !*deadline || !**deadline) return std::nullopt;
  auto at = util::parse_rfc3339(***deadline);
  // An unreadable deadline, or one equal to `now`, counts as closed. An open window returns the
  // deadline text as stored, not reformatted.
  if (!at || *at <= now) return std::nullopt;
  return PairingWindow{std::nullopt, ***deadline, std::nullopt};
}

// The join keeps a request whose consumer row no longer exists, since revoked_at is NULL there
// too; `who` then falls back to the consumer id. Requests of revoked consumers are left out.
std::vector<PendingApproval> read_pending_egress(const database::Pool& pool) {
  auto rows = read_all<PendingApproval>(
      pool,
      "SELECT ec.consumer_id AS consumer_id, ec.host AS host, ec.decided_at AS decided_at, gc.name AS name FROM "
      "gateway_egress_consent ec LEFT JOIN gateway_consumers gc ON gc.id = ec.consumer_id WHERE ec.state = ? AND "
      "gc.revoked_at IS NULL ORDER BY ec.decided_at DESC",
      {Value(std::string(egress_consent::name(egress_consent::ConsentState::Pending)))},
      [](const Statement& s) -> DbResult<PendingApproval> {
        auto consumer = s.get_text(0);
        if (!consumer) return std::unexpected(consumer.error());
        auto host = s.get_text(1);
        if (!host) return std::unexpected(host.error());
        auto decided = s.get_text(2);
        if (!decided) return std::unexpected(decided.error());
        auto name = s.get_opt_text(3);
        if (!name) return std::unexpected(name.error());
        PendingApproval a;
        a.id = *consumer + ":" + *host;
        a.kind = "webhook";
        a.consumer_id = *consumer;
        a.who = name->value_or(*consumer);
        a.what = std::move(*host);
        a.created_at = std::move(*decided);
        return a;
      });
  if (!rows) {
    CZ_DEBUG("gateway snapshot: pending-egress read failed ({}); reporting none", rows.error().text());
    return {};
  }
  return std::move(*rows);
}

// Device pairings come first, then webhook destinations; the two lists are not merged by time. A
// failed pairing read does not keep the webhook requests from being reported.
std::vector<PendingApproval> read_approvals(const database::Pool& pool, util::TimePoint now) {
  std::vector<PendingApproval> out;
  auto pairings = pairing_store::list_pending_active(pool, pairing_store::REQUEST_LIFETIME, now);
  if (!pairings) {
    CZ_DEBUG("gateway snapshot: pending-pairing read failed ({}); reporting none", pairings.error().text());
  } else {
    for (const auto& p : *pairings) {
      PendingApproval a;
      a.id = p.id;
      a.kind = "device";
      a.who = p.client_name;
      a.what = p.client_name;
      // Joined and parsed again so that unknown and repeated scopes drop out by the same rule as
      // for a consumer's granted scopes.
      a.requested_scopes = granted_scopes(join_scopes(p.requested_scopes));
      a.peer_ip = p.peer_ip;
      a.created_at = p.created_at;
      // The expiry is computed from the creation time and the request lifetime. If the creation
      // time cannot be parsed, the approval is still listed, without an expiry.
      if (auto made = util::parse_rfc3339(p.created_at)) {
        a.expires_at = util::rfc3339(*made + pairing_store::REQUEST_LIFETIME);
      }
      out.push_back(std::move(a));
    }
  }
  for (auto& a : read_pending_egress(pool)) out.push_back(std::move(a));
  return out;
}

std::vector<DoorEvent> read_history(const database::Pool& pool) {
  auto rows = audit::recent_door_events(pool, HISTORY_LIMIT);
  if (!rows) {
    CZ_DEBUG("gateway snapshot: door-history read failed ({}); reporting none", rows.error().text());
    return {};
  }
  std::vector<DoorEvent> out;
  for (const auto& row : *rows) {
    // Events that name no known door change are skipped after the limit was applied, so the
    // history can hold fewer than HISTORY_LIMIT entries although older door events exist.
    auto parsed = parse_door_event(row.event);
    if (!parsed) continue;
    DoorEvent e;
    e.at = row.timestamp;
    e.door = parsed->first;
    e.opened = parsed->second;
    // Both "you" and "user" are shown as "you"; a missing or unknown actor becomes "system".
    e.actor = row.actor && (*row.actor == "you" || *row.actor == "user") ? "you"
              : row.actor && *row.actor == "consumer"                    ? "consumer"
                                                                         : "system";
    e.consumer_id = row.consumer_id;
    e.text = row.cause.value_or(row.event);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// NULL text gives no scopes. Pieces are trimmed, unknown ones are dropped and repeats are kept
// once, in the order of first appearance.
std::vector<Scope> granted_scopes(const std::optional<std::string>& text) {
  std::vector<Scope> out;
  if (!text) return out;
  for (const auto& piece : split_scopes(*text)) {
    auto scope = parse_scope(util::utf8_trim(piece));
    if (scope && std::find(out.begin(), out.end(), *scope) == out.end()) out.push_back(*scope);
  }
  return out;
}

// Splits at the last dash: "lan-opened" gives ("lan", true) and "webhooks-closed" gives
// ("webhooks", false). A text without a dash, with another action or with an unknown door gives
// nothing.
std::optional<std::pair<std::string, bool>> parse_door_event(std::string_view event) {
  const auto dash = event.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto door = event.substr(0, dash);
  const auto action = event.substr(dash + 1);
  if (action != "opened" && action != "closed") return std::nullopt;
  if (door != "api" && door != "loopback" && door != "webhooks" && door != "lan") return std::nullopt;
  return std::pair<std::string, bool>{std::string(door), action == "opened"};
}

SnapshotInputs read_runtime_inputs(util::TimePoint now) {
  SnapshotInputs inputs;
  // Without a running gateway object the slot is empty and the generation reads as 0.
  inputs.generation = with_gateway_runtime([](RuntimeSlot& slot) -> std::uint64_t {
    return slot ? slot->generation() : 0;
  });
  inputs.running = doors::engine_up();
  inputs.lan_bound = LAN_BOUND_GENERATION.load(std::memory_order_acquire) != 0;
  inputs.failure = last_bind_failure();
  inputs.undo = snapshot_undo(now);
  inputs.cert_fingerprint = cert_fingerprint();
  return inputs;
}

// Decides whether client detection is worth running. A database failure answers false, so
// detection is then skipped and the snapshot goes on without detected clients.
bool has_assistant(const database::Pool& pool) {
  auto c = pool.acquire();
  if (!c) return false;
  auto n = (*c)->query_optional<std::int64_t>(
      "SELECT COUNT(*) FROM gateway_consumers WHERE kind = ? AND revoked_at IS NULL",
      std::vector<Value>{Value(std::string("assistant"))}, [](const Statement& s) { return s.get_int64(0); });
  return n && *n && **n > 0;
}

std::expected<IntegrationsSnapshot, IntegrationsError> build_snapshot(const database::Pool& pool,
                                                                     const SnapshotInputs& inputs,
                                                                     util::TimePoint now) {
  auto rows = read_consumer_rows(pool, std::nullopt);
  // Without a connection nothing useful could be shown, so this ends the snapshot. Any other read
  // error continues with `rows` unset and therefore an empty consumer list.
  if (!rows && pool_unreachable(rows.error())) return std::unexpected(unreachable(rows.error()));
  if (!rows) CZ_DEBUG("gateway snapshot: consumer read failed ({}); reporting no consumers", rows.error().text());

  const OpenDoors open = open_doors(pool, inputs, now);
  IntegrationsSnapshot out;
  out.api = api_state(inputs);

  std::vector<Described> described;
  if (rows) {
    described.reserve(rows->size());
    for (const auto& row : *rows) described.push_back(build_one_consumer(pool, inputs, out.api, open, row, now));
  }

  const auto& settings = inputs.settings;
  // The holder lists copy id, name and kind out of `described`, so the doors must be filled before
  // the consumers are moved out of it further down.
  out.doors.loopback = LoopbackDoor{settings.port, open.loopback,
                                    holders(described, [](const Described& d) { return d.consumer.reach == Reach::Computer; })};
  out.doors.webhooks = WebhooksDoor{settings.webhooks_enabled, settings.webhooks_off, open.webhooks,
                                    holders(described, [](const Described& d) { return d.holds_webhooks; }),
                                    settings.webhook_local_allowlist};
  out.doors.lan = LanDoor{settings.lan_enabled,
                          inputs.lan_bound,
                          settings.lan_off,
                          open.lan,
                          holders(described, [](const Described& d) { return d.consumer.reach == Reach::Network; }),
                          settings.tls_port,
                          inputs.cert_fingerprint,
                          read_pairing_window(pool, now)};
  out.doors.deeplinks = DeeplinksDoor{settings.deeplink_enabled};

  out.consumers.reserve(described.size());
  for (auto& d : described) out.consumers.push_back(std::move(d.consumer));
  out.approvals = read_approvals(pool, now);
  out.history = read_history(pool);
  out.generation = inputs.generation;
  return out;
}

shell::Task<std::expected<IntegrationsSnapshot, IntegrationsError>> get_integrations_snapshot(shell::Shell& shell) {
  auto app = shell.state().try_get<database::AppState>();
  if (!app) co_return std::unexpected(IntegrationsError{IntegrationsCode::Db, "the app database is not available yet"});
  // The pool handle is copied so that the closures sent to the workers own theirs and hold no
  // reference into the app state.
  const database::Pool pool = app->database_manager.pool();

  std::vector<DetectedClient> detected;
  auto detection = shell.state().try_get<ClientDetection>();
  if (detection && detection->detect) {
    auto counting = shell.runtime().spawn_blocking([pool] { return has_assistant(pool); });
    // Detection runs only if an unrevoked assistant is stored, as its result is used for no other
    // kind of consumer. The count queries the database and so runs on a blocking worker too.
    if (co_await std::move(counting)) {
      auto pending = detection->detect(shell);
      detected = co_await std::move(pending);
    }
  }

  auto work = [pool, detected = std::move(detected)]() mutable {
    SnapshotInputs inputs;
    inputs.settings = read_gateway_config();
    // Taken inside the worker, after detection has finished, so time spent waiting does not make
    // the expiry tests stale.
    const auto now = integrations_now();
    auto runtime = read_runtime_inputs(now);
    runtime.settings = std::move(inputs.settings);
    runtime.detected = std::move(detected);
    return build_snapshot(pool, runtime, now);
  };
  auto pending = shell.runtime().spawn_blocking(std::move(work));
  co_return co_await std::move(pending);
}

// An empty optional means either that no such consumer exists or that its read failed on a working
// connection; only an unreachable pool is an error.
std::expected<std::optional<Consumer>, IntegrationsError> consumer_view(const database::Pool& pool,
                                                                        std::string_view consumer_id,
                                                                        util::TimePoint now) {
  auto rows = read_consumer_rows(pool, std::string(consumer_id));
  if (!rows) {
    if (pool_unreachable(rows.error())) return std::unexpected(unreachable(rows.error()));
    CZ_DEBUG("gateway consumer view: read of {} failed ({}); reporting none", consumer_id, rows.error().text());
    return std::optional<Consumer>{};
  }
  if (rows->empty()) return std::optional<Consumer>{};
  SnapshotInputs inputs = read_runtime_inputs(now);
  inputs.generation = 0;
  inputs.cert_fingerprint.reset();
  const ApiState api = api_state(inputs);
  const OpenDoors open = open_doors(pool, inputs, now);
  // With an id given, read_consumer_rows leaves at most one row, the consumer with its preferred
  // credential, so the front row is the whole answer.
  return std::optional<Consumer>(build_one_consumer(pool, inputs, api, open, rows->front(), now).consumer);
}

}  // namespace corvane::gateway::snapshot
