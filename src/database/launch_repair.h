// The repair sequence that start-up runs on a freshly opened database before the application state is
// registered: folder-path backfill, stale-path repair, reconcile of meetings left recording, the folders' files
// left unwritten, the folders of killed imports, transfer clean-up,
// retention sweep and the sweep of summary runs that an earlier process left unfinished. No step can stop the
// sequence: each one's failure (an error or an escaping exception) is logged and the next step runs.
//
// The steps owned by meeting finalisation and by recordings location and transfer come in as services; a service
// that is not installed is skipped.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "database/app_state.h"
#include "database/pool.h"
#include "database/sqlite.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::database {

inline constexpr std::string_view SUMMARY_INTERRUPTED_ERROR = "Summary generation was interrupted by an app restart";

struct StalePathRepairReport {
  std::uint64_t examined = 0;
  std::uint64_t repaired = 0;
  std::uint64_t left_absolute = 0;
};

struct LaunchRepairServices {
  // Rows rewritten relative to the root, or the error text.
  std::function<util::Result<std::uint64_t>(const Pool&, const std::filesystem::path& root)>
      backfill_relativize_folder_paths;
  std::function<util::Result<StalePathRepairReport>(const Pool&, const std::filesystem::path& root)>
      repair_stale_folder_paths;
  std::function<void(const StalePathRepairReport&)> emit_stale_path_repair_outcome;
  std::function<void(const Pool&, const std::filesystem::path& root)> reconcile_recording_rows_at_launch;
  // The meeting folders' files that could not be written after their rows changed (a full disk), written again
  // from the rows.
  std::function<void(const Pool&, const std::filesystem::path& root)> rewrite_stale_folder_copies;
  // The folders of imports a killed process left before their rows were committed.
  std::function<void(shell::Shell&, const Pool&, const std::filesystem::path& root)> remove_unfinished_imports;
  std::function<void(shell::Shell&, const std::filesystem::path& root)> run_launch_cleanup;
  std::function<void(shell::Shell&, const Pool&)> run_launch_retention_sweep;
};

// The recordings root for the sequence, and whether it is the user's own: false when stored recording
// preferences exist but cannot be read, so the root is only the default folder.
struct LaunchRecordingsRoot {
  std::filesystem::path root;
  bool from_readable_preferences = true;
};
LaunchRecordingsRoot resolve_launch_recordings_root(shell::KvStores& stores);

// Resolves every run still 'PENDING', 'pending', 'PROCESSING' or 'processing' in one statement: a run with a
// backup is restored to that summary as a failed regeneration ('completed'), one without ends 'failed'. Answers
// the number of rows changed.
DbResult<std::int64_t> sweep_orphaned_processes(const Pool& pool);

// Runs the steps in order on `pool`.
void run_launch_repair(shell::Shell& shell, const Pool& pool, const LaunchRepairServices& services);

// The sequence as start-up's repair step list (one step that runs them all).
std::vector<LaunchRepairStep> launch_repair_steps(shell::Shell& shell, LaunchRepairServices services);

}  // namespace corvane::database
