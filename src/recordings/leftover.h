// The leftover sources: old recordings trees that a move copied and switched away from but could not remove. The
// list is the key "transfer_leftover_sources" of the shell's store file recording_preferences.json (the store of
// the recording preferences), a JSON array of full folder paths in the order they were added; no two entries
// name the same components (a doubled or trailing separator makes no difference).
//
// Loading never fails: an unopenable store is an empty list (with a warning), a missing key or a value that is
// not an array of strings is an empty list (silently), so an add over a malformed value stores a one-element list.
// Adding and clearing never fail either: a store that cannot be written is logged as a warning and the list stays
// as it was on disk. Only this key of the store is ever written here.
//
// Concurrency: add and clear hold the recording preferences' one lock across their load, change and save, like
// every writer of that store file, so concurrent adds never lose an entry. Blocking (the store file); any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "shell/shell.h"
#include "util/result.h"

namespace corvane::recordings {

inline constexpr std::string_view LEFTOVER_SOURCES_KEY = "transfer_leftover_sources";

std::vector<std::filesystem::path> load_leftover_sources(shell::KvStores& stores);

// Stores the whole list. Errors: "failed to access store: {e}", "failed to serialize: {e}", "failed to save
// store to disk: {e}".
util::Status save_leftover_sources(shell::KvStores& stores, const std::vector<std::filesystem::path>& sources);

// The list unchanged when an entry names the same components as `path`, else `path` appended.
std::vector<std::filesystem::path> with_path_added(const std::vector<std::filesystem::path>& sources,
                                                   const std::filesystem::path& path);

// Adds the folder (the list is saved even when it already held it); a failed save is logged.
void add_leftover_source(shell::KvStores& stores, const std::filesystem::path& path);

// Drops every entry naming the same components as the folder; a failed save is logged.
void clear_leftover_source(shell::KvStores& stores, const std::filesystem::path& path);

// The staging folder of the transfer under way, a full path in the same store under this key: recorded before the
// folder is made and cleared once it is committed or removed, so a launch after a killed transfer finds it in
// whatever destination the user picked. Recording fails with the store's texts as `save_leftover_sources`; a
// failed clear is logged; loading answers none for an absent or malformed value.
inline constexpr std::string_view UNFINISHED_STAGING_KEY = "transfer_unfinished_staging";
util::Status record_unfinished_staging(shell::KvStores& stores, const std::filesystem::path& staging);
void clear_unfinished_staging(shell::KvStores& stores);
std::optional<std::filesystem::path> load_unfinished_staging(shell::KvStores& stores);

}  // namespace corvane::recordings
