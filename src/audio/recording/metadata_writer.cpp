/*
 * Applies small edits to an existing metadata file as one locked cycle of read, change and write.
 * The tombstone functions are thin layers over update: each passes a change, and the two that set
 * the tombstone go through a retry loop. A folder without the file is a normal answer (false), not
 * an error, and is therefore not retried.
 */
#include "audio/recording/metadata_writer.h"

#include <fmt/format.h>

#include <exception>
#include <thread>

#include "audio/common/meeting_metadata_lock.h"
#include "config/config_files.h"
#include "util/bounded_read.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::recording::metadata_writer {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::audio::metadata_writer";

}  // namespace

util::Result<bool> update(const fs::path& folder, const Change& change) {
  const fs::path file = folder / common::METADATA_FILE_NAME;
  const std::string shown = file.string();
  // Held until the function returns, so the change sees the latest content and nothing is written
  // by another lock holder before the result is stored.
  auto lock = common::lock_meeting_metadata(folder);

  auto text = util::read_meeting_file(file);
  if (!text) return util::fail(fmt::format("read {}: {}", shown, text.error()));
  if (!*text) return false;
  auto parsed = config::parse_config_value(**text);
  if (!parsed) return util::fail(fmt::format("parse {}: {}", shown, parsed.error()));
  if (!parsed->is_object()) return util::fail(fmt::format("{} is not a JSON object", shown));
  util::Json object(*parsed);
  change(object);
  // Set after the change has run, so a change cannot leave another version behind.
  object["version"] = "1.1";
  std::string out;
  try {
    out = util::to_pretty(object);
  } catch (const std::exception& e) {
    return util::fail(fmt::format("serialize {}: {}", shown, e.what()));
  }
  if (auto written = util::durable_atomic_write(file, common::METADATA_TEMP_NAME, out); !written) {
    return util::fail(fmt::format("write {}: {}", shown, written.error()));
  }
  return true;
}

namespace {

// `update` with the tombstone's attempts.
util::Result<bool> update_retrying(const fs::path& folder, const Change& change, const Sleeper& sleep) {
  // The loop ends only through its returns: at the first success or after the last attempt. Three
  // attempts mean at most two waits, 200 ms in all. The lock is released when update returns,
  // before each wait.
  for (int attempt = 1;; ++attempt) {
    auto result = update(folder, change);
    if (result) return result;
    CZ_WARN("[TOMBSTONE] attempt {}/{} failed for {}: {}", attempt, TOMBSTONE_ATTEMPTS, util::redact_path(folder),
            util::redact_paths_in_text(result.error()));
    if (attempt == TOMBSTONE_ATTEMPTS) return result;
    if (sleep) {
      sleep(TOMBSTONE_RETRY_DELAY);
    } else {
      std::this_thread::sleep_for(TOMBSTONE_RETRY_DELAY);
    }
  }
}

}  // namespace

util::Result<bool> write_tombstone(const fs::path& folder, const std::string& deleted_at, const Sleeper& sleep) {
  return update_retrying(folder, [&deleted_at](util::Json& object) { object["deleted_at"] = deleted_at; }, sleep);
}

util::Result<TombstoneWrite> write_own_tombstone(const fs::path& folder, const std::string& deleted_at,
                                                 const Sleeper& sleep) {
  bool already = false;
  auto written = update_retrying(
      folder,
      [&](util::Json& object) {
        // Assigned anew on each attempt, since each one reads the file again. If the first write
        // fails and another delete sets the key during the wait, the second attempt reports
        // AlreadyThere and keeps that value.
        already = object.contains("deleted_at");
        if (!already) object["deleted_at"] = deleted_at;
      },
      sleep);
  if (!written) return util::fail(written.error());
  // The change never ran in this case, so the flag says nothing and must not be looked at first.
  if (!*written) return TombstoneWrite::NoMetadata;
  return already ? TombstoneWrite::AlreadyThere : TombstoneWrite::Written;
}

util::Result<bool> clear_tombstone(const fs::path& folder) {
  return update(folder, [](util::Json& object) { object.erase("deleted_at"); });
}

}  // namespace corvane::audio::recording::metadata_writer
