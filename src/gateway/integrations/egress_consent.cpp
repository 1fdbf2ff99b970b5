/*
 * Stores and looks up the user's verdict on each destination a client wants to post to. A caller
 * turns a URL into a key with host_of and passes the same key to state_for, request and decide;
 * they compare it as plain text, so a key built another way finds no row. Lookups fall back to
 * pending, while writes hand back their database error.
 */
#include "gateway/integrations/egress_consent.h"

#include <fmt/format.h>

#include "util/time_format.h"
#include "util/url.h"

namespace corvane::gateway::egress_consent {

namespace {
using database::Value;

Value text(std::string_view s) { return Value(std::string(s)); }
std::string now_text() { return util::rfc3339(util::now_utc()); }
}  // namespace

std::string_view name(ConsentState state) {
  switch (state) {
    case ConsentState::Allowed: return "allowed";
    case ConsentState::Denied: return "denied";
    case ConsentState::Pending: break;
  }
  return "pending";
}

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

std::uint16_t port_or_default(std::string_view scheme, std::optional<std::uint16_t> port) {
  return port ? *port : default_port(scheme);
}

std::optional<std::string> host_of(std::string_view url) {
  auto parsed = util::parse_url(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return std::nullopt;
  return fmt::format("{}://{}:{}", parsed->scheme, *parsed->host, port_or_default(parsed->scheme, parsed->port));
}

ConsentState state_for(const database::Pool& pool, std::string_view consumer_id, std::string_view key) {
  auto c = pool.acquire();
  if (!c) return ConsentState::Pending;
  auto state = (*c)->query_optional<std::string>(
      "SELECT state FROM gateway_egress_consent WHERE consumer_id = ? AND host = ?",
      std::vector<Value>{text(consumer_id), text(key)}, [](const database::Statement& s) { return s.get_text(0); });
  // The outer test is a failed query, the inner one a pair without a row.
  if (!state || !*state) return ConsentState::Pending;
  if (**state == "allowed") return ConsentState::Allowed;
  if (**state == "denied") return ConsentState::Denied;
  return ConsentState::Pending;
}

// The upsert needs the pair (consumer_id, host) to be unique. A later decision replaces both state
// and time, and passing Pending reopens a decided pair.
database::DbStatus decide(const database::Pool& pool, std::string_view consumer_id, std::string_view key,
                          ConsentState state) {
  auto done = pool.execute(
      "INSERT INTO gateway_egress_consent (consumer_id, host, state, decided_at) VALUES (?, ?, ?, ?) "
      "ON CONFLICT(consumer_id, host) DO UPDATE SET state = excluded.state, decided_at = excluded.decided_at",
      {text(consumer_id), text(key), text(name(state)), Value(now_text())});
  if (!done) return database::db_fail(done.error());
  return {};
}

database::DbStatus deny(const database::Pool& pool, std::string_view consumer_id, std::string_view key) {
  return decide(pool, consumer_id, key, ConsentState::Denied);
}

database::DbStatus request(const database::Pool& pool, std::string_view consumer_id, std::string_view key,
                           const std::function<void()>& on_new_request) {
  auto inserted = pool.execute(
      "INSERT OR IGNORE INTO gateway_egress_consent (consumer_id, host, state, decided_at) VALUES (?, ?, ?, ?)",
      {text(consumer_id), text(key), text("pending"), Value(now_text())});
  if (!inserted) return database::db_fail(inserted.error());
  // The ignored insert reports 0 changed rows, so a repeated request stays silent. For a pending
  // row decided_at holds the time of asking.
  if (*inserted > 0 && on_new_request) on_new_request();
  return {};
}

}  // namespace corvane::gateway::egress_consent
