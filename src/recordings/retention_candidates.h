// What the retention preview and sweep choose from: the meeting rows with their creation time, the age test, the
// set of meetings whose folder lies under the recordings root, and the check that the root is really there (a
// disconnected volume must not read as an empty folder).
//
// `fetch_candidates` never over-purges: a row whose id cannot be read is dropped, one whose `created_at` is
// missing or no date-time is dropped with the warning "retention: meeting {} has a missing/unparseable
// created_at; skipping (never over-purge)"; an unreadable title reads as empty, an unreadable folder as none.
// Errors are database texts, and the root check's "The recordings folder is not available (offline or moved).
// Reconnect it and try again.". Blocking; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "database/models.h"
#include "database/pool.h"
#include "util/result.h"

namespace corvane::recordings {

inline constexpr std::string_view RETENTION_ROOT_OFFLINE =
    "The recordings folder is not available (offline or moved). Reconnect it and try again.";

struct Candidate {
  std::string id;
  std::string title;
  std::optional<std::string> folder_path;  // as stored
  database::UtcInstant created_at;
};

// Every meeting row, in the database's order; with `only_unpurged` only those whose audio was not purged yet.
util::Result<std::vector<Candidate>> fetch_candidates(const database::Pool& pool, bool only_unpurged);

// Strictly older than days × 86,400 s at `now` (exactly that old is not; a future creation time never is).
bool is_old_enough(database::UtcInstant created_at, std::uint32_t days, database::UtcInstant now);

// The ids of the meetings whose stored folder resolves inside the root.
util::Result<std::unordered_set<std::string>> meeting_id_set_under_root(const database::Pool& pool,
                                                                        const std::filesystem::path& root);

// Succeeds when the root can be inspected, or when no meeting lies under it.
util::Status ensure_retention_root_present(const database::Pool& pool, const std::filesystem::path& root);

// Whether any transcript row of the meeting has a transcript or summary that is not blank.
util::Result<bool> meeting_has_transcript_or_summary(database::Connection& db, const std::string& meeting_id);
util::Result<bool> meeting_has_transcript_or_summary(const database::Pool& pool, const std::string& meeting_id);

}  // namespace corvane::recordings
