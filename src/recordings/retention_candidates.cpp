/*
 * Supplies the facts that retention decisions rest on: which meetings could be purged, whether one
 * is old enough, which lie under the recordings root, whether that root is present, and whether a
 * meeting has any text. The functions read the database and the file system and change nothing.
 * Where a fact cannot be established, they skip the meeting or return an error.
 */
#include "recordings/retention_candidates.h"

#include <sys/stat.h>

#include <chrono>

#include "audio/recordings_location/delete.h"
#include "util/log.h"

namespace corvane::recordings {
namespace {

constexpr std::string_view kLogTarget = "corvane::recordings::retention";
// White space that a transcript may hold without saying anything.
constexpr std::string_view kBlank = " \t\n\r\v\f";

}  // namespace

util::Result<std::vector<Candidate>> fetch_candidates(const database::Pool& pool, bool only_unpurged) {
  auto conn = pool.acquire();
  if (!conn) return util::fail(conn.error().text());
  const std::string_view sql = only_unpurged
                                   ? "SELECT id, title, folder_path, created_at FROM meetings WHERE audio_purged_at IS NULL"
                                   : "SELECT id, title, folder_path, created_at FROM meetings";
  // The mapper answers an optional, so an unusable row can be passed over without failing the
  // query; the empty ones are filtered out below.
  auto rows = conn->get().query<std::optional<Candidate>>(
      sql, {}, [](database::Statement& s) -> database::DbResult<std::optional<Candidate>> {
        auto id = s.get_text(0);
        if (!id) return std::optional<Candidate>();
        Candidate c;
        c.id = std::move(*id);
        // An unreadable title or folder leaves that field at its default and keeps the meeting in
        // the list, unlike an unreadable id or date, which drops it.
        if (auto title = s.get_text(1)) c.title = std::move(*title);
        if (auto folder = s.get_opt_text(2)) c.folder_path = std::move(*folder);
        auto created = database::decode_utc_instant(s, 3);
        if (!created) {
          CZ_WARN("retention: meeting {} has a missing/unparseable created_at; skipping (never over-purge)", c.id);
          return std::optional<Candidate>();
        }
        c.created_at = *created;
        return std::optional<Candidate>(std::move(c));
      });
  if (!rows) return util::fail(rows.error().text());
  std::vector<Candidate> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

bool is_old_enough(database::UtcInstant created_at, std::uint32_t days, database::UtcInstant now) {
  // A creation time in the future is not old. This also keeps the age positive, which the unsigned
  // conversion below relies on.
  if (now <= created_at) return false;
  // In whole seconds and a remainder: days × 86,400 s does not fit in nanoseconds for the largest day counts.
  const auto age = now - created_at;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(age);
  const std::uint64_t age_seconds = static_cast<std::uint64_t>(whole.count());
  const std::uint64_t threshold = static_cast<std::uint64_t>(days) * 86'400ULL;
  // The age must exceed the limit, not just reach it. For 30 days the threshold is 2,592,000 s: an
  // age of exactly that is not old enough, but half a second more is, because the remainder makes
  // age larger than whole. With 0 days, any meeting created before now qualifies.
  return age_seconds > threshold || (age_seconds == threshold && age > whole);
}

util::Result<std::unordered_set<std::string>> meeting_id_set_under_root(const database::Pool& pool,
                                                                        const std::filesystem::path& root) {
  auto ids = audio::recordings_location::meeting_ids_under_root(pool, root);
  if (!ids) return util::fail(ids.error());
  // Moves the ids out of the list, which is not used afterwards.
  return std::unordered_set<std::string>(std::make_move_iterator(ids->begin()), std::make_move_iterator(ids->end()));
}

// A root that cannot be reached is an error only when meetings are stored under it, since their
// files are then out of reach. Without such meetings a missing root is accepted, as when nothing
// has been recorded yet.
util::Status ensure_retention_root_present(const database::Pool& pool, const std::filesystem::path& root) {
  struct stat st{};
  if (::stat(root.c_str(), &st) == 0) return util::ok();
  auto under = audio::recordings_location::meeting_ids_under_root(pool, root);
  if (!under) return util::fail(under.error());
  if (!under->empty()) return util::fail(std::string(RETENTION_ROOT_OFFLINE));
  return util::ok();
}

util::Result<bool> meeting_has_transcript_or_summary(database::Connection& db, const std::string& meeting_id) {
  // COALESCE turns NULL into empty text. The blanks are passed to TRIM because SQLite strips only
  // spaces by default, so a text of just line breaks or tabs would otherwise count as content. One
  // row with either column filled is enough.
  auto count = db.query<std::int64_t>(
      "SELECT COUNT(*) FROM transcripts WHERE meeting_id = ?1 AND (TRIM(COALESCE(transcript, ''), ?2) != '' "
      "OR TRIM(COALESCE(summary, ''), ?2) != '')",
      std::vector<database::Value>{database::Value(meeting_id), database::Value(std::string(kBlank))},
      [](database::Statement& s) { return s.get_int64(0); });
  if (!count) return util::fail(count.error().text());
  return !count->empty() && count->front() > 0;
}

// For callers without a connection; it takes one from the pool for this single check.
util::Result<bool> meeting_has_transcript_or_summary(const database::Pool& pool, const std::string& meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return util::fail(conn.error().text());
  return meeting_has_transcript_or_summary(conn->get(), meeting_id);
}

}  // namespace corvane::recordings
