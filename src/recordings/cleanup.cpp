/*
 * Tidies the recordings folders at launch: it removes a stray marker file and staging folders, and
 * looks for other folders that still hold content. run_launch_cleanup does the sweeps first and
 * the search after them. A folder with content is not deleted but offered through a delayed event,
 * while an empty recorded source is handed to clear_leftover_source. Failed removals and failed
 * events are logged and do not stop the later steps.
 */
#include "recordings/cleanup.h"

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <utility>

#include "config/recording_preferences.h"
#include "recordings/leftover.h"
#include "recordings/transfer_names.h"
#include "util/json.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/path_within.h"
#include "util/tree_removal.h"
#include "util/utf8.h"

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::recordings::cleanup";

// The folder that holds `path`, a trailing separator not counting as a component; none at the top.
std::optional<fs::path> parent_of(const fs::path& path) {
  fs::path p = path.lexically_normal();
  // "/data/rec/" has an empty file name, so this first parent_path only drops the separator; the
  // one below then gives "/data".
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

// True when `folder` is the active root or holds it (links resolved as far as they exist).
bool holds_root(const fs::path& folder, const fs::path& root) {
  // An empty path names no folder, so it is answered before any comparison.
  if (folder.empty()) return false;
  return util::same_path_components(folder, root) || util::is_within_root(folder, root);
}

void remove_staging(const fs::path& staging) {
  std::error_code ec;
  // A folder, links followed; anything else of that name is not ours to touch.
  if (!fs::is_directory(staging, ec)) return;
  util::Status removed;
  // is_directory above followed links, so a link to a folder gets this far; symlink_status looks
  // at the entry itself and tells the two apart.
  if (fs::is_symlink(fs::symlink_status(staging, ec))) {
    // Only the link goes: its target may be a folder the user keeps elsewhere.
    if (!fs::remove(staging, ec)) removed = util::fail(ec ? ec.message() : "not found");
  } else {
    removed = util::remove_tree_nofollow(staging);
  }
  if (removed) {
    CZ_INFO("launch cleanup: removed orphan staging dir {}", util::redact_path(staging));
  } else {
    CZ_WARN("launch cleanup: could not remove orphan staging {} ({}); harmless, retries next launch",
            util::redact_path(staging), util::redact_paths_in_text(removed.error()));
  }
}

shell::Task<void> default_offer_wait() {
  co_await shell::sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(DOUBLE_STORE_OFFER_DELAY));
}

}  // namespace

DirContentState dir_content_state(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that is missing, unreadable or no directory ends here instead of throwing. It must
  // not count as empty: the callers neither offer nor clear an unavailable folder, for example one
  // on an unmounted drive.
  if (ec) return DirContentState::Unavailable;
  return it == fs::directory_iterator() ? DirContentState::Empty : DirContentState::NonEmpty;
}

void sweep_stray_marker(const fs::path& root) {
  const fs::path marker = root / INTENT_MARKER_NAME;
  struct stat st{};
  // lstat does not follow links, so a link or folder that bears the marker's name is left alone.
  if (::lstat(marker.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::error_code ec;
  if (fs::remove(marker, ec)) {
    // False without an error means the marker vanished after the lstat, which needs no log line.
    CZ_INFO("launch cleanup: removed stray intent-marker in active recordings root {}", util::redact_path(root));
  } else if (ec) {
    CZ_WARN("launch cleanup: could not remove stray intent-marker ({}); harmless, retries next launch",
            util::redact_paths_in_text(ec.message()));
  }
}

// Staging folders are looked for beside the root and beside the default folder, not inside them.
// With roots /data/a and /data/b both places are the same, and the second is skipped.
void sweep_stale_staging(const fs::path& root, const fs::path& default_folder) {
  std::optional<fs::path> handled;
  for (const auto& candidate : {parent_of(root), parent_of(default_folder)}) {
    if (!candidate) continue;
    const fs::path staging = *candidate / STAGING_FOLDER_NAME;
    if (handled && util::same_path_components(*handled, staging)) continue;
    // With only two candidates, remembering the first is enough to spot a repeat.
    if (!handled) handled = staging;
    remove_staging(staging);
  }
}

std::optional<fs::path> detect_double_store(const fs::path& root, const fs::path& default_folder) {
  // A default folder that is the active root, or contains it, holds the recordings in use and must
  // not be offered for cleanup.
  if (util::same_path_components(root, default_folder) || holds_root(default_folder, root)) return std::nullopt;
  if (dir_content_state(default_folder) != DirContentState::NonEmpty) return std::nullopt;
  return default_folder;
}

LeftoverPartition partition_leftover_sources(const std::vector<fs::path>& sources, const fs::path& root,
                                             const fs::path& default_folder) {
  LeftoverPartition out;
  for (const auto& source : sources) {
    // The default folder is left to detect_double_store, so it is not offered twice; a source that
    // holds the active root is in use.
    if (util::same_path_components(source, default_folder) || holds_root(source, root)) continue;
    switch (dir_content_state(source)) {
      case DirContentState::Empty:
        out.clear.push_back(source);
        break;
      case DirContentState::NonEmpty:
        out.offer.push_back(source);
        break;
      // In neither list, so the source stays recorded and is looked at again on a later launch.
      case DirContentState::Unavailable:
        break;
    }
  }
  return out;
}

void emit_double_store(shell::Shell& shell, const fs::path& folder, OfferWait wait) {
  CZ_INFO("launch cleanup: benign double-store at {} offered for cleanup (not auto-deleted)", util::redact_path(folder));
  if (!wait) wait = default_offer_wait;
  util::OrderedJson payload = util::OrderedJson::object();
  // Path bytes need not be valid UTF-8, but JSON text must be, so the path sent may differ from
  // the one on disk.
  payload["path"] = util::utf8_lossy(folder.native());
  shell::Shell* target = &shell;
  // The task runs on after this function returns. It owns its payload and wait, but holds the
  // shell by pointer, so the shell must outlive it; the closure must also live until the coroutine
  // ends, as its captures are read after the wait.
  shell.runtime().spawn_task([target, payload = std::move(payload), wait = std::move(wait)]() -> shell::Task<void> {
    shell::Task<void> pending = wait();
    co_await std::move(pending);
    if (auto sent = target->emit(DOUBLE_STORE_EVENT, payload); !sent) {
      CZ_WARN("launch cleanup: could not emit double-store offer ({})", sent.error());
    }
  });
}

void sweep_unfinished_staging(shell::KvStores& stores) {
  auto staging = load_unfinished_staging(stores);
  if (!staging) return;
  // Only a folder under the one fixed name: the record is a path from a file, not a licence to remove anything.
  if (staging->filename() == fs::path(STAGING_FOLDER_NAME)) {
    remove_staging(*staging);
    std::error_code ec;
    const bool still_there = fs::is_directory(*staging, ec) || fs::is_symlink(fs::symlink_status(*staging, ec));
    if (still_there) return;  // the removal failed and was logged: retried next launch
  }
  // Reached when no folder or link of that name remains, or when the record names some other
  // folder, which is left untouched. Either way the record has served its purpose.
  clear_unfinished_staging(stores);
}

void run_launch_cleanup(shell::Shell& shell, const fs::path& root, OfferWait wait) {
  const fs::path default_folder = config::get_default_recordings_folder();
  sweep_stray_marker(root);
  // The recorded staging folder may lie somewhere other than beside the current root or the
  // default folder, so the next sweep alone would not find it.
  sweep_unfinished_staging(shell.stores());
  sweep_stale_staging(root, default_folder);
  if (auto offered = detect_double_store(root, default_folder)) emit_double_store(shell, *offered, wait);
  const auto partition = partition_leftover_sources(load_leftover_sources(shell.stores()), root, default_folder);
  // Each folder gets its own task and event, so one launch can send several offers.
  for (const auto& folder : partition.offer) emit_double_store(shell, folder, wait);
  for (const auto& folder : partition.clear) clear_leftover_source(shell.stores(), folder);
}

}  // namespace corvane::recordings
