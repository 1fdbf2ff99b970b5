#include "database/segment_insert.h"

#include <algorithm>
#include <limits>
#include <span>
#include <string>

#include "util/json.h"
#include "util/log.h"
#include "util/uuid.h"

namespace corvane::database {
namespace {

constexpr std::string_view kLogTarget = "corvane::database::transcripts_repository";

using repo_sql::Value;

// Written straight into the text, byte for byte as the words' JSON tree would be written (rows are saved by the
// thousand, and building the tree first cost as much as the rest of their preparation).
Value words_value(const TranscriptSegment& s) {
  if (!s.words) return repo_sql::null();
  std::string text;
  util::CompactJsonWriter out(text);
  speech::write_json(out, *s.words);
  return text;
}

}  // namespace

// A sequence number above the signed 64-bit range counts as none.
std::optional<std::int64_t> stored_sequence(const TranscriptSegment& s) {
  if (!s.sequence_id || *s.sequence_id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*s.sequence_id);
}

namespace {

constexpr std::string_view kSegmentColumns =
    "id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, speaker, words, sequence_id";
constexpr std::size_t kSegmentColumnCount = std::ranges::count(kSegmentColumns, ',') + 1;
// One row's parameters, a `?` per column.
constexpr std::string_view kSegmentRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
static_assert(std::ranges::count(kSegmentRow, '?') == kSegmentColumnCount);
// The speaker columns a save adds when rows take over the labels of the rows they replace.
constexpr std::string_view kRowSpeakerColumns = ", detected_meeting_speaker_id, assigned_meeting_speaker_id";
constexpr std::string_view kRowSpeakerRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::size_t kRowSpeakerColumnCount = kSegmentColumnCount + 2;
static_assert(std::ranges::count(kRowSpeakerRow, '?') == kRowSpeakerColumnCount);

// The INSERT of `rows` new rows of kSegmentColumns (and kRowSpeakerColumns with `speakers`), each bound by
// bind_segment_row.
std::string segment_insert_text(std::size_t rows, bool speakers = false) {
  const std::string_view row = speakers ? kRowSpeakerRow : kSegmentRow;
  std::string text = "INSERT INTO transcripts (" + std::string(kSegmentColumns) +
                     std::string(speakers ? kRowSpeakerColumns : "") + ") VALUES ";
  text.reserve(text.size() + rows * (row.size() + 2));
  for (std::size_t i = 0; i < rows; ++i) {
    if (i) text += ", ";
    text += row;
  }
  return text;
}

// The texts of a new row that the segment does not hold itself: its id and its words' JSON. They live here until
// the statement that binds them in place has run.
struct RowTexts {
  std::string id;
  std::optional<std::string> words;
};

RowTexts row_texts(const TranscriptSegment& seg, TranscriptsRepository::RowForm form) {
  const bool kept = form == TranscriptsRepository::RowForm::Kept;
  RowTexts texts;
  texts.id = kept ? seg.id : "transcript-" + util::random_uuid_v4();
  if (seg.words && !(kept && seg.words->empty())) {
    Value words = words_value(seg);
    texts.words = std::move(std::get<std::string>(words));
  }
  return texts;
}

// Binds a new row for the segment from `parameter` on, in kSegmentColumns' order, then the speaker columns when
// `speakers` is given, and moves `parameter` past them. The values are those a row of the segment stores, bound
// with the same types; texts are bound in place, so `meeting_id`, `seg` and `texts` must outlive the run.
util::Status bind_segment_row(Statement& stmt, int& parameter, const std::string& meeting_id,
                              const TranscriptSegment& seg, const RowTexts& texts,
                              const std::optional<RowSpeakers>* speakers) {
  auto check = [](DbStatus bound) -> util::Status {
    if (!bound) return util::fail(bound.error().text());
    return util::ok();
  };
  // In place: SQLite reads the text where it lies until the statement is reset or bound anew.
  auto text = [&](std::string_view value) -> util::Status {
    const int rc = sqlite3_bind_text64(stmt.raw(), parameter++, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
    if (rc != SQLITE_OK) return util::fail(fmt::format("binding parameter {} failed: {}", parameter - 1, sqlite3_errstr(rc)));
    return util::ok();
  };
  auto opt_text = [&](const std::optional<std::string>& value) {
    return value ? text(*value) : check(stmt.bind(parameter++, Null{}));
  };
  auto opt_real = [&](std::optional<double> value) {
    return check(value ? stmt.bind(parameter++, *value) : stmt.bind(parameter++, Null{}));
  };
  auto opt_integer = [&](std::optional<std::int64_t> value) {
    return check(value ? stmt.bind(parameter++, *value) : stmt.bind(parameter++, Null{}));
  };
  for (auto bound : {text(texts.id), text(meeting_id), text(seg.text), text(seg.timestamp),
                     opt_real(seg.audio_start_time), opt_real(seg.audio_end_time), opt_real(seg.duration),
                     opt_text(seg.speaker), opt_text(texts.words), opt_integer(stored_sequence(seg))}) {
    if (!bound) return bound;
  }
  if (speakers) {
    const RowSpeakers labels = speakers->value_or(RowSpeakers{});
    if (auto b = opt_integer(labels.detected); !b) return b;
    if (auto b = opt_integer(labels.assigned); !b) return b;
  }
  return util::ok();
}

}  // namespace

util::Status TranscriptsRepository::insert_segment_row(Connection& conn, const std::string& meeting_id,
                                                       const TranscriptSegment& seg) {
  auto stmt = conn.prepare(segment_insert_text(1));
  if (!stmt) return util::fail(stmt.error().text());
  const RowTexts texts = row_texts(seg, RowForm::Fresh);
  int parameter = 1;
  if (auto b = bind_segment_row(*stmt, parameter, meeting_id, seg, texts, nullptr); !b) return b;
  if (auto r = stmt->run(); !r) return util::fail(r.error().text());
  return util::ok();
}

namespace {

// Bounds a statement's text and program (about 20 KB of text per thousand rows) and its bound copies of the rows.
constexpr std::size_t kRowsPerStatement = 1000;

// As many rows as one statement may take: kRowsPerStatement, or fewer where the connection allows fewer
// parameters.
std::size_t rows_per_statement(Connection& conn, std::size_t columns) {
  const int parameters = sqlite3_limit(conn.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  const std::size_t allowed = parameters > 0 ? static_cast<std::size_t>(parameters) / columns : 1;
  return std::clamp<std::size_t>(allowed, 1, kRowsPerStatement);
}

// One INSERT of every row of `segments`, in their order; `speakers` starts at the first of them. A statement of
// the full size comes back for every long transcript, so it is kept in the connection's cache (parsing ten thousand
// parameters costs about as much as inserting the rows); any other count is prepared for this one use (its text
// holds the count).
util::Status insert_in_one_statement(Connection& conn, const std::string& meeting_id,
                                     std::span<const TranscriptSegment* const> segments,
                                     TranscriptsRepository::RowForm form, const std::optional<RowSpeakers>* speakers,
                                     bool full_size) {
  const std::string text = segment_insert_text(segments.size(), speakers != nullptr);
  auto stmt = full_size ? conn.prepare(text) : conn.prepare_once(text);
  if (!stmt) return util::fail(stmt.error().text());
  // The rows' texts are bound where they lie (a thousand rows hold thousands of texts, and copying each into the
  // statement cost as much as its parsing); `texts` keeps the ones made here until the statement has run.
  std::vector<RowTexts> texts;
  texts.reserve(segments.size());
  int parameter = 1;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    texts.push_back(row_texts(*segments[i], form));
    if (auto b = bind_segment_row(*stmt, parameter, meeting_id, *segments[i], texts.back(),
                                  speakers ? speakers + i : nullptr);
        !b) {
      return b;
    }
  }
  auto ran = stmt->run();
  stmt->reset();  // nothing keeps pointing into `texts` once they go
  if (!ran) return util::fail(ran.error().text());
  return util::ok();
}

}  // namespace

// Many rows go in through statements of many rows each. The search index's insert trigger then runs inside a few
// statements: the full-text index writes its pending terms at every statement's savepoint, so row-by-row inserts
// would write one index segment per row and merge them over and over (about three times the cost of the rows
// themselves). The values are bound straight into the rows, so each reaches `transcripts` exactly as bound, and
// the rows go in in the order given, so the rowids follow it. A call that takes more than one statement runs
// them under a savepoint of its own: a failure in a later statement takes back the rows of the earlier ones, so
// the call stores every row or none, as a single statement does.
util::Status TranscriptsRepository::insert_segment_rows(Connection& conn, const std::string& meeting_id,
                                                        const std::vector<const TranscriptSegment*>& segments,
                                                        RowForm form) {
  return insert_rows(conn, meeting_id, segments, form, nullptr);
}

util::Status insert_rows(Connection& conn, const std::string& meeting_id,
                         const std::vector<const TranscriptSegment*>& segments, TranscriptsRepository::RowForm form,
                         RowSpeakerList speakers) {
  using RowForm = TranscriptsRepository::RowForm;
  if (segments.empty()) return util::ok();
  if (segments.size() == 1 && form == RowForm::Fresh && !speakers) {
    return TranscriptsRepository::insert_segment_row(conn, meeting_id, *segments[0]);
  }
  const std::size_t per_statement = rows_per_statement(conn, speakers ? kRowSpeakerColumnCount : kSegmentColumnCount);
  const std::span<const TranscriptSegment* const> all(segments);
  const std::optional<RowSpeakers>* labels = speakers ? speakers->data() : nullptr;
  if (all.size() <= per_statement) {
    return insert_in_one_statement(conn, meeting_id, all, form, labels, all.size() == per_statement);
  }

  auto script = [&](std::string_view sql_text) -> util::Status {
    if (auto r = conn.execute_script(sql_text); !r) return util::fail(r.error().text());
    return util::ok();
  };
  if (auto r = script("SAVEPOINT insert_segment_rows"); !r) return r;
  for (std::size_t begin = 0; begin < all.size(); begin += per_statement) {
    const auto part = all.subspan(begin, std::min(per_statement, all.size() - begin));
    if (auto r = insert_in_one_statement(conn, meeting_id, part, form, labels ? labels + begin : nullptr,
                                         part.size() == per_statement);
        !r) {
      if (auto undone = script("ROLLBACK TO insert_segment_rows; RELEASE insert_segment_rows"); !undone) {
        CZ_ERROR("Could not take back the rows of a failed insert: {}", undone.error());
      }
      return r;
    }
  }
  return script("RELEASE insert_segment_rows");
}

}  // namespace corvane::database
