// The read-modify-write updater of a meeting folder's `metadata.json`: it reads the file as a generic JSON
// object, applies a change, sets `version` "1.1" and writes it back with sorted keys through the durable write,
// all under the folder's metadata lock (the lock every writer of the file takes), so no other writer's keys are
// lost in between. Its uses: the tombstone of a meeting deleted while its folder stays (`write_tombstone`,
// `clear_tombstone`) and the transcript gap of the stop sequence.
//
// `update` answers true when the file was rewritten and false when the folder has no `metadata.json` (nothing is
// created). Errors show the file's full path: "read <path>: <e>", "parse <path>: <e>", "<path> is not a JSON
// object", "serialize <path>: <e>", "write <path>: <e>"; the file is left untouched by every one of them.
//
// Blocking (file I/O and, for the tombstone's retries, a wait that is never taken while holding the lock); call
// it where blocking is allowed. The wait is injectable for tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "util/json.h"
#include "util/result.h"

namespace corvane::audio::recording::metadata_writer {

using Change = std::function<void(util::Json& object)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

inline constexpr int TOMBSTONE_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds TOMBSTONE_RETRY_DELAY{100};

util::Result<bool> update(const std::filesystem::path& folder, const Change& change);

// Sets `deleted_at` (callers pass the current UTC time as RFC 3339). Up to three attempts 100 ms apart; each
// failure logs "[TOMBSTONE] attempt {n}/3 failed for {folder}: {e}" and the third one's error is returned.
util::Result<bool> write_tombstone(const std::filesystem::path& folder, const std::string& deleted_at,
                                   const Sleeper& sleep = {});

// What `write_own_tombstone` found: no metadata.json (nothing written), a tombstone it wrote, or one already there.
enum class TombstoneWrite { NoMetadata, Written, AlreadyThere };

// As `write_tombstone` (the same attempts), but a `deleted_at` already in the file, an earlier delete's, is kept
// as it is, so a caller knows whether the tombstone is its own to clear again.
util::Result<TombstoneWrite> write_own_tombstone(const std::filesystem::path& folder, const std::string& deleted_at,
                                                 const Sleeper& sleep = {});

// Removes `deleted_at`; the file is rewritten (sorted, "1.1") even when the key was absent. One attempt.
util::Result<bool> clear_tombstone(const std::filesystem::path& folder);

}  // namespace corvane::audio::recording::metadata_writer
