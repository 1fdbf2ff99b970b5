// The launch clean-up of what recordings transfers leave behind, run once by the launch repair with the active
// recordings root (after the reconcile of meetings left recording, before the retention sweep).
//
// It removes only what is safe to remove and offers the rest:
//   - a stray ".transfer-intent" regular file directly in the active root (never a link or a folder of that name,
//     never a marker in any other folder);
//   - the staging folder of a transfer that did not finish, wherever its record (leftover.h) says it is, when
//     the record names a ".corvane-recordings.staging" folder; the record is cleared once nothing is left there;
//   - ".corvane-recordings.staging" beside the active root and beside the default recordings folder (each parent
//     once); a link in its place is removed as a link, its target untouched;
//   - the default recordings folder, when it holds anything while the active root is elsewhere, and every leftover
//     source (leftover.h) that still holds anything, are offered to the interface with the event
//     "recordings-cleanup-double-store" {"path"}; nothing offered is ever removed here. A leftover whose folder is
//     empty is dropped from the list; one that cannot be listed (removed, unmounted) stays, silently.
// A folder that holds the active root is never offered: deleting it would delete the recordings in use.
//
// Errors: none reach the caller; each step logs its own failure and the next step runs. Removals never follow
// links. Concurrency: blocking file operations on the calling thread; each offer is sent from its own task on the
// shell's runtime after the offer wait (500 ms), so the clean-up never waits for them and several offers arrive
// in no fixed order.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/runtime.h"
#include "shell/shell.h"

namespace corvane::recordings {

inline constexpr std::string_view DOUBLE_STORE_EVENT = "recordings-cleanup-double-store";
inline constexpr std::chrono::milliseconds DOUBLE_STORE_OFFER_DELAY{500};

// What an offer task awaits before it sends its event; empty: DOUBLE_STORE_OFFER_DELAY on the runtime's timer.
using OfferWait = std::function<shell::Task<void>()>;

enum class DirContentState {
  Empty,        // lists no entry
  NonEmpty,     // lists at least one entry of any kind, hidden ones included
  Unavailable,  // cannot be listed: missing, not a folder, not permitted, not mounted
};
DirContentState dir_content_state(const std::filesystem::path& folder);

// Removes root/".transfer-intent" when it is a regular file (not following links).
void sweep_stray_marker(const std::filesystem::path& root);

// Removes the staging folder the store records as unfinished (only under its fixed name) and clears the record.
void sweep_unfinished_staging(shell::KvStores& stores);

// Removes the staging folder beside the root and beside the default folder (a shared parent is handled once).
void sweep_stale_staging(const std::filesystem::path& root, const std::filesystem::path& default_folder);

// The default folder when it holds anything and neither is it the root nor does it hold the root.
std::optional<std::filesystem::path> detect_double_store(const std::filesystem::path& root,
                                                         const std::filesystem::path& default_folder);

struct LeftoverPartition {
  std::vector<std::filesystem::path> offer;  // still hold something
  std::vector<std::filesystem::path> clear;  // emptied by the user
};
// In list order. The default folder (handled by detect_double_store), a folder that holds the active root and a
// folder that cannot be listed land in neither list and so stay listed.
LeftoverPartition partition_leftover_sources(const std::vector<std::filesystem::path>& sources,
                                             const std::filesystem::path& root,
                                             const std::filesystem::path& default_folder);

// Logs the offer and starts the task that sends it after `wait`; a failed send is logged.
void emit_double_store(shell::Shell& shell, const std::filesystem::path& folder, OfferWait wait = {});

// The whole clean-up, in the order of the list above. Never fails.
void run_launch_cleanup(shell::Shell& shell, const std::filesystem::path& root, OfferWait wait = {});

}  // namespace corvane::recordings
