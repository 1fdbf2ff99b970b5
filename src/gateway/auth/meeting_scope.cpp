/*
 * Resolves a token to the set of meetings its consumer may see, and guards single meetings or jobs
 * with it. Two lookups lead from token to consumer to mode text, which `scope_from_mode` parses.
 * Absent data widens the scope to every meeting while a failed read is an error, so the two must
 * stay distinct along the whole path.
 */
#include "gateway/auth/meeting_scope.h"

#include "util/log.h"
#include "util/split.h"
#include "util/utf8.h"

namespace corvane::gateway::meeting_scope {
namespace {

constexpr std::string_view kLogTarget = "app_lib::gateway::meeting_scope";

using database::Value;

// The first column of the row as text; none for no row, NULL, or a value that is not text.
database::DbResult<std::optional<std::string>> text_of(const database::Pool& pool, std::string_view sql,
                                                       std::string_view key) {
  auto c = pool.acquire();
  if (!c) return database::db_fail(c.error());
  auto value = (*c)->query_optional<std::optional<std::string>>(
      sql, std::vector<Value>{Value(std::string(key))},
      [](const database::Statement& s) -> database::DbResult<std::optional<std::string>> {
        auto type = s.column_type(0);
        if (!type) return database::db_fail(type.error());
        if (*type != SQLITE_TEXT) return std::optional<std::string>();
        return s.get_opt_text(0);
      });
  if (!value) return database::db_fail(value.error());
  // Flattens two levels of absence: no row (outer) and a NULL or non-text column (inner).
  return value->value_or(std::nullopt);
}

}  // namespace

// For example " m1, ,m2" gives {m1, m2}. A lone "," gives an empty set, which shows no meeting at
// all, and in "all,m1" the word "all" is an ordinary id, not a wildcard.
MeetingScope scope_from_mode(const std::optional<std::string>& mode) {
  if (!mode) return MeetingScope::every();
  const std::string_view trimmed = util::utf8_trim(*mode);
  if (trimmed.empty() || trimmed == "all") return MeetingScope::every();
  std::set<std::string, std::less<>> ids;
  for (std::string_view piece : util::split_keeping_empty(*mode, ',')) {
    piece = util::utf8_trim(piece);
    if (!piece.empty()) ids.emplace(piece);
  }
  return MeetingScope::only(std::move(ids));
}

util::Result<MeetingScope> scope_for_token(const database::Pool& pool, std::string_view token_id) {
  auto consumer = text_of(pool, "SELECT consumer_id FROM gateway_tokens WHERE id = ?", token_id);
  // The error has to be handled before the empty case below, which grants every meeting; merging
  // them would open the scope on a database failure.
  if (!consumer) {
    CZ_WARN("meeting scope: could not read the consumer of token {}: {}; failing closed", token_id,
            consumer.error().text());
    return util::fail(consumer.error().text());
  }
  if (!*consumer) return MeetingScope::every();
  auto mode = text_of(pool, "SELECT meeting_scope_mode FROM gateway_consumers WHERE id = ?", **consumer);
  if (!mode) {
    CZ_WARN("meeting scope: could not read the mode of consumer {}: {}; failing closed", **consumer,
            mode.error().text());
    return util::fail(mode.error().text());
  }
  return scope_from_mode(*mode);
}

bool job_visible(const MeetingScope& scope, const std::optional<std::string>& meeting_id) {
  if (!meeting_id) return scope.all;
  return scope.contains(*meeting_id);
}

GwResult<void> require_visible(const database::Pool& pool, std::string_view token_id,
                               const std::optional<std::string>& meeting_id) {
  auto scope = scope_for_token(pool, token_id);
  // The caller gets a fixed text, because `scope_for_token` has already logged the cause.
  if (!scope) return std::unexpected(GatewayError::internal("could not resolve the caller's meeting scope"));
  if (!job_visible(*scope, meeting_id)) return std::unexpected(GatewayError::not_found());
  return {};
}

GwResult<void> require_in_scope(const database::Pool& pool, std::string_view token_id, std::string_view meeting_id) {
  // The optional is filled even for an empty id, so the rule for jobs without a meeting does not
  // apply here.
  return require_visible(pool, token_id, std::string(meeting_id));
}

}  // namespace corvane::gateway::meeting_scope
