// What pairing keeps: the `pairing_requests` rows of devices asking for a token, the single-row `pairing_window`
// (the time until which new requests are accepted), and the in-memory hand-over of a freshly minted raw token from
// the approval to the device's next poll. The raw token of a paired device never reaches the database: the
// approval stores only its hash, and the token waits here for at most 120 seconds, within the same run.
//
// A request is "pending" (waiting for the user), "pending_claim" (approved, token staged), "active" (collected),
// "denied", "expired", or "approved" (recognised, never written). Status changes that can race are guarded
// statements naming the expected current status: the caller that changes exactly one row made the transition.
// Times are UTC RFC 3339 texts in one form (offset +00:00, fraction only when non-zero, 3/6/9 digits), so the
// statements compare `created_at` as text and this agrees with time order.
//
// Errors: the database operations answer the SQL layer's error; `read_deadline` never fails (any fault reads as
// a closed window). Concurrency: every statement runs synchronously on the pool (call from a blocking worker);
// the staged tokens sit behind one lock held only for the map operations, never across a database call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "database/sqlite.h"
#include "util/json.h"
#include "util/time_format.h"

namespace corvane::gateway::pairing_store {

// How long a pending request lives after `created_at`, and how long a staged token waits for its device.
inline constexpr std::chrono::seconds REQUEST_LIFETIME{300};
inline constexpr std::chrono::seconds CLAIM_LIFETIME{120};
// At most this many requests are pending at once, and at most PEER_LIMIT of them from one peer address.
inline constexpr std::int64_t PENDING_LIMIT = 50;
inline constexpr std::int64_t PEER_LIMIT = 5;

inline constexpr std::string_view PENDING = "pending";
inline constexpr std::string_view PENDING_CLAIM = "pending_claim";
inline constexpr std::string_view ACTIVE = "active";
inline constexpr std::string_view DENIED = "denied";
inline constexpr std::string_view EXPIRED = "expired";
inline constexpr std::string_view APPROVED = "approved";

// ---- Clocks ------------------------------------------------------------------------------------------------------

// The time sources of pairing: UTC for request ages and the window, monotonic for staged tokens. Both are the
// system's unless a test installed its own (an empty member restores the system's).
using UtcClock = std::function<util::TimePoint()>;
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;
struct Clocks {
  UtcClock utc;
  MonotonicClock monotonic;
};
util::TimePoint utc_now();
std::chrono::steady_clock::time_point monotonic_now();
void set_clocks_for_tests(Clocks clocks);

// ---- Records -------------------------------------------------------------------------------------------------------

struct PairingRow {
  std::string id;
  std::string client_name;
  std::vector<std::string> requested_scopes;  // the stored text through split_scopes
  std::string status;
  std::optional<std::string> token_id;
  std::optional<std::string> raw_token;  // always stored null; read and never used
  std::string created_at;
  std::optional<std::string> peer_ip;
};

// A request as the interface lists it; JSON keys in this order: id, client_name, requested_scopes, status,
// created_at, peer_ip (null when absent).
struct PairingSummary {
  std::string id;
  std::string client_name;
  std::vector<std::string> requested_scopes;
  std::string status;
  std::string created_at;
  std::optional<std::string> peer_ip;
};
util::OrderedJson to_json(const PairingSummary& summary);

PairingSummary row_to_summary(const PairingRow& row);
// The eight columns of a `pairing_requests` row, read by name.
database::DbResult<PairingRow> from_sql_row(const database::Statement& row);

// ---- Schema and window ---------------------------------------------------------------------------------------------

// Adds `pending_claim_hash` to `pairing_requests` when missing and creates `pairing_window`; running it again
// changes nothing. The first failing statement's error is the result.
database::DbStatus ensure_pairing_claim_schema(const database::Pool& pool);

// The stored window deadline; none for no row, a null or unreadable deadline, or a failing query.
std::optional<util::TimePoint> read_deadline(const database::Pool& pool);
// Open exactly while a deadline reads and `now` is strictly before it.
bool window_open(const database::Pool& pool, util::TimePoint now);
// Stores `deadline` (UTC RFC 3339) as the window's, replacing any earlier one.
database::DbStatus open_window(const database::Pool& pool, util::TimePoint deadline);
// Clears the deadline; a window that is not open stays closed.
database::DbStatus close_window(const database::Pool& pool);

// ---- Requests ------------------------------------------------------------------------------------------------------

database::DbResult<std::optional<PairingRow>> get(const database::Pool& pool, std::string_view id);

// False for any status but "pending"; true for a `created_at` that is not RFC 3339; otherwise whether
// `created_at` plus `lifetime` is strictly before `now` (a request is still live at exactly its lifetime).
bool is_expired(const PairingRow& row, util::TimePoint now, std::chrono::nanoseconds lifetime = REQUEST_LIFETIME);

// The pending, unexpired requests, newest first, while the window is open at `now`; empty while it is closed
// (without reading the requests).
database::DbResult<std::vector<PairingSummary>> list_pending_active(const database::Pool& pool,
                                                                    std::chrono::nanoseconds lifetime,
                                                                    util::TimePoint now);

// Stores a pending request in one statement guarded by both limits, so that concurrent requests cannot pass
// them: answers false (nothing stored) when PENDING_LIMIT requests are pending, or PEER_LIMIT from `peer_ip`.
database::DbResult<bool> create_pending(const database::Pool& pool, std::string_view id, std::string_view client_name,
                                        const std::vector<std::string>& scope_names, std::string_view created_at,
                                        std::string_view peer_ip);

// Deletes every row but "active" and "approved" ones whose `created_at` is older than `now` minus `lifetime`;
// a "pending_claim" row (its token revoked with it) only once it is older than `lifetime` plus CLAIM_LIFETIME,
// so an approval keeps its 120 seconds whatever the request's age when it came.
// The tokens minted for the "pending_claim" rows it deletes are revoked first, in the same transaction, since
// no one could collect them any more.
database::DbStatus sweep_expired(const database::Pool& pool, std::chrono::nanoseconds lifetime, util::TimePoint now);

// The guarded status change `from` → `to` of one request; answers the rows changed (0 or 1).
database::DbResult<std::int64_t> change_status(const database::Pool& pool, std::string_view id,
                                               std::string_view from, std::string_view to);
// "pending_claim" → "expired".
database::DbResult<std::int64_t> expire_claim(const database::Pool& pool, std::string_view id);
// "pending" → "pending_claim" with the minted token's id and the claim hash.
database::DbResult<std::int64_t> record_approval(const database::Pool& pool, std::string_view id,
                                                 std::string_view token_id, std::string_view claim_hash);
// "pending" → "denied".
database::DbResult<std::int64_t> record_denial(const database::Pool& pool, std::string_view id);

// Marks one token revoked (a minted token nobody will collect); answers the rows changed.
database::DbResult<std::int64_t> revoke_token(const database::Pool& pool, std::string_view token_id);

// ---- Staged tokens -------------------------------------------------------------------------------------------------

// Keeps the raw token for the request's next poll, replacing one staged before for that id; ages nothing.
void stage_claim_secret(std::string id, std::string raw_token);
// Drops every entry staged CLAIM_LIFETIME (in whole seconds) or longer ago, then removes and answers the entry
// of `id`, if any: a token is handed out at most once.
std::optional<std::string> take_claim_secret(std::string_view id);
// Empties the map (tests only: a run of the application starts with none).
void clear_claims_for_tests();

}  // namespace corvane::gateway::pairing_store
