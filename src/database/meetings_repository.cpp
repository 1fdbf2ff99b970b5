/*
 * Reads and writes the meetings table and the transcript segments that belong to it, and turns
 * both into JSON. The work is done in the methods that take a Connection, and the Pool overloads
 * at the end borrow a connection and forward to them. A single meeting is read with its segments
 * in one transaction, its rows passing through SegmentReader and in_segment_order before the JSON
 * functions write them. The methods that create rows tolerate a row that exists already, so the
 * stages of a recording can each write without knowing which came first. Lookups and plain updates
 * report an unknown meeting as an empty answer, false or 0, not as an error.
 */
#include "database/meetings_repository.h"
#include "database/repository_sql.h"

#include <algorithm>
#include <array>

#include "speech/word_timings_reader.h"
#include "util/log.h"
#include "util/time_format.h"
#include "util/utf8.h"

namespace corvane::database {

namespace {

constexpr std::string_view kLogTarget = "corvane::database::meetings_repository";

using repo_sql::null;
using repo_sql::opt;
using repo_sql::Stmt;
using repo_sql::Value;
namespace sql = repo_sql;

// Called before any SQL, so a blank argument neither opens a transaction nor writes a row. A
// meeting_id of two spaces, for instance, fails with the invalid-data prefix followed by
// "meeting_id cannot be empty".
util::Status refuse_blank(std::string_view value, std::string_view what) {
  if (is_blank(value)) return util::fail(std::string(INVALID_DATA_PREFIX) + std::string(what) + " cannot be empty");
  return util::ok();
}

using WordList = MeetingsRepository::WordList;

// Declared ahead of its definition because SegmentReader calls it.
MeetingTranscript meeting_transcript(Transcript row, WordList form);

// A stored word list in the form asked for; none for a text that is not a list of words.
void set_words(MeetingTranscript& t, std::string_view stored, WordList form) {
  // At most one of `words` and `words_written` is set for a segment, and the JSON functions below
  // test them in that order. The parsed form is for callers that work with the words, the written
  // one for those that only pass the JSON on.
  if (form == WordList::Parsed) {
    t.words = parse_word_timings(stored);
    return;
  }
  std::string written;
  // The direct rewrite avoids building a word vector. A list it declines is parsed and written
  // from the parsed words, and when that fails too, the segment simply has no words.
  if (speech::write_plain_word_timings(stored, written)) {
    t.words_written = std::move(written);
  } else if (auto words = parse_word_timings(stored)) {
    util::CompactJsonWriter out(written);
    speech::write_json(out, *words);
    t.words_written = std::move(written);
  }
}

// Reads a meeting's segments as the row model does, but finds the columns by name only in the first row: a
// long meeting's rows then cost no name lookups. The first row goes through the row model itself, so a column
// that is missing or of the wrong type fails with its text; later rows read the same columns by position.
class SegmentReader {
 public:
  // A reader belongs to one statement: the positions it remembers from the first row would be
  // wrong for a query with other columns.
  explicit SegmentReader(WordList form) : form_(form) {}

  util::Result<MeetingTranscript> operator()(const Stmt& s) {
    if (!positions_) {
      auto row = repo_sql::read_model<Transcript>(s);
      if (!row) return std::unexpected(row.error());
      // When a column is not found by name, positions_ stays empty and the next row takes this
      // slower way again, so the positions are never used half filled.
      positions_ = positions(s.statement());
      if (auto at = s.statement().column_index("sequence_id")) sequence_at_ = *at;
      auto seq = sequence(s.statement());
      if (!seq) return util::fail(seq.error().text());
      MeetingTranscript out = meeting_transcript(std::move(*row), form_);
      out.sequence_id = *seq;
      return out;
    }
    auto row = by_position(s.statement(), *positions_);
    if (!row) return util::fail(row.error().text());
    MeetingTranscript out = meeting_transcript(std::move(*row), form_);  // without words: read below
    auto words = words_at(s.statement(), (*positions_).back());
    if (!words) return util::fail(words.error().text());
    // The view points into SQLite's buffer, so its content is converted here, before the reader
    // returns and the statement moves to the next row.
    if (*words) set_words(out, **words, form_);
    auto seq = sequence(s.statement());
    if (!seq) return util::fail(seq.error().text());
    out.sequence_id = *seq;
    return out;
  }

 private:
  // The order is a contract with by_position, which reads by number: audio_start_time is entry 7
  // and is read as at[7]. The words must stay last because operator() finds them with back(). A
  // column added before them shifts the numbers of those behind it.
  static constexpr std::array<std::string_view, 14> kColumns = {
      "id",       "meeting_id",       "transcript",     "timestamp",
      "summary",  "action_items",     "key_points",     "audio_start_time",
      "audio_end_time", "duration", "speaker", "detected_meeting_speaker_id",
      "assigned_meeting_speaker_id", "words"};
  using Positions = std::array<int, kColumns.size()>;

  // All or nothing: one missing name gives no positions at all.
  static std::optional<Positions> positions(const Statement& row) {
    Positions out{};
    for (std::size_t i = 0; i < kColumns.size(); ++i) {
      auto at = row.column_index(kColumns[i]);
      if (!at) return std::nullopt;
      out[i] = *at;
    }
    return out;
  }

  // Transcript::from_row's fields in its order, each at its position (the words apart, below).
  static DbResult<Transcript> by_position(const Statement& row, const Positions& at) {
    Transcript out;
    std::optional<DbError> error;  // the first failing field's; later fields are not read
    // Stores a value that was read, or keeps the first error. The results of later fields are then
    // ignored, so the error returned belongs to the earliest failing field in the order below.
    auto take = [&](auto value, auto& field) {
      if (error) return;
      if (value) {
        field = std::move(*value);
      } else {
        error = std::move(value.error());
      }
    };
    take(row.get_text(at[0]), out.id);
    take(row.get_text(at[1]), out.meeting_id);
    take(row.get_text(at[2]), out.transcript);
    take(row.get_text(at[3]), out.timestamp);
    take(row.get_opt_text(at[4]), out.summary);
    take(row.get_opt_text(at[5]), out.action_items);
    take(row.get_opt_text(at[6]), out.key_points);
    take(row.get_opt_double(at[7]), out.audio_start_time);
    take(row.get_opt_double(at[8]), out.audio_end_time);
    take(row.get_opt_double(at[9]), out.duration);
    take(row.get_opt_text(at[10]), out.speaker);
    take(row.get_opt_int64(at[11]), out.detected_meeting_speaker_id);
    take(row.get_opt_int64(at[12]), out.assigned_meeting_speaker_id);
    if (error) return db_fail(std::move(*error));
    return out;  // without its words: words_at reads them
  }

  // The row's word list in SQLite's own buffer (valid until the row is stepped past): a long meeting's lists are
  // megabytes, copied otherwise only to be read and freed. A column that is neither text nor NULL fails as the
  // row model's read does.
  static DbResult<std::optional<std::string_view>> words_at(const Statement& row, int at) {
    sqlite3_stmt* raw = row.raw();
    // The type is asked before the text, because sqlite3_column_text may convert the value and the
    // type is undefined after a conversion.
    const int type = sqlite3_column_type(raw, at);
    if (type == SQLITE_NULL) return std::optional<std::string_view>();
    // get_opt_text is called only for the error it gives on such a column, so that the message is
    // the same as on the first row.
    if (type != SQLITE_TEXT) return db_fail(row.get_opt_text(at).error());
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, at));
    // The size is asked after the text, the order SQLite calls for, so that it counts the bytes of
    // the UTF-8 form just fetched. A null text pointer becomes an empty view.
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(raw, at));
    return std::optional<std::string_view>(std::string_view(text ? text : "", text ? size : 0));
  }

  // The row's sequence number; none in a table that predates the column.
  DbResult<std::optional<std::int64_t>> sequence(const Statement& row) const {
    // A missing column and a NULL value both answer none, and neither is an error.
    if (!sequence_at_) return std::optional<std::int64_t>();
    return row.get_opt_int64(*sequence_at_);
  }

  WordList form_;
  // Empty until the first row has been read; its presence is what switches the reader to reading
  // by position.
  std::optional<Positions> positions_;
  std::optional<int> sequence_at_;
};

// ORDER BY audio_start_time IS NULL, audio_start_time, id: the rows read only when every start is a number or NULL
// and every id a text, which the ids, a primary key, never repeat; text compared bytewise as SQLite's BINARY does.
bool in_segment_order(const MeetingTranscript& a, const MeetingTranscript& b) {
  // Segments with a start come first, so starts of 3.0, none and 1.5 end up as 1.5, 3.0, none.
  // Equal starts fall back to the id, compared byte by byte: "s10" goes before "s2". As ids do not
  // repeat, the order is total and std::sort, which is not stable, gives the same result on each
  // read.
  if (a.audio_start_time.has_value() != b.audio_start_time.has_value()) return a.audio_start_time.has_value();
  if (a.audio_start_time && *a.audio_start_time != *b.audio_start_time) return *a.audio_start_time < *b.audio_start_time;
  return a.id < b.id;
}

// Takes the row by value so that its texts are moved and not copied. The meeting id, summary,
// action items and key points are not carried over, and sequence_id is left for the caller to set.
MeetingTranscript meeting_transcript(Transcript row, WordList form) {
  MeetingTranscript t;
  t.id = std::move(row.id);
  t.text = std::move(row.transcript);
  t.timestamp = std::move(row.timestamp);
  t.audio_start_time = row.audio_start_time;
  t.audio_end_time = row.audio_end_time;
  t.duration = row.duration;
  t.speaker = std::move(row.speaker);
  t.detected_meeting_speaker_id = row.detected_meeting_speaker_id;
  t.assigned_meeting_speaker_id = row.assigned_meeting_speaker_id;
  if (row.words) set_words(t, *row.words, form);  // unparsable word lists are dropped silently
  return t;
}

// Shared by the queries that select id and folder_path; both columns must be in the statement. A
// NULL folder stays an empty optional and is no error.
util::Result<MeetingFolder> read_folder_pair(const Stmt& s) {
  auto id = s.text("id");
  if (!id) return std::unexpected(id.error());
  auto folder = s.opt_text("folder_path");
  if (!folder) return std::unexpected(folder.error());
  return MeetingFolder{std::move(*id), std::move(*folder)};
}

// The meetings a list query returns, leaving out a row that does not read as a meeting (a `created_at` that is
// not a time, say) with a warning naming its id: one damaged row must not hide every other meeting.
util::Result<std::vector<MeetingModel>> readable_meetings(Connection& db, std::string_view sql_text,
                                                          const std::vector<Value>& params) {
  // The statement is stepped by hand to keep two failures apart: an error of the step itself ends
  // the query and loses the list, while a row that was fetched but does not convert is only
  // skipped.
  auto stmt = sql::prepare(db, sql_text, params);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<MeetingModel> out;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto meeting = MeetingModel::from_row(stmt->statement());
    if (meeting) {
      out.push_back(std::move(*meeting));
      continue;
    }
    auto id = stmt->opt_text("id");
    CZ_WARN("Skipping meeting {}: its row cannot be read ({})", id && *id ? **id : std::string("<no id>"),
            meeting.error().text());
  }
  return out;
}

// Meant for lookups by id, which match at most one row; anything behind the first row is ignored.
// Keeps a failed query apart from one that found nothing.
template <class T>
util::Result<std::optional<T>> first_or_none(util::Result<std::vector<T>> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<T>{};
  return std::optional<T>(std::move(rows->front()));
}

}  // namespace

std::string trim_white(std::string_view text) { return std::string(util::utf8_trim(text)); }

bool is_blank(std::string_view text) { return trim_white(text).empty(); }

// The time is UTC, not local. upsert_finalized_row recognises these titles by their first 12
// characters, "[Recording] " with its space, so the prefix and the comparisons in that statement
// must change together.
std::string placeholder_title_now() { return util::format_time(util::now_utc(), "[Recording] %Y-%m-%d %H:%M"); }

// The parser's error text is dropped on purpose of the return type: callers learn only that there
// are no usable words.
std::optional<std::vector<WordTiming>> parse_word_timings(std::string_view json_text) {
  auto words = speech::parse_word_timings(json_text);
  if (!words) return std::nullopt;
  return std::move(*words);
}

namespace {

// Builds the tree form of a segment; write_segment produces the same members in the same order as
// text. A member added to one must be added to the other, or the two ways of answering drift
// apart. Absent values are left out, not written as null.
util::OrderedJson segment_json(const MeetingTranscript& t, bool with_sequence) {
  util::OrderedJson j = util::OrderedJson::object();
  j.get_ref<util::OrderedJson::object_t&>().reserve(10);  // every member a segment can have
  j["id"] = t.id;
  j["text"] = t.text;
  j["timestamp"] = t.timestamp;
  if (t.audio_start_time) j["audio_start_time"] = *t.audio_start_time;
  if (t.audio_end_time) j["audio_end_time"] = *t.audio_end_time;
  if (t.duration) j["duration"] = *t.duration;
  if (t.speaker) j["speaker"] = *t.speaker;
  if (t.detected_meeting_speaker_id) j["detected_meeting_speaker_id"] = *t.detected_meeting_speaker_id;
  if (t.assigned_meeting_speaker_id) j["assigned_meeting_speaker_id"] = *t.assigned_meeting_speaker_id;
  if (with_sequence && t.sequence_id) j["sequence_id"] = *t.sequence_id;
  if (t.words) {
    j["words"] = speech::to_json(*t.words);
  } else if (t.words_written) {
    // A tree needs real nodes, so the written text is parsed again here. Text that does not parse
    // leaves the member out and the segment is still returned.
    if (auto words = util::parse_strict(*t.words_written)) j["words"] = std::move(*words);
  }
  return j;
}

// Streams a segment without building a tree, which matters for long meetings with many words.
void write_segment(util::CompactJsonWriter& out, const MeetingTranscript& t,
                   const std::optional<MemberAfterSpeaker>& extra, bool with_sequence) {
  out.begin_object().key("id").string(t.id).key("text").string(t.text).key("timestamp").string(t.timestamp);
  if (t.audio_start_time) out.key("audio_start_time").number(*t.audio_start_time);
  if (t.audio_end_time) out.key("audio_end_time").number(*t.audio_end_time);
  if (t.duration) out.key("duration").number(*t.duration);
  if (t.speaker) out.key("speaker").string(*t.speaker);
  // The caller's extra member sits directly behind the speaker. It is written even when the
  // segment has no speaker, in which case it follows the times.
  if (extra) out.key(extra->key).string(extra->value);
  if (t.detected_meeting_speaker_id) out.key("detected_meeting_speaker_id").integer(*t.detected_meeting_speaker_id);
  if (t.assigned_meeting_speaker_id) out.key("assigned_meeting_speaker_id").integer(*t.assigned_meeting_speaker_id);
  if (with_sequence && t.sequence_id) out.key("sequence_id").integer(*t.sequence_id);
  if (t.words) {
    out.key("words");
    speech::write_json(out, *t.words);
  } else if (t.words_written) {
    // The text goes in unchecked, which works because set_words produces it through the JSON
    // writers and not from the raw column.
    out.key("words").raw(*t.words_written);
  }
  out.end_object();
}

}  // namespace

// A segment on its own carries no sequence_id; only segments inside a meeting's details do.
util::OrderedJson to_json(const MeetingTranscript& t) { return segment_json(t, false); }

void write_json(util::CompactJsonWriter& out, const MeetingTranscript& t, const std::optional<MemberAfterSpeaker>& extra) {
  write_segment(out, t, extra, false);
}

// Lists the same members in the same order as the streaming write_json below. The purge time, the
// status and the dismissal time are present only when they are set.
util::OrderedJson to_json(const MeetingDetails& d) {
  util::OrderedJson j = util::OrderedJson::object();
  j["id"] = d.id;
  j["title"] = d.title;
  j["created_at"] = d.created_at;
  j["updated_at"] = d.updated_at;
  util::OrderedJson list = util::OrderedJson::array();
  list.get_ref<util::OrderedJson::array_t&>().reserve(d.transcripts.size());
  for (const auto& t : d.transcripts) list.push_back(segment_json(t, true));
  j["transcripts"] = std::move(list);
  if (d.audio_purged_at) j["audio_purged_at"] = *d.audio_purged_at;
  if (d.status) j["status"] = *d.status;
  if (d.interrupted_dismissed_at) j["interrupted_dismissed_at"] = *d.interrupted_dismissed_at;
  return j;
}

void write_json(util::CompactJsonWriter& out, const MeetingDetails& d) {
  out.begin_object().key("id").string(d.id).key("title").string(d.title);
  out.key("created_at").string(d.created_at).key("updated_at").string(d.updated_at);
  out.key("transcripts").begin_array();
  for (const auto& t : d.transcripts) write_segment(out, t, std::nullopt, true);
  out.end_array();
  if (d.audio_purged_at) out.key("audio_purged_at").string(*d.audio_purged_at);
  if (d.status) out.key("status").string(*d.status);
  if (d.interrupted_dismissed_at) out.key("interrupted_dismissed_at").string(*d.interrupted_dismissed_at);
  out.end_object();
}

// A size hint for reserving a buffer, not a limit: the length of the spoken text is not counted.
// Ten parsed words give 256 + 960 = 1216, and a written list of 5000 bytes gives 5256.
std::size_t written_size_estimate(const MeetingTranscript& t) {
  return 256 + (t.words ? 96 * t.words->size() : 0) + (t.words_written ? t.words_written->size() : 0);
}

util::Result<std::vector<MeetingModel>> MeetingsRepository::get_meetings(Connection& db) {
  return readable_meetings(db, "SELECT * FROM meetings ORDER BY created_at DESC", {});
}

// The id breaks ties between meetings created at the same time; without it such rows could change
// places between two calls and show up on two pages or on none. A page may hold fewer rows than
// `limit` because unreadable ones are left out, so a short page does not prove that the list has
// ended.
util::Result<std::vector<MeetingModel>> MeetingsRepository::get_meetings_page(Connection& db, std::int64_t limit,
                                                                            std::int64_t offset) {
  return readable_meetings(db, "SELECT * FROM meetings ORDER BY created_at DESC, id ASC LIMIT ? OFFSET ?",
                           {limit, offset});
}

// The ids travel as one JSON array in a single parameter, so their number is not bound by SQLite's
// limit on placeholders. Unknown ids are missing from the answer and repeated ones count once: b,
// a, b gives at most two meetings, ordered by creation time and not as asked.
util::Result<std::vector<MeetingModel>> MeetingsRepository::get_meetings_in(
    Connection& db, const std::vector<std::string>& meeting_ids) {
  if (meeting_ids.empty()) return std::vector<MeetingModel>{};
  return readable_meetings(
      db, "SELECT * FROM meetings WHERE id IN (SELECT value FROM json_each(?)) ORDER BY created_at DESC, id ASC",
      {util::to_compact(util::OrderedJson(meeting_ids))});
}

// Counts every row, including those that the list queries skip as unreadable, so the total can be
// higher than the number of meetings listed.
util::Result<std::int64_t> MeetingsRepository::count_meetings(Connection& db) {
  auto rows = sql::query<std::int64_t>(db, "SELECT COUNT(*) AS n FROM meetings", {},
                                       [](const Stmt& s) { return s.integer("n"); });
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? 0 : rows->front();
}

util::Result<std::optional<MeetingDetails>> MeetingsRepository::get_meeting(Connection& db,
                                                                            const std::string& meeting_id,
                                                                            WordList words) {
  if (auto r = refuse_blank(meeting_id, "meeting_id"); !r) return std::unexpected(r.error());
  // Both reads share one transaction and so one snapshot: a writer that commits in between cannot
  // pair the meeting's old row with newer segments.
  auto tx = sql::Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  auto meeting =
      first_or_none(sql::query<MeetingModel>(db, "SELECT * FROM meetings WHERE id = ?", {meeting_id}, repo_sql::read_model<MeetingModel>));
  // Unlike in the lists, a row that does not read as a meeting is an error here, since there is
  // nothing else to show.
  if (!meeting) return std::unexpected(meeting.error());  // the transaction rolls back on the way out
  if (!*meeting) {
    (void)tx->rollback();
    return std::optional<MeetingDetails>{};
  }
  // Read in the meeting index's order and sorted here: ordered in the statement, SQLite would copy every whole
  // row (word timings and all) through its sorter, which spills a long meeting to a temporary file.
  auto transcripts = sql::query<MeetingTranscript>(db, "SELECT * FROM transcripts WHERE meeting_id = ?", {meeting_id},
                                                   SegmentReader(words));
  if (!transcripts) return std::unexpected(transcripts.error());
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  // Sorted after the commit, so the read transaction is not held open for the sorting.
  std::sort(transcripts->begin(), transcripts->end(), in_segment_order);
  MeetingModel& m = **meeting;
  std::optional<std::string> purged;
  if (m.audio_purged_at) purged = format_rfc3339_utc(m.audio_purged_at->value);
  // The model's fields are moved out, so `m` must not be read after this. The times are written
  // again as RFC 3339 in UTC, whatever form the row stored them in.
  MeetingDetails d{std::move(m.id),
                   std::move(m.title),
                   format_rfc3339_utc(m.created_at.value),
                   format_rfc3339_utc(m.updated_at.value),
                   std::move(*transcripts),
                   std::move(purged),
                   std::move(m.status),
                   std::move(m.interrupted_dismissed_at)};
  return std::optional<MeetingDetails>(std::move(d));
}

util::Result<std::optional<std::string>> MeetingsRepository::get_meeting_folder_path(Connection& db,
                                                                                     const std::string& meeting_id) {
  if (auto r = refuse_blank(meeting_id, "meeting_id"); !r) return std::unexpected(r.error());
  auto row = first_or_none(
      sql::query<std::optional<std::string>>(db, "SELECT folder_path FROM meetings WHERE id = ?", {meeting_id},
                                             [](const Stmt& s) { return s.opt_text("folder_path"); }));
  if (!row) return std::unexpected(row.error());
  // An unknown meeting and a meeting without a folder give the same empty answer; callers that
  // must tell them apart need another query.
  if (!*row) return std::optional<std::string>{};
  return std::move(**row);
}

util::Result<std::optional<std::string>> MeetingsRepository::get_meeting_title(Connection& db,
                                                                               const std::string& meeting_id) {
  return first_or_none(sql::query<std::string>(db, "SELECT title FROM meetings WHERE id = ?", {meeting_id},
                                               [](const Stmt& s) { return s.text("title"); }));
}

// Opens no transaction of its own, so the caller must hold one and roll it back on an error;
// otherwise the deletes that ran before the failing one would remain.
util::Result<bool> MeetingsRepository::delete_meeting_with_transaction(Connection& db, const std::string& meeting_id) {
  auto exists = sql::query<std::int64_t>(db, "SELECT 1 AS present FROM meetings WHERE id = ?", {meeting_id},
                                         [](const Stmt& s) { return s.integer("present"); });
  if (!exists) return std::unexpected(exists.error());
  // Found out before the first delete, so an unknown id changes nothing.
  if (exists->empty()) {
    CZ_ERROR("Meeting {} not found for deletion", meeting_id);
    return false;
  }
  // The tables that refer to the meeting come first and its own row last, so no statement leaves
  // rows behind whose meeting is already gone. Each statement takes the id as its single
  // parameter. A new table with a meeting id needs its line above the last one.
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

util::Result<bool> MeetingsRepository::delete_meeting(Connection& db, const std::string& meeting_id) {
  if (auto r = refuse_blank(meeting_id, "meeting_id"); !r) return std::unexpected(r.error());
  // Immediate mode takes the write lock at the start. No other writer can then come between the
  // existence check and the deletes, and the transaction does not have to turn from reading to
  // writing halfway, where SQLite could answer busy.
  auto tx = sql::Transaction::begin(db, sql::Transaction::Mode::Immediate);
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

// Only the id is checked; the title is stored as it is given. This replaces the title whatever it
// was, in contrast to replace_title_if_unchanged.
util::Result<bool> MeetingsRepository::update_meeting_title(Connection& db, const std::string& meeting_id,
                                                            const std::string& new_title) {
  if (auto r = refuse_blank(meeting_id, "meeting_id"); !r) return std::unexpected(r.error());
  auto tx = sql::Transaction::begin(db, sql::Transaction::Mode::Immediate);
  if (!tx) return std::unexpected(tx.error());
  auto changed = sql::execute(db, "UPDATE meetings SET title = ?, updated_at = ? WHERE id = ?",
                              {new_title, sql::now_sql_datetime(), meeting_id});
  if (!changed) return std::unexpected(changed.error());
  // No row matched, so there is nothing to keep and the transaction is given up; false tells the
  // caller that the meeting does not exist.
  if (*changed == 0) {
    if (auto r = tx->rollback(); !r) return std::unexpected(r.error());
    return false;
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return true;
}

// True means that the meeting exists, not that its status differed: SQLite also counts a row that
// is set to the value it already had. updated_at is left alone.
util::Result<bool> MeetingsRepository::set_status(Connection& db, const std::string& meeting_id,
                                                  const std::string& status) {
  auto changed = sql::execute(db, "UPDATE meetings SET status = ? WHERE id = ?", {status, meeting_id});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

// Each call writes the current time over an earlier mark. A marked meeting no longer appears in
// interrupted_rows.
util::Result<bool> MeetingsRepository::mark_audio_purged(Connection& db, const std::string& meeting_id) {
  auto changed = sql::execute(db, "UPDATE meetings SET audio_purged_at = ? WHERE id = ?",
                              {sql::now_rfc3339(), meeting_id});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

util::Status MeetingsRepository::set_folder_path(Connection& db, const std::string& meeting_id,
                                                 const std::string& folder_path) {
  if (auto r = refuse_blank(meeting_id, "meeting_id"); !r) return r;
  if (auto r = refuse_blank(folder_path, "folder_path"); !r) return r;
  const std::string now = sql::now_rfc3339();
  // Creates the meeting under a placeholder title when it is missing, with ?3 serving as both
  // times. An existing folder wins: if the row holds "a" and the call brings "b", "a" stays,
  // though updated_at is renewed. The call still answers ok, so success does not prove that this
  // folder was stored.
  auto r =
      sql::execute(db,
                   "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?1, ?2, ?3, ?3, ?4) "
                   "ON CONFLICT(id) DO UPDATE SET folder_path = COALESCE(meetings.folder_path, excluded.folder_path), "
                   "updated_at = excluded.updated_at",
                   {meeting_id, placeholder_title_now(), now, folder_path});
  if (!r) return util::fail(r.error());
  return util::ok();
}

// Starts a meeting's row in the status 'recording', which recording_rows looks for.
util::Status MeetingsRepository::insert_recording_row(Connection& db, const std::string& meeting_id,
                                                      const std::string& title,
                                                      const std::optional<std::string>& folder_path) {
  if (auto r = refuse_blank(meeting_id, "meeting_id"); !r) return r;
  const std::string now = sql::now_rfc3339();
  // A row with this id is left exactly as it is and the call still succeeds, so a late or repeated
  // call cannot turn a finished meeting back into one that is recording.
  auto r = sql::execute(db,
                        "INSERT INTO meetings (id, title, created_at, updated_at, folder_path, status) "
                        "VALUES (?1, ?2, ?3, ?3, ?4, 'recording') ON CONFLICT(id) DO NOTHING",
                        {meeting_id, title, now, opt(folder_path)});
  if (!r) return util::fail(r.error());
  return util::ok();
}

// Writes the final state of a meeting whether or not its row was created earlier. The status and
// updated_at are taken from this call, while the title and the folder may keep what is stored.
util::Status MeetingsRepository::upsert_finalized_row(Connection& conn, const std::string& meeting_id,
                                                      const std::optional<std::string>& title,
                                                      const std::optional<std::string>& folder_path,
                                                      const std::string& status) {
  const std::string now = sql::now_rfc3339();
  std::string effective = title ? trim_white(*title) : std::string();
  // A missing or blank title becomes a placeholder, which is good enough for a new row but, by the
  // first condition of the statement below, never replaces a title that is stored.
  if (effective.empty()) effective = placeholder_title_now();
  // The new title wins only if it is no placeholder and the stored one is NULL, blank, a
  // placeholder or one of the two generated "Meeting" forms made of digits. So "Budget" replaces a
  // "[Recording] " title, but a stored "Budget" survives a new "Plan". GLOB must match the whole
  // text, so a generated title to which the user added a word counts as the user's own and is
  // kept.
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

// Compare and set in one statement: a title that was changed after the caller read
// `expected_title` no longer matches and is not overwritten. Answers 1 when it was replaced and 0
// when the meeting is gone or has another title; a NULL title matches no expected text.
util::Result<std::int64_t> MeetingsRepository::replace_title_if_unchanged(Connection& db, const std::string& meeting_id,
                                                                          const std::string& new_title,
                                                                          const std::string& expected_title,
                                                                          TitleStamp stamp) {
  // Touch also renews updated_at; otherwise the row keeps its old time and the change does not
  // show as an edit.
  if (stamp == TitleStamp::Touch) {
    return sql::execute(db, "UPDATE meetings SET title = ?, updated_at = ? WHERE id = ? AND title = ?",
                        {new_title, sql::now_sql_datetime(), meeting_id, expected_title});
  }
  return sql::execute(db, "UPDATE meetings SET title = ? WHERE id = ? AND title = ?",
                      {new_title, meeting_id, expected_title});
}

util::Result<std::int64_t> MeetingsRepository::dismiss_transcript_gap(Connection& db, const std::string& meeting_id) {
  // COALESCE keeps the time of the first dismissal. A repeated call still answers 1, because the
  // row is matched and rewritten with the value it had.
  return sql::execute(db,
                      "UPDATE meetings SET transcript_gap_dismissed_at = COALESCE(transcript_gap_dismissed_at, ?) "
                      "WHERE id = ?",
                      {sql::now_rfc3339(), meeting_id});
}

util::Result<std::int64_t> MeetingsRepository::dismiss_interrupted_notice(Connection& db,
                                                                          const std::string& meeting_id) {
  // Keeps the first time in the same way. This column is part of the meeting's details, where its
  // presence tells that the notice was dismissed.
  return sql::execute(db,
                      "UPDATE meetings SET interrupted_dismissed_at = COALESCE(interrupted_dismissed_at, ?) "
                      "WHERE id = ?",
                      {sql::now_rfc3339(), meeting_id});
}

util::Result<std::map<std::string, double>> MeetingsRepository::get_meeting_durations(Connection& db) {
  // With segments for meetings a and b, the recursion yields a, then b as the smallest id above a,
  // then NULL, on which it stops; that last row is filtered out outside. Ends of 12.5 and 40.0
  // give 40.0. Meetings without segments do not appear, nor do those whose ends are all NULL, so
  // the reader below never meets a NULL duration.
  auto rows = sql::query<std::pair<std::string, double>>(
      db,
      // The latest end of every meeting that has segments, as a grouped MAX would answer it, but walked through
      // the (meeting_id, audio_end_time) index one meeting at a time: two index seeks a meeting instead of a
      // scan of every segment of the store.
      "WITH RECURSIVE ids(id) AS ("
      " SELECT MIN(meeting_id) FROM transcripts"
      " UNION ALL"
      " SELECT (SELECT MIN(meeting_id) FROM transcripts WHERE meeting_id > ids.id) FROM ids WHERE ids.id IS NOT NULL)"
      " SELECT meeting_id, duration FROM ("
      " SELECT id AS meeting_id, (SELECT MAX(audio_end_time) FROM transcripts WHERE meeting_id = ids.id) AS duration"
      " FROM ids WHERE id IS NOT NULL)"
      " WHERE duration IS NOT NULL",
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

// The newest come first. These rows still carry the status that insert_recording_row gave them and
// that no later write has replaced.
util::Result<std::vector<MeetingFolder>> MeetingsRepository::recording_rows(Connection& db) {
  return sql::query<MeetingFolder>(
      db, "SELECT id, folder_path FROM meetings WHERE status = 'recording' ORDER BY created_at DESC", {},
      read_folder_pair);
}

// The statement sets no order, so callers must not rely on one.
util::Result<std::vector<MeetingTitle>> MeetingsRepository::interrupted_titles(Connection& db) {
  return sql::query<MeetingTitle>(db, "SELECT id, title FROM meetings WHERE status = 'interrupted'", {},
                                  [](const Stmt& s) -> util::Result<MeetingTitle> {
                                    auto id = s.text("id");
                                    if (!id) return std::unexpected(id.error());
                                    auto title = s.text("title");
                                    if (!title) return std::unexpected(title.error());
                                    return MeetingTitle{std::move(*id), std::move(*title)};
                                  });
}

util::Result<std::vector<MeetingFolder>> MeetingsRepository::interrupted_rows(Connection& db, std::int64_t limit) {
  // Meetings whose audio was purged are left out, whatever their status says. The limit cuts after
  // sorting, so the newest ones are kept.
  return sql::query<MeetingFolder>(db,
                                   "SELECT id, folder_path FROM meetings WHERE status = 'interrupted' "
                                   "AND audio_purged_at IS NULL ORDER BY created_at DESC LIMIT ?",
                                   {limit}, read_folder_pair);
}

// From here on the overloads borrow one connection for the length of a single call and run the
// method of the same name on it. Two calls may land on different connections, so steps that must
// succeed or fail together belong on one Connection inside one transaction.
util::Result<std::vector<MeetingModel>> MeetingsRepository::get_meetings(const Pool& pool) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return get_meetings(c); });
}

util::Result<std::vector<MeetingModel>> MeetingsRepository::get_meetings_page(const Pool& pool, std::int64_t limit,
                                                                            std::int64_t offset) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return get_meetings_page(c, limit, offset); });
}

util::Result<std::vector<MeetingModel>> MeetingsRepository::get_meetings_in(
    const Pool& pool, const std::vector<std::string>& meeting_ids) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return get_meetings_in(c, meeting_ids); });
}

util::Result<std::int64_t> MeetingsRepository::count_meetings(const Pool& pool) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return count_meetings(c); });
}

// The connection stays borrowed through both reads and the sorting, so a very long meeting
// occupies it for that time.
util::Result<std::optional<MeetingDetails>> MeetingsRepository::get_meeting(const Pool& pool,
                                                                            const std::string& meeting_id,
                                                                            WordList words) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return get_meeting(c, meeting_id, words); });
}

util::Result<std::optional<std::string>> MeetingsRepository::get_meeting_folder_path(const Pool& pool,
                                                                                     const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return get_meeting_folder_path(c, meeting_id); });
}

util::Result<std::optional<std::string>> MeetingsRepository::get_meeting_title(const Pool& pool,
                                                                               const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return get_meeting_title(c, meeting_id); });
}

util::Result<bool> MeetingsRepository::mark_audio_purged(const Pool& pool, const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return mark_audio_purged(c, meeting_id); });
}

// The transaction begins and ends inside the forwarded call, so the connection is not handed back
// in the middle of a delete.
util::Result<bool> MeetingsRepository::delete_meeting(const Pool& pool, const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return delete_meeting(c, meeting_id); });
}

util::Result<bool> MeetingsRepository::update_meeting_title(const Pool& pool, const std::string& meeting_id,
                                                            const std::string& new_title) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return update_meeting_title(c, meeting_id, new_title); });
}

util::Result<bool> MeetingsRepository::set_status(const Pool& pool, const std::string& meeting_id,
                                                  const std::string& status) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return set_status(c, meeting_id, status); });
}

util::Status MeetingsRepository::set_folder_path(const Pool& pool, const std::string& meeting_id,
                                                 const std::string& folder_path) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return set_folder_path(c, meeting_id, folder_path); });
}

util::Status MeetingsRepository::insert_recording_row(const Pool& pool, const std::string& meeting_id,
                                                      const std::string& title,
                                                      const std::optional<std::string>& folder_path) {
  return repo_sql::with_connection(pool,
                                   [&](Connection& c) { return insert_recording_row(c, meeting_id, title, folder_path); });
}

// Works across connections because the comparison is part of the UPDATE: the expected title may
// have been read through another connection of the pool.
util::Result<std::int64_t> MeetingsRepository::replace_title_if_unchanged(const Pool& pool,
                                                                          const std::string& meeting_id,
                                                                          const std::string& new_title,
                                                                          const std::string& expected_title,
                                                                          TitleStamp stamp) {
  return repo_sql::with_connection(
      pool, [&](Connection& c) { return replace_title_if_unchanged(c, meeting_id, new_title, expected_title, stamp); });
}

util::Result<std::int64_t> MeetingsRepository::dismiss_transcript_gap(const Pool& pool, const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return dismiss_transcript_gap(c, meeting_id); });
}

util::Result<std::int64_t> MeetingsRepository::dismiss_interrupted_notice(const Pool& pool,
                                                                          const std::string& meeting_id) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return dismiss_interrupted_notice(c, meeting_id); });
}

// The answer is a map ordered by meeting id; a caller must treat a missing id as an unknown
// duration and not as zero.
util::Result<std::map<std::string, double>> MeetingsRepository::get_meeting_durations(const Pool& pool) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return get_meeting_durations(c); });
}

util::Result<std::vector<MeetingFolder>> MeetingsRepository::recording_rows(const Pool& pool) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return recording_rows(c); });
}

util::Result<std::vector<MeetingTitle>> MeetingsRepository::interrupted_titles(const Pool& pool) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return interrupted_titles(c); });
}

// `limit` goes to SQLite unchanged, where a negative value means no limit.
util::Result<std::vector<MeetingFolder>> MeetingsRepository::interrupted_rows(const Pool& pool, std::int64_t limit) {
  return repo_sql::with_connection(pool, [&](Connection& c) { return interrupted_rows(c, limit); });
}

}  // namespace corvane::database
