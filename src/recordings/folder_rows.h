// The meeting rows that store a folder, as the launch steps read and rewrite them: every row whose
// `folder_path` is neither NULL nor empty, in the database's own order, and the one-row rewrite of that column.
//
// Errors are the database's texts. Blocking (one pooled connection per call); any thread.
#pragma once

#include <string>
#include <vector>

#include "database/pool.h"
#include "util/result.h"

namespace corvane::recordings {

struct FolderPathRow {
  std::string id;
  std::string folder_path;  // as stored: relative to the recordings root, or absolute
  bool operator==(const FolderPathRow&) const = default;
};

util::Result<std::vector<FolderPathRow>> read_folder_path_rows(const database::Pool& pool);

// UPDATE meetings SET folder_path = ? WHERE id = ?.
util::Status rewrite_folder_path(const database::Pool& pool, const std::string& meeting_id,
                                 const std::string& folder_path);

}  // namespace corvane::recordings
