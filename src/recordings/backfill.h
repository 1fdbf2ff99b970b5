// The launch step that stores every meeting folder under the recordings root relative to it: rows written before
// folder paths were relative (or while the folder lay elsewhere) become valid again after the whole recordings
// folder moves.
//
// Rows that do not relativise under the root (relative rows, folders outside it, the root itself) are left as
// they are. Each rewrite stands alone: a failed one is logged ("folder_path backfill: failed to relativize
// meeting {} (left absolute): {}") and the loop goes on; an absolute row still resolves. An empty root (no home
// folder to place the default under) changes nothing: every absolute path would read as lying under it.
//
// Answers the number of rows rewritten (logged at info level when not zero), or the row query's error text.
// Blocking; runs inside the start-up sequence before the interface can reach the database.
#pragma once

#include <cstdint>
#include <filesystem>

#include "database/pool.h"
#include "util/result.h"

namespace corvane::recordings {

util::Result<std::uint64_t> backfill_relativize_folder_paths(const database::Pool& pool,
                                                             const std::filesystem::path& root);

}  // namespace corvane::recordings
