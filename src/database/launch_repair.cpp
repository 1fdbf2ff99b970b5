#include "database/launch_repair.h"

#include <sys/stat.h>

#include <exception>
#include <memory>

#include "config/recording_preferences.h"
#include "database/repository_sql.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::database {

namespace {
constexpr std::string_view kLogTarget = "corvane::database::launch_repair";
namespace fs = std::filesystem;

// Runs one step so that an exception escaping a service is contained like an error.
template <class F>
void contained(std::string_view step, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    CZ_WARN("launch repair step {} failed (continuing): {}", step, util::redact_paths_in_text(e.what()));
  } catch (...) {
    CZ_WARN("launch repair step {} failed (continuing)", step);
  }
}
}  // namespace

LaunchRecordingsRoot resolve_launch_recordings_root(shell::KvStores& stores) {
  LaunchRecordingsRoot out;
  out.root = config::get_recordings_root(stores);
  auto store = stores.open(config::RECORDING_PREFERENCES_STORE);
  if (!store) {
    // A store that cannot be opened although it exists holds preferences we could not read.
    out.from_readable_preferences = false;
    return out;
  }
  auto stored = (*store)->get(config::PREFERENCES_KEY);
  if (stored && !config::recording_preferences_from_json(*stored)) out.from_readable_preferences = false;
  return out;
}

DbResult<std::int64_t> sweep_orphaned_processes(const Pool& pool) {
  // Every right-hand side reads the row as it was before the statement: `result` takes the old backup although
  // the same statement clears it.
  static constexpr std::string_view SQL = R"sql(UPDATE summary_processes SET
    status = CASE WHEN result_backup IS NOT NULL THEN 'completed' ELSE 'failed' END,
    error = CASE WHEN result_backup IS NOT NULL THEN NULL ELSE ?1 END,
    regeneration_failed = CASE WHEN result_backup IS NOT NULL THEN 1 ELSE 0 END,
    result = CASE WHEN result_backup IS NOT NULL THEN result_backup ELSE result END,
    result_backup = NULL,
    result_backup_timestamp = NULL,
    current_attempt = NULL,
    updated_at = ?2
  WHERE status IN ('PENDING', 'pending', 'PROCESSING', 'processing'))sql";
  return pool.execute(SQL, {Value(std::string(SUMMARY_INTERRUPTED_ERROR)), Value(repo_sql::now_rfc3339())});
}

void run_launch_repair(shell::Shell& shell, const Pool& pool, const LaunchRepairServices& services) {
  // 1. The root, taken once for steps 2 to 5.
  LaunchRecordingsRoot root;
  contained("recordings root", [&] { root = resolve_launch_recordings_root(shell.stores()); });
  if (root.root.empty()) root.root = config::get_default_recordings_folder();

  if (!root.from_readable_preferences) {
    // Rewriting rows against a default root would move paths away from where the user's recordings are.
    CZ_WARN(
        "recording preferences could not be read; folder_path backfill and stale-path repair skipped (rows left "
        "as-is)");
  } else {
    // 2. Folder-path backfill.
    if (services.backfill_relativize_folder_paths) {
      contained("folder_path backfill", [&] {
        auto n = services.backfill_relativize_folder_paths(pool, root.root);
        if (!n) {
          CZ_WARN("folder_path backfill failed (rows left absolute, still resolvable): {}",
                  util::redact_paths_in_text(n.error()));
        }
      });
    }
    // 3. Stale-path repair.
    if (services.repair_stale_folder_paths) {
      contained("stale-path repair", [&] {
        auto report = services.repair_stale_folder_paths(pool, root.root);
        if (!report) {
          CZ_WARN("stale-path repair failed (rows left as-is): {}", util::redact_paths_in_text(report.error()));
          return;
        }
        if (report->examined > 0) {
          CZ_INFO("stale-path repair: examined {} candidate row(s), repaired {}, left absolute {}", report->examined,
                  report->repaired, report->left_absolute);
        }
        if (services.emit_stale_path_repair_outcome) services.emit_stale_path_repair_outcome(*report);
      });
    }
  }

  // 4. Meetings left recording, title backfill, audio rebuild (which runs on in the background).
  if (services.reconcile_recording_rows_at_launch) {
    contained("reconcile", [&] { services.reconcile_recording_rows_at_launch(pool, root.root); });
  }
  // Folder files a full disk kept from following their rows; only against the user's own root, where the rows'
  // folders are.
  if (services.rewrite_stale_folder_copies && root.from_readable_preferences) {
    contained("stale folder copies", [&] { services.rewrite_stale_folder_copies(pool, root.root); });
  }
  // Imports cut off before their rows were committed.
  if (services.remove_unfinished_imports) {
    contained("unfinished imports", [&] { services.remove_unfinished_imports(shell, pool, root.root); });
  }
  // 5. Leftovers of an interrupted recordings transfer.
  if (services.run_launch_cleanup) {
    contained("transfer clean-up", [&] { services.run_launch_cleanup(shell, root.root); });
  }
  // 6. Retention.
  if (services.run_launch_retention_sweep) {
    contained("retention sweep", [&] { services.run_launch_retention_sweep(shell, pool); });
  }
  // 7. Summary runs that the exit cut off.
  contained("summary orphan sweep", [&] {
    auto n = sweep_orphaned_processes(pool);
    if (!n) {
      CZ_WARN("summary orphan sweep failed (rows left as-is): {}", n.error().text());
    } else if (*n > 0) {
      CZ_INFO("summary orphan sweep resolved {} interrupted generation(s)", *n);
    }
  });
}

std::vector<LaunchRepairStep> launch_repair_steps(shell::Shell& shell, LaunchRepairServices services) {
  auto shared = std::make_shared<LaunchRepairServices>(std::move(services));
  return {[&shell, shared](const Pool& pool) { run_launch_repair(shell, pool, *shared); }};
}

}  // namespace corvane::database
