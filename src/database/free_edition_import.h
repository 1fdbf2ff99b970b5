// Importing the free edition's meetings: every row of its `meetings` table whose id we do not have yet is added
// (id, title, times and folder only), and its meeting folder is copied into our recordings root so that the new
// row never points at the free edition's own files. Run again, it adds only what is still missing.
//
// The free edition's database is opened read-only, with trusted_schema off and in defensive mode. A folder is
// copied only when its name is a meeting-folder name and it lies (after resolving links) below the free
// edition's recordings root; symbolic links inside are skipped, the tree may be 32 levels deep and the copy has
// a size cap. An existing folder of the same name is never merged into: the copy takes a fresh name.
//
// The import is one of the destructive recordings operations: it refuses while a recording runs and holds the
// process-wide transfer flag while it reads and copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/app_state.h"
#include "database/pool.h"
#include "database/sqlite.h"
#include "shell/dispatcher.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/meeting_folder_guard.h"
#include "util/meeting_folder_path.h"
#include "util/result.h"

namespace corvane::database {

inline constexpr std::uint8_t TRANSFER_KIND_IMPORT = 4;
inline constexpr std::uint64_t DEFAULT_IMPORT_FOLDER_CAP_BYTES = 16ull << 30;  // 16 GiB per meeting folder
inline constexpr int MAX_IMPORT_FOLDER_DEPTH = 32;

// The exclusion shared by every destructive recordings operation. Recording session control owns the real
// flags and installs them at start-up; until it does, flags of this unit stand in (so that imports still exclude
// each other) and no recording is seen.
struct DestructiveOpsGate {
  std::function<bool()> recording_blocks_destructive_ops;
  std::atomic<bool>* transfer_in_progress = nullptr;
  std::atomic<std::uint8_t>* transfer_kind = nullptr;
};
void install_destructive_ops_gate(DestructiveOpsGate gate);
DestructiveOpsGate destructive_ops_gate();

struct HalvyMeetingRow {
  std::string id, title, created_at, updated_at;
  std::optional<std::string> folder_path;
};

struct HalvyMeetingsImportSummary {
  std::uint64_t imported = 0;
  std::uint64_t skipped_existing = 0;
  std::uint64_t files_copied = 0;
};
util::OrderedJson to_json(const HalvyMeetingsImportSummary& summary);

struct FreeEditionImportOptions {
  std::filesystem::path recordings_root;       // ours
  std::filesystem::path free_recordings_root;  // the free edition's; folders elsewhere are not copied
  std::uint64_t max_folder_bytes = DEFAULT_IMPORT_FOLDER_CAP_BYTES;
};

// Folders under our root are stored relative to it, by the one rule of every folder_path writer.
using util::relativize_under_root;

// The meeting-folder name pattern lives with the guard of destructive folder operations.
using util::is_meeting_folder_name;

// The read-only, hardened connection to the free edition's database.
DbResult<Connection> open_free_edition_database(const std::filesystem::path& path);

util::Result<HalvyMeetingsImportSummary> import_meetings_from_pool(Connection& free_db, const Pool& app_pool,
                                                                   const FreeEditionImportOptions& options,
                                                                   const DestructiveOpsGate& gate);

// The text to store as folder_path (possibly after copying the folder, which raises `files_copied`), or none.
std::optional<std::string> resolve_import_folder_path(const std::optional<std::string>& raw,
                                                      const FreeEditionImportOptions& options,
                                                      std::uint64_t& files_copied);

// The import_halvy_edition_meetings command.
shell::CommandOutcome import_halvy_edition_meetings_command(shell::Shell& shell, const std::shared_ptr<AppState>& app);

std::vector<shell::CommandEntry> free_edition_import_commands();

}  // namespace corvane::database
