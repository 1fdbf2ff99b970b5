/*
 * Rewrites stored meeting folder paths to paths relative to the recordings root. All rows are read
 * first and then written back one by one, so only a failed read ends the call with an error.
 */
#include "recordings/backfill.h"

#include "recordings/folder_rows.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_path.h"

namespace corvane::recordings {
namespace {
constexpr std::string_view kLogTarget = "corvane::recordings::backfill";
}  // namespace

util::Result<std::uint64_t> backfill_relativize_folder_paths(const database::Pool& pool,
                                                             const std::filesystem::path& root) {
  if (root.empty()) return std::uint64_t{0};
  auto rows = read_folder_path_rows(pool);
  if (!rows) return util::fail(rows.error());
  std::uint64_t rewritten = 0;
  for (const auto& row : *rows) {
    // A row rewritten earlier is now relative and yields nothing here, so repeated runs leave it
    // alone.
    auto relative = util::relativize_under_root(row.folder_path, root);
    if (!relative) continue;
    if (auto done = rewrite_folder_path(pool, row.id, *relative); !done) {
      // The row is named by its id, and paths in the error text are redacted, which keeps folder
      // names out of the log.
      CZ_WARN("folder_path backfill: failed to relativize meeting {} (left absolute): {}", row.id,
              util::redact_paths_in_text(done.error()));
      continue;
    }
    ++rewritten;
  }
  if (rewritten > 0) CZ_INFO("folder_path backfill: relativized {} row(s) under recordings_root", rewritten);
  return rewritten;
}

}  // namespace corvane::recordings
