// The gateway's bearer tokens (rows of `gateway_tokens`). A raw token is 32 random bytes in URL-safe base64
// without padding (43 characters); it exists only in memory and in the one reply that hands it out, while the
// table keeps only its lower-case hex SHA-256. `validate` turns a presented token into its id and scope names;
// `mint` writes a new token inside the caller's transaction; the rest serve the Settings commands.
//
// Errors: only `mint`, `revoke_by_client_name_except` and `update_grants` (all or nothing) return the database error; the reads
// never fail towards their callers (a failed query counts as "not usable" or "no scopes", with a warning where a
// request passes over it). Times are UTC RFC 3339 texts ("+00:00", fraction 0/3/6/9 digits); "now" comes from
// the injected clock (the system clock when none is given).
//
// Concurrency: every statement is parameterised and runs synchronously on the pool; call from a blocking worker,
// never from a runtime thread. Nothing is cached between calls: revocation and expiry apply to the next call.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "database/pool.h"
#include "database/sqlite.h"
#include "util/time_format.h"

namespace corvane::gateway::token_store {

// The current UTC time; empty means the system clock.
using Clock = std::function<util::TimePoint()>;
util::TimePoint now_of(const Clock& clock);

// A lifetime in whole seconds.
using Lifetime = std::chrono::seconds;

struct MintedToken {
  std::string id;
  std::string raw;  // shown once, never stored
  std::string created_at;
  std::optional<std::string> expires_at;

  bool operator==(const MintedToken&) const = default;
};

// What an accepted token is: its row id and its stored scope names (split_scopes: untrimmed, empties kept).
struct ValidToken {
  std::string id;
  std::vector<std::string> scope_names;
};

// 32 bytes of the OpenSSL generator as 43 URL-safe characters.
std::string generate_raw_token();
// Lower-case hex SHA-256 of the text's bytes.
std::string hash_token(std::string_view raw);

// The token's id and scopes while its row exists, is not revoked and is unexpired (usable strictly before
// `expires_at`; NULL never expires; an unparsable expiry is refused with a warning); queues the bump of
// `last_used_at` on `request_writes.h` (the request does not wait for it).
std::optional<ValidToken> validate(const database::Pool& pool, std::string_view raw, const Clock& clock = {});

// No expiry: false; unparsable: true; otherwise whether `now` is at or after it.
bool is_expired(const std::optional<std::string>& expires_at, util::TimePoint now);

// Inserts one live token of `consumer_id` with `reach` ("network" or "computer"), scopes joined with ",".
database::DbResult<MintedToken> mint(database::Connection& transaction, std::string_view client_name,
                                     const std::vector<std::string>& scope_names, std::optional<Lifetime> lifetime,
                                     std::string_view consumer_id, std::string_view reach, const Clock& clock = {});

// Marks revoked every token of `client_name` but `keep_id`; answers the rows changed.
database::DbResult<std::int64_t> revoke_by_client_name_except(const database::Pool& pool,
                                                              std::string_view client_name, std::string_view keep_id);

// The new expiry of `update_grants`: keep it, remove it, or now plus a lifetime.
struct KeepExpiry {};
struct NoExpiry {};
using ExpiryChange = std::variant<KeepExpiry, NoExpiry, Lifetime>;

// On the consumer's live tokens, each only when given, in this order and in one transaction: the scopes, the
// expiry, the reach. A failing statement rolls back the whole change.
database::DbStatus update_grants(const database::Pool& pool, std::string_view consumer_id,
                                 const std::optional<std::vector<std::string>>& scope_names, ExpiryChange expiry,
                                 const std::optional<std::string>& reach, const Clock& clock = {});

// The scope names of the consumer's newest live token; empty on any failure or when it has none.
std::vector<std::string> scopes_of(const database::Pool& pool, std::string_view consumer_id);

// The client name stored with the token; none when the row is missing, its name is NULL or the query fails (a
// warning "gateway token_store::client_name query failed for token_id {id}: {error}").
std::optional<std::string> client_name(const database::Pool& pool, std::string_view token_id);

}  // namespace corvane::gateway::token_store
