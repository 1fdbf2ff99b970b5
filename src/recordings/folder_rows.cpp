/*
 * Reads the meetings that store a folder and rewrites that column for one meeting, turning
 * database errors into plain texts.
 */
#include "recordings/folder_rows.h"

namespace corvane::recordings {

// A column that cannot be read ends the query with its error, so the caller gets the full list or
// a failure, not a partial list.
util::Result<std::vector<FolderPathRow>> read_folder_path_rows(const database::Pool& pool) {
  auto conn = pool.acquire();
  if (!conn) return util::fail(conn.error().text());
  auto rows = conn->get().query<FolderPathRow>(
      "SELECT id, folder_path FROM meetings WHERE folder_path IS NOT NULL AND folder_path != ''", {},
      [](database::Statement& s) -> database::DbResult<FolderPathRow> {
        auto id = s.get_text(0);
        if (!id) return std::unexpected(id.error());
        auto folder = s.get_text(1);
        if (!folder) return std::unexpected(folder.error());
        return FolderPathRow{std::move(*id), std::move(*folder)};
      });
  if (!rows) return util::fail(rows.error().text());
  return std::move(*rows);
}

// The number of rows changed is not looked at here, and the path is stored exactly as given.
util::Status rewrite_folder_path(const database::Pool& pool, const std::string& meeting_id,
                                 const std::string& folder_path) {
  auto done = pool.execute("UPDATE meetings SET folder_path = ? WHERE id = ?",
                           {database::Value(folder_path), database::Value(meeting_id)});
  if (!done) return util::fail(done.error().text());
  return util::ok();
}

}  // namespace corvane::recordings
