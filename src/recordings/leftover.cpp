/*
 * Keeps two records of unfinished transfer work in the recording preferences store: the list of
 * leftover source folders and the one staging folder in progress. The functions that add, clear or
 * record take the preferences lock around their store access, while the plain load and save
 * functions take none. A caller that loads the list, changes it and saves it must therefore hold
 * that lock itself, as add_leftover_source does.
 */
#include "recordings/leftover.h"

#include <algorithm>
#include <exception>
#include <string>

#include "config/recording_preferences.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/path_within.h"
#include "util/utf8.h"

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::recordings::leftover";

}  // namespace

std::vector<fs::path> load_leftover_sources(shell::KvStores& stores) {
  auto store = stores.open(config::RECORDING_PREFERENCES_STORE);
  if (!store) {
    CZ_WARN("transfer leftover: failed to access store, treating as empty: {}",
            util::redact_paths_in_text(store.error()));
    return {};
  }
  auto value = (*store)->get(LEFTOVER_SOURCES_KEY);
  if (!value || !value->is_array()) return {};
  std::vector<fs::path> out;
  out.reserve(value->size());
  for (const auto& entry : *value) {
    // One entry of another type discards the entire list: ["/a", 5] loads as empty, not as "/a"
    // alone.
    if (!entry.is_string()) return {};
    out.emplace_back(entry.get<std::string>());
  }
  return out;
}

// The error texts are returned unredacted and may name paths, so a caller that logs them redacts
// them first, as the add and clear functions below do.
util::Status save_leftover_sources(shell::KvStores& stores, const std::vector<fs::path>& sources) {
  auto store = stores.open(config::RECORDING_PREFERENCES_STORE);
  if (!store) return util::fail("failed to access store: " + store.error());
  util::OrderedJson list = util::OrderedJson::array();
  try {
    // Stores text that is valid UTF-8 even when the path's own bytes are not.
    for (const auto& source : sources) list.push_back(util::utf8_lossy(source.native()));
  } catch (const std::exception& e) {
    return util::fail(std::string("failed to serialize: ") + e.what());
  }
  if (auto saved = (*store)->put(LEFTOVER_SOURCES_KEY, std::move(list)); !saved) {
    return util::fail("failed to save store to disk: " + saved.error());
  }
  return util::ok();
}

// Works on a copy and keeps the spelling already stored: with "/a/rec" in the list, adding
// "/a/rec/" changes nothing.
std::vector<fs::path> with_path_added(const std::vector<fs::path>& sources, const fs::path& path) {
  std::vector<fs::path> out = sources;
  const bool known = std::any_of(sources.begin(), sources.end(),
                                 [&](const fs::path& entry) { return util::same_path_components(entry, path); });
  if (!known) out.push_back(path);
  return out;
}

void add_leftover_source(shell::KvStores& stores, const fs::path& path) {
  // Taken before the load, because a list read outside the lock could be outdated by the time it
  // is saved.
  auto lock = config::lock_recording_preferences();
  auto list = with_path_added(load_leftover_sources(stores), path);
  if (auto saved = save_leftover_sources(stores, list); !saved) {
    CZ_WARN("transfer leftover: could not persist leftover source {}: {}", util::redact_path(path),
            util::redact_paths_in_text(saved.error()));
  }
}

void clear_leftover_source(shell::KvStores& stores, const fs::path& path) {
  auto lock = config::lock_recording_preferences();
  auto list = load_leftover_sources(stores);
  // Compares by components, so a folder is found even if it was stored with a trailing separator.
  // When nothing matches, the same list is saved again.
  std::erase_if(list, [&](const fs::path& entry) { return util::same_path_components(entry, path); });
  if (auto saved = save_leftover_sources(stores, list); !saved) {
    CZ_WARN("transfer leftover: could not clear leftover source {}: {}", util::redact_path(path),
            util::redact_paths_in_text(saved.error()));
  }
}

// Returns a failure instead of logging it, so that the caller can stop before it makes a folder
// that no record points to. A new record replaces the previous one, since the key holds a single
// path.
util::Status record_unfinished_staging(shell::KvStores& stores, const fs::path& staging) {
  auto lock = config::lock_recording_preferences();
  auto store = stores.open(config::RECORDING_PREFERENCES_STORE);
  if (!store) return util::fail("failed to access store: " + store.error());
  if (auto saved = (*store)->put(UNFINISHED_STAGING_KEY, util::utf8_lossy(staging.native())); !saved) {
    return util::fail("failed to save store to disk: " + saved.error());
  }
  return util::ok();
}

void clear_unfinished_staging(shell::KvStores& stores) {
  auto lock = config::lock_recording_preferences();
  auto store = stores.open(config::RECORDING_PREFERENCES_STORE);
  if (!store) {
    CZ_WARN("transfer staging: could not clear the unfinished staging record: {}",
            util::redact_paths_in_text(store.error()));
    return;
  }
  // Without a record, remove is not called.
  if ((*store)->has(UNFINISHED_STAGING_KEY)) (void)(*store)->remove(UNFINISHED_STAGING_KEY);
}

std::optional<fs::path> load_unfinished_staging(shell::KvStores& stores) {
  auto store = stores.open(config::RECORDING_PREFERENCES_STORE);
  if (!store) return std::nullopt;
  auto value = (*store)->get(UNFINISHED_STAGING_KEY);
  // An empty string counts as no record, so a caller that gets a value has a non-empty path.
  if (!value || !value->is_string() || value->get<std::string>().empty()) return std::nullopt;
  return fs::path(value->get<std::string>());
}

}  // namespace corvane::recordings
