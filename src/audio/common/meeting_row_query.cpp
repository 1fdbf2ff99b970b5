/*
 * Runs the caller's SQL on a leased connection and turns a failed lease or query into plain error
 * text.
 */
#include "audio/common/meeting_row_query.h"

#include "database/sqlite.h"

namespace corvane::audio::common {

util::Result<std::vector<std::optional<std::string>>> query_meeting_text(const database::Pool& pool,
                                                                          std::string_view sql,
                                                                          const std::string& meeting_id) {
  auto lease = pool.acquire();
  if (!lease) return util::fail(lease.error().text());
  const database::Value params[] = {database::Value(meeting_id)};
  // An optional per row keeps NULL apart from empty text: a NULL column gives a list of one empty
  // optional.
  auto rows = lease->get().query<std::optional<std::string>>(
      sql, params, [](database::Statement& row) { return row.get_opt_text(0); });
  if (!rows) return util::fail(rows.error().text());
  return std::move(*rows);
}

}  // namespace corvane::audio::common
