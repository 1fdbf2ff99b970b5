#include "database/meetings_repository.h"

#include <utf8proc.h>

#include <ctime>

#include "util/log.h"

namespace corvane::database {

namespace {

constexpr std::string_view kLogTarget = "corvane::database::meetings_repository";

using repo_sql::null;
using repo_sql::opt;
using repo_sql::Stmt;
using repo_sql::Value;
namespace sql = repo_sql;

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

util::Status refuse_blank(std::string_view value, std::string_view what) {
  if (is_blank(value)) return util::fail(std::string(INVALID_DATA_PREFIX) + std::string(what) + " cannot be empty");
  return util::ok();
}

// The RFC 3339 form of a stored date-time column; an error naming the column when it cannot be decoded.
util::Result<std::optional<std::string>> instant_text(const Stmt& stmt, std::string_view column) {
  auto i = stmt.index(column);
  if (!i) return std::unexpected(i.error());
  if (stmt.is_null(*i)) return std::optional<std::string>{};
  auto nanos = sql::decode_datetime(stmt, *i);
  if (!nanos) return util::fail(fmt::format("error occurred while decoding column \"{}\": invalid date-time", column));
  return std::optional<std::string>(sql::format_rfc3339(*nanos));
}

util::Result<std::string> required_instant_text(const Stmt& stmt, std::string_view column) {
  auto v = instant_text(stmt, column);
  if (!v) return std::unexpected(v.error());
  if (!*v) return util::fail(fmt::format("error occurred while decoding column \"{}\": unexpected null", column));
  return std::move(**v);
}

util::Result<MeetingRow> read_meeting(const Stmt& s) {
  MeetingRow row;
  auto id = s.text("id");
  if (!id) return std::unexpected(id.error());
  auto title = s.text("title");
  if (!title) return std::unexpected(title.error());
  auto created = required_instant_text(s, "created_at");
  if (!created) return std::unexpected(created.error());
  auto updated = required_instant_text(s, "updated_at");
  if (!updated) return std::unexpected(updated.error());
  auto folder = s.opt_text("folder_path");
  if (!folder) return std::unexpected(folder.error());
  auto purged = instant_text(s, "audio_purged_at");
  if (!purged) return std::unexpected(purged.error());
  auto status = s.opt_text("status");
  if (!status) return std::unexpected(status.error());
  auto dismissed = s.opt_text("interrupted_dismissed_at");
  if (!dismissed) return std::unexpected(dismissed.error());
  row.id = std::move(*id);
  row.title = std::move(*title);
  row.created_at = std::move(*created);
  row.updated_at = std::move(*updated);
  row.folder_path = std::move(*folder);
  row.audio_purged_at = std::move(*purged);
  row.status = std::move(*status);
  row.interrupted_dismissed_at = std::move(*dismissed);
  return row;
}

util::Result<MeetingTranscript> read_transcript(const Stmt& s) {
  MeetingTranscript t;
  auto id = s.text("id");
  if (!id) return std::unexpected(id.error());
  // A row must belong to a meeting; a NULL here is a damaged row and fails the read.
  if (auto mid = s.text("meeting_id"); !mid) return std::unexpected(mid.error());
  auto text = s.text("transcript");
  if (!text) return std::unexpected(text.error());
  auto ts = s.text("timestamp");
  if (!ts) return std::unexpected(ts.error());
  auto start = s.opt_real("audio_start_time");
  if (!start) return std::unexpected(start.error());
  auto end = s.opt_real("audio_end_time");
  if (!end) return std::unexpected(end.error());
  auto duration = s.opt_real("duration");
  if (!duration) return std::unexpected(duration.error());
  auto speaker = s.opt_text("speaker");
  if (!speaker) return std::unexpected(speaker.error());
  auto detected = s.opt_integer("detected_meeting_speaker_id");
  if (!detected) return std::unexpected(detected.error());
  auto assigned = s.opt_integer("assigned_meeting_speaker_id");
  if (!assigned) return std::unexpected(assigned.error());
  auto words = s.opt_text("words");
  if (!words) return std::unexpected(words.error());
  t.id = std::move(*id);
  t.text = std::move(*text);
  t.timestamp = std::move(*ts);
  t.audio_start_time = *start;
  t.audio_end_time = *end;
  t.duration = *duration;
  t.speaker = std::move(*speaker);
  t.detected_meeting_speaker_id = *detected;
  t.assigned_meeting_speaker_id = *assigned;
  if (*words) t.words = parse_word_timings(**words);  // unparsable word lists are dropped silently
  return t;
}

util::Result<MeetingFolder> read_folder_pair(const Stmt& s) {
  auto id = s.text("id");
  if (!id) return std::unexpected(id.error());
  auto folder = s.opt_text("folder_path");
  if (!folder) return std::unexpected(folder.error());
  return MeetingFolder{std::move(*id), std::move(*folder)};
}

template <class T>
util::Result<std::optional<T>> first_or_none(util::Result<std::vector<T>> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<T>{};
  return std::optional<T>(std::move(rows->front()));
}

}  // namespace

std::string trim_white(std::string_view text) {
  // Byte offsets of the first and past-the-last scalar value that is not white space.
  const auto* base = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  std::size_t pos = 0, first = std::string_view::npos, last = 0;
  while (pos < text.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(base + pos, static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    const bool content = n <= 0 || !is_unicode_space(static_cast<char32_t>(cp));  // an invalid byte is content
    const std::size_t len = n <= 0 ? 1 : static_cast<std::size_t>(n);
    if (content) {
      if (first == std::string_view::npos) first = pos;
      last = pos + len;
    }
    pos += len;
  }
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, last - first));
}

bool is_blank(std::string_view text) { return trim_white(text).empty(); }

std::string placeholder_title_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return std::string("[Recording] ") + buf;
}

util::OrderedJson to_json(const WordTiming& w) {
  util::OrderedJson j;
  j["word"] = w.word;
  j["startSec"] = w.start_sec;
  j["endSec"] = w.end_sec;
  if (w.confidence) j["confidence"] = *w.confidence;
  return j;
}

std::optional<std::vector<WordTiming>> parse_word_timings(std::string_view json_text) {
  auto parsed = util::OrderedJson::parse(json_text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<WordTiming> out;
  out.reserve(parsed.size());
  for (const auto& item : parsed) {
    if (!item.is_object()) return std::nullopt;
    auto word = item.find("word");
    auto start = item.find("startSec");
    auto end = item.find("endSec");
    if (word == item.end() || !word->is_string() || start == item.end() || !start->is_number() || end == item.end() ||
        !end->is_number()) {
      return std::nullopt;
    }
    WordTiming w{word->get<std::string>(), start->get<double>(), end->get<double>(), std::nullopt};
    if (auto c = item.find("confidence"); c != item.end() && !c->is_null()) {
      if (!c->is_number()) return std::nullopt;
      w.confidence = c->get<double>();
    }
    out.push_back(std::move(w));
  }
  return out;
}

util::OrderedJson to_json(const MeetingDetails& d) {
  auto opt_json = [](const auto& v) -> util::OrderedJson { return v ? util::OrderedJson(*v) : util::OrderedJson(); };
  util::OrderedJson j;
  j["id"] = d.id;
  j["title"] = d.title;
  j["created_at"] = d.created_at;
  j["updated_at"] = d.updated_at;
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& t : d.transcripts) {
    util::OrderedJson tj;
    tj["id"] = t.id;
    tj["text"] = t.text;
    tj["timestamp"] = t.timestamp;
    tj["audio_start_time"] = opt_json(t.audio_start_time);
    tj["audio_end_time"] = opt_json(t.audio_end_time);
    tj["duration"] = opt_json(t.duration);
    tj["speaker"] = opt_json(t.speaker);
    tj["detected_meeting_speaker_id"] = opt_json(t.detected_meeting_speaker_id);
    tj["assigned_meeting_speaker_id"] = opt_json(t.assigned_meeting_speaker_id);
    if (t.words) {
      util::OrderedJson words = util::OrderedJson::array();
      for (const auto& w : *t.words) words.push_back(to_json(w));
      tj["words"] = std::move(words);
    } else {
      tj["words"] = nullptr;
    }
    list.push_back(std::move(tj));
  }
  j["transcripts"] = std::move(list);
  j["audio_purged_at"] = opt_json(d.audio_purged_at);
  j["status"] = opt_json(d.status);
  j["interrupted_dismissed_at"] = opt_json(d.interrupted_dismissed_at);
  return j;
}

util::Result<std::vector<MeetingRow>> MeetingsRepository::get_meetings(sqlite3* db) {
  return sql::query<MeetingRow>(db, "SELECT * FROM meetings ORDER BY created_at DESC", {}, read_meeting);
}

util::Result<std::vector<MeetingRow>> MeetingsRepository::get_meetings_page(sqlite3* db, std::int64_t limit,
                                                                            std::int64_t offset) {
  return sql::query<MeetingRow>(db, "SELECT * FROM meetings ORDER BY created_at DESC, id ASC LIMIT ? OFFSET ?",
                                {limit, offset}, read_meeting);
}

util::Result<std::int64_t> MeetingsRepository::count_meetings(sqlite3* db) {
  auto rows = sql::query<std::int64_t>(db, "SELECT COUNT(*) AS n FROM meetings", {},
                                       [](const Stmt& s) { return s.integer("n"); });
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? 0 : rows->front();
}

util::Result<std::optional<MeetingDetails>> MeetingsRepository::get_meeting(sqlite3* db,
                                                                            const std::string& meeting_id) {
  if (auto r = refuse_blank(meeting_id, "meeting_id"); !r) return std::unexpected(r.error());
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto meeting =
      first_or_none(sql::query<MeetingRow>(db, "SELECT * FROM meetings WHERE id = ?", {meeting_id}, read_meeting));
  if (!meeting) return std::unexpected(meeting.error());  // the transaction rolls back on the way out
  if (!*meeting) {
    (void)tx->rollback();
    return std::optional<MeetingDetails>{};
  }
  auto transcripts = sql::query<MeetingTranscript>(db,
                                                   "SELECT * FROM transcripts WHERE meeting_id = ? "
                                                   "ORDER BY audio_start_time IS NULL, audio_start_time ASC, id ASC",
                                                   {meeting_id}, read_transcript);
  if (!transcripts) return std::unexpected(transcripts.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  MeetingRow& m = **meeting;
  MeetingDetails d{std::move(m.id),         std::move(m.title),
                   std::move(m.created_at), std::move(m.updated_at),
                   std::move(*transcripts), std::move(m.audio_purged_at),
                   std::move(m.status),     std::move(m.interrupted_dismissed_at)};
  return std::optional<MeetingDetails>(std::move(d));
}

util::Result<std::optional<std::string>> MeetingsRepository::get_meeting_folder_path(sqlite3* db,
                                                                                     const std::string& meeting_id) {
  if (auto r = refuse_blank(meeting_id, "meeting_id"); !r) return std::unexpected(r.error());
  auto row = first_or_none(
      sql::query<std::optional<std::string>>(db, "SELECT folder_path FROM meetings WHERE id = ?", {meeting_id},
                                             [](const Stmt& s) { return s.opt_text("folder_path"); }));
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>{};
  return std::move(**row);
}

util::Result<std::optional<std::string>> MeetingsRepository::get_meeting_title(sqlite3* db,
                                                                               const std::string& meeting_id) {
  return first_or_none(sql::query<std::string>(db, "SELECT title FROM meetings WHERE id = ?", {meeting_id},
                                               [](const Stmt& s) { return s.text("title"); }));
}

util::Result<bool> MeetingsRepository::delete_meeting_with_transaction(sqlite3* db, const std::string& meeting_id) {
  auto exists = sql::query<std::int64_t>(db, "SELECT 1 AS present FROM meetings WHERE id = ?", {meeting_id},
                                         [](const Stmt& s) { return s.integer("present"); });
  if (!exists) return std::unexpected(exists.error());
  if (exists->empty()) {
    CZ_ERROR("Meeting {} not found for deletion", meeting_id);
    return false;
  }
  static constexpr std::string_view kDeletes[] = {
      "DELETE FROM transcript_chunks WHERE meeting_id = ?",
      "DELETE FROM summary_processes WHERE meeting_id = ?",
      "DELETE FROM speaker_profile_observations WHERE source_meeting_id = ?",
      "DELETE FROM meeting_speakers WHERE meeting_id = ?",
      "DELETE FROM transcripts WHERE meeting_id = ?",
      "DELETE FROM meetings WHERE id = ?",
  };
  for (std::string_view stmt : kDeletes) {
    if (auto r = sql::execute(db, stmt, {meeting_id}); !r) return std::unexpected(r.error());
  }
  return true;
}

util::Result<bool> MeetingsRepository::delete_meeting(sqlite3* db, const std::string& meeting_id) {
  if (auto r = refuse_blank(meeting_id, "meeting_id"); !r) return std::unexpected(r.error());
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto deleted = delete_meeting_with_transaction(db, meeting_id);
  if (!deleted) {
    (void)tx->rollback();  // a failing rollback must not hide the statement's error
    CZ_ERROR("Failed to delete meeting {}: {}", meeting_id, deleted.error());
    return std::unexpected(deleted.error());
  }
  if (!*deleted) {
    (void)tx->rollback();
    return false;
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  CZ_INFO("Successfully deleted meeting {} and all associated data", meeting_id);
  return true;
}

util::Result<bool> MeetingsRepository::update_meeting_title(sqlite3* db, const std::string& meeting_id,
                                                            const std::string& new_title) {
  if (auto r = refuse_blank(meeting_id, "meeting_id"); !r) return std::unexpected(r.error());
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto changed = sql::execute(db, "UPDATE meetings SET title = ?, updated_at = ? WHERE id = ?",
                              {new_title, sql::now_sql_datetime(), meeting_id});
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) {
    if (auto r = tx->rollback(); !r) return std::unexpected(r.error());
    return false;
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return true;
}

util::Result<bool> MeetingsRepository::set_status(sqlite3* db, const std::string& meeting_id,
                                                  const std::string& status) {
  auto changed = sql::execute(db, "UPDATE meetings SET status = ? WHERE id = ?", {status, meeting_id});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

util::Status MeetingsRepository::set_folder_path(sqlite3* db, const std::string& meeting_id,
                                                 const std::string& folder_path) {
  if (auto r = refuse_blank(meeting_id, "meeting_id"); !r) return r;
  if (auto r = refuse_blank(folder_path, "folder_path"); !r) return r;
  const std::string now = sql::now_rfc3339();
  auto r =
      sql::execute(db,
                   "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?1, ?2, ?3, ?3, ?4) "
                   "ON CONFLICT(id) DO UPDATE SET folder_path = COALESCE(meetings.folder_path, excluded.folder_path), "
                   "updated_at = excluded.updated_at",
                   {meeting_id, placeholder_title_now(), now, folder_path});
  if (!r) return util::fail(r.error());
  return util::ok();
}

util::Status MeetingsRepository::insert_recording_row(sqlite3* db, const std::string& meeting_id,
                                                      const std::string& title,
                                                      const std::optional<std::string>& folder_path) {
  if (auto r = refuse_blank(meeting_id, "meeting_id"); !r) return r;
  const std::string now = sql::now_rfc3339();
  auto r = sql::execute(db,
                        "INSERT INTO meetings (id, title, created_at, updated_at, folder_path, status) "
                        "VALUES (?1, ?2, ?3, ?3, ?4, 'recording') ON CONFLICT(id) DO NOTHING",
                        {meeting_id, title, now, opt(folder_path)});
  if (!r) return util::fail(r.error());
  return util::ok();
}

util::Status MeetingsRepository::upsert_finalized_row(sqlite3* conn, const std::string& meeting_id,
                                                      const std::optional<std::string>& title,
                                                      const std::optional<std::string>& folder_path,
                                                      const std::string& status) {
  const std::string now = sql::now_rfc3339();
  std::string effective = title ? trim_white(*title) : std::string();
  if (effective.empty()) effective = placeholder_title_now();
  auto r = sql::execute(
      conn,
      "INSERT INTO meetings (id, title, created_at, updated_at, folder_path, status) VALUES (?1, ?2, ?3, ?3, ?4, ?5) "
      "ON CONFLICT(id) DO UPDATE SET "
      "title = CASE WHEN substr(excluded.title, 1, 12) <> '[Recording] ' AND ("
      "  meetings.title IS NULL OR trim(meetings.title) = '' OR substr(meetings.title, 1, 12) = '[Recording] '"
      "  OR meetings.title GLOB 'Meeting [0-9][0-9]_[0-9][0-9]_[0-9][0-9]_[0-9][0-9]_[0-9][0-9]_[0-9][0-9]'"
      "  OR meetings.title GLOB "
      "'Meeting [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]_[0-9][0-9]-[0-9][0-9]-[0-9][0-9]'"
      ") THEN excluded.title ELSE meetings.title END, "
      "folder_path = COALESCE(meetings.folder_path, excluded.folder_path), "
      "status = excluded.status, updated_at = excluded.updated_at",
      {meeting_id, effective, now, opt(folder_path), status});
  if (!r) return util::fail(r.error());
  return util::ok();
}

util::Result<std::int64_t> MeetingsRepository::replace_title_if_unchanged(sqlite3* db, const std::string& meeting_id,
                                                                          const std::string& new_title,
                                                                          const std::string& expected_title) {
  return sql::execute(db, "UPDATE meetings SET title = ? WHERE id = ? AND title = ?",
                      {new_title, meeting_id, expected_title});
}

util::Result<std::int64_t> MeetingsRepository::dismiss_transcript_gap(sqlite3* db, const std::string& meeting_id) {
  return sql::execute(db,
                      "UPDATE meetings SET transcript_gap_dismissed_at = COALESCE(transcript_gap_dismissed_at, ?) "
                      "WHERE id = ?",
                      {sql::now_rfc3339(), meeting_id});
}

util::Result<std::map<std::string, double>> MeetingsRepository::get_meeting_durations(sqlite3* db) {
  auto rows = sql::query<std::pair<std::string, double>>(
      db,
      "SELECT meeting_id, MAX(audio_end_time) AS duration FROM transcripts "
      "WHERE meeting_id IS NOT NULL AND audio_end_time IS NOT NULL GROUP BY meeting_id",
      {}, [](const Stmt& s) -> util::Result<std::pair<std::string, double>> {
        auto id = s.text("meeting_id");
        if (!id) return std::unexpected(id.error());
        auto d = s.real("duration");
        if (!d) return std::unexpected(d.error());
        return std::pair{std::move(*id), *d};
      });
  if (!rows) return std::unexpected(rows.error());
  return std::map<std::string, double>(rows->begin(), rows->end());
}

util::Result<std::vector<MeetingFolder>> MeetingsRepository::recording_rows(sqlite3* db) {
  return sql::query<MeetingFolder>(
      db, "SELECT id, folder_path FROM meetings WHERE status = 'recording' ORDER BY created_at DESC", {},
      read_folder_pair);
}

util::Result<std::vector<MeetingTitle>> MeetingsRepository::interrupted_titles(sqlite3* db) {
  return sql::query<MeetingTitle>(db, "SELECT id, title FROM meetings WHERE status = 'interrupted'", {},
                                  [](const Stmt& s) -> util::Result<MeetingTitle> {
                                    auto id = s.text("id");
                                    if (!id) return std::unexpected(id.error());
                                    auto title = s.text("title");
                                    if (!title) return std::unexpected(title.error());
                                    return MeetingTitle{std::move(*id), std::move(*title)};
                                  });
}

util::Result<std::vector<MeetingFolder>> MeetingsRepository::interrupted_rows(sqlite3* db, std::int64_t limit) {
  return sql::query<MeetingFolder>(db,
                                   "SELECT id, folder_path FROM meetings WHERE status = 'interrupted' "
                                   "AND audio_purged_at IS NULL ORDER BY created_at DESC LIMIT ?",
                                   {limit}, read_folder_pair);
}

util::Result<std::vector<MeetingRow>> MeetingsRepository::get_meetings(const Pool& pool) {
  return repo_sql::with_connection(pool, [&](sqlite3* c) { return get_meetings(c); });
}

util::Result<std::vector<MeetingRow>> MeetingsRepository::get_meetings_page(const Pool& pool, std::int64_t limit,
                                                                            std::int64_t offset) {
  return repo_sql::with_connection(pool, [&](sqlite3* c) { return get_meetings_page(c, limit, offset); });
}

util::Result<std::int64_t> MeetingsRepository::count_meetings(const Pool& pool) {
  return repo_sql::with_connection(pool, [&](sqlite3* c) { return count_meetings(c); });
}

util::Result<std::optional<MeetingDetails>> MeetingsRepository::get_meeting(const Pool& pool,
                                                                            const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](sqlite3* c) { return get_meeting(c, meeting_id); });
}

util::Result<std::optional<std::string>> MeetingsRepository::get_meeting_folder_path(const Pool& pool,
                                                                                     const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](sqlite3* c) { return get_meeting_folder_path(c, meeting_id); });
}

util::Result<std::optional<std::string>> MeetingsRepository::get_meeting_title(const Pool& pool,
                                                                               const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](sqlite3* c) { return get_meeting_title(c, meeting_id); });
}

util::Result<bool> MeetingsRepository::delete_meeting(const Pool& pool, const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](sqlite3* c) { return delete_meeting(c, meeting_id); });
}

util::Result<bool> MeetingsRepository::delete_meeting_with_transaction(Connection& conn,
                                                                       const std::string& meeting_id) {
  return delete_meeting_with_transaction(conn.raw(), meeting_id);
}

util::Result<bool> MeetingsRepository::update_meeting_title(const Pool& pool, const std::string& meeting_id,
                                                            const std::string& new_title) {
  return repo_sql::with_connection(pool, [&](sqlite3* c) { return update_meeting_title(c, meeting_id, new_title); });
}

util::Result<bool> MeetingsRepository::set_status(const Pool& pool, const std::string& meeting_id,
                                                  const std::string& status) {
  return repo_sql::with_connection(pool, [&](sqlite3* c) { return set_status(c, meeting_id, status); });
}

util::Status MeetingsRepository::set_folder_path(const Pool& pool, const std::string& meeting_id,
                                                 const std::string& folder_path) {
  return repo_sql::with_connection(pool, [&](sqlite3* c) { return set_folder_path(c, meeting_id, folder_path); });
}

util::Status MeetingsRepository::insert_recording_row(const Pool& pool, const std::string& meeting_id,
                                                      const std::string& title,
                                                      const std::optional<std::string>& folder_path) {
  return repo_sql::with_connection(pool,
                                   [&](sqlite3* c) { return insert_recording_row(c, meeting_id, title, folder_path); });
}

util::Status MeetingsRepository::upsert_finalized_row(Connection& conn, const std::string& meeting_id,
                                                      const std::optional<std::string>& title,
                                                      const std::optional<std::string>& folder_path,
                                                      const std::string& status) {
  return upsert_finalized_row(conn.raw(), meeting_id, title, folder_path, status);
}

util::Result<std::int64_t> MeetingsRepository::replace_title_if_unchanged(const Pool& pool,
                                                                          const std::string& meeting_id,
                                                                          const std::string& new_title,
                                                                          const std::string& expected_title) {
  return repo_sql::with_connection(
      pool, [&](sqlite3* c) { return replace_title_if_unchanged(c, meeting_id, new_title, expected_title); });
}

util::Result<std::int64_t> MeetingsRepository::dismiss_transcript_gap(const Pool& pool, const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](sqlite3* c) { return dismiss_transcript_gap(c, meeting_id); });
}

util::Result<std::map<std::string, double>> MeetingsRepository::get_meeting_durations(const Pool& pool) {
  return repo_sql::with_connection(pool, [&](sqlite3* c) { return get_meeting_durations(c); });
}

util::Result<std::vector<MeetingFolder>> MeetingsRepository::recording_rows(const Pool& pool) {
  return repo_sql::with_connection(pool, [&](sqlite3* c) { return recording_rows(c); });
}

util::Result<std::vector<MeetingTitle>> MeetingsRepository::interrupted_titles(const Pool& pool) {
  return repo_sql::with_connection(pool, [&](sqlite3* c) { return interrupted_titles(c); });
}

util::Result<std::vector<MeetingFolder>> MeetingsRepository::interrupted_rows(const Pool& pool, std::int64_t limit) {
  return repo_sql::with_connection(pool, [&](sqlite3* c) { return interrupted_rows(c, limit); });
}

}  // namespace corvane::database
