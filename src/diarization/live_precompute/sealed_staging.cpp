/*
 * Keeps a process-wide, insertion-ordered list of sealed workers, from which a later run takes its
 * entry by folder. Every access locks the registry's mutex, while aborting and logging happen
 * after it is released.
 */
#include "diarization/live_precompute/sealed_staging.h"

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::diarization::live_precompute {
namespace {
constexpr std::string_view kLogTarget = "corvane::diarization::live_precompute";
namespace fs = std::filesystem;

struct Registry {
  std::mutex mutex;
  std::vector<std::pair<fs::path, PendingStagedDiarization>> entries;  // oldest first
};

// Built on first use, which C++ makes thread-safe.
Registry& registry() {
  static Registry r;
  return r;
}

// "/rec/a/../b/" normalises to "/rec/b/", whose filename is empty, and so becomes "/rec/b". A bare
// root has no relative path and stays as it is. The work is purely textual: the folder need not
// exist and symbolic links are not resolved.
fs::path key_of(const fs::path& folder) {
  fs::path key = folder.lexically_normal();
  if (key.has_relative_path() && key.filename().empty()) key = key.parent_path();
  return key;
}

// The caller must hold r.mutex. Stopping at the first match is enough, since register_sealed
// removes a key before adding it.
std::optional<PendingStagedDiarization> remove_locked(Registry& r, const fs::path& key) {
  for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
    if (it->first == key) {
      auto entry = std::move(it->second);
      r.entries.erase(it);
      return entry;
    }
  }
  return std::nullopt;
}

void abort_worker(const std::optional<PendingStagedDiarization>& entry) {
  if (entry && entry->worker) entry->worker->abort();
}

}  // namespace

void register_sealed(const fs::path& meeting_folder, PendingStagedDiarization entry) {
  const fs::path key = key_of(meeting_folder);
  // Declared outside the locked block so that displaced entries outlive it and are aborted and
  // destroyed without the mutex held.
  std::optional<PendingStagedDiarization> replaced;
  std::optional<std::pair<fs::path, PendingStagedDiarization>> evicted;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Comes before the capacity check: sealing a known folder again with four entries leaves
    // three, so no other meeting is evicted. The new entry goes to the back and counts as the
    // newest.
    replaced = remove_locked(r, key);
    if (r.entries.size() >= SEALED_CAPACITY) {
      evicted = std::move(r.entries.front());
      r.entries.erase(r.entries.begin());
    }
    r.entries.emplace_back(key, std::move(entry));
  }
  abort_worker(replaced);
  if (evicted) {
    CZ_WARN("[diarization-staging] sealed registry full; dropping oldest staged meeting {} -> cold-batch on next run",
            util::redact_path(evicted->first));
    abort_worker(evicted->second);
  }
}

std::optional<PendingStagedDiarization> take_sealed(const fs::path& meeting_folder) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return remove_locked(r, key_of(meeting_folder));
}

bool discard_staged_diarization_result(const fs::path& meeting_folder) {
  auto entry = take_sealed(meeting_folder);
  abort_worker(entry);
  return entry.has_value();
}

bool discard_staged_diarization_result_for_folder(const fs::path& recordings_root,
                                                  const fs::path& meeting_folder_path) {
  // A relative "m1" under "/rec" looks up "/rec/m1"; an absolute path ignores the root.
  return discard_staged_diarization_result(meeting_folder_path.is_absolute() ? meeting_folder_path
                                                                             : recordings_root / meeting_folder_path);
}

std::size_t sealed_count() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return r.entries.size();
}

}  // namespace corvane::diarization::live_precompute
