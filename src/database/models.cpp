/*
 * Turns SQLite rows into typed records and the usage query into JSON. A `from_row` fills a local
 * `out` through the read macros and returns at the first column that fails, so a caller gets a
 * whole record or an error, never a half-filled one. Time columns that become instants go through
 * `InstantReader` to `decode_opt_utc_instant`, which picks the conversion by the storage class
 * found in the row and hands text to `parse_utc_datetime_text`. The non-optional decoder wraps the
 * optional one and adds the refusal of NULL.
 */
#include "database/models.h"

#include <fmt/format.h>

#include <cmath>

#include "util/time_format.h"

namespace corvane::database {

namespace {

// A cursor over the text being parsed.
struct Cursor {
  // A view only: the parsed text must outlive the cursor.
  std::string_view s;
  std::size_t i = 0;
  bool done() const { return i >= s.size(); }
  bool peek(char c) const { return i < s.size() && s[i] == c; }
  // Moves only on a match, so alternatives can be tried one after another, as is done for the
  // separator between date and time.
  bool take(char c) {
    if (!peek(c)) return false;
    ++i;
    return true;
  }
  // Exactly n decimal digits.
  std::optional<int> digits(std::size_t n) {
    // A failed read leaves `i` where it was, because it moves only after all n characters proved
    // to be digits. Signs and spaces are refused: "7:" fails for n = 2 at the colon.
    if (i + n > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s[i + k];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    i += n;
    return v;
  }
};

}  // namespace

// One grammar covers RFC 3339 and every SQLite form in the list: YYYY-MM-DD, then 'T', 't' or ' ', HH:MM,
// optionally :SS with an optional fraction, then optionally Z or ±HH:MM; without a zone the time is UTC.
std::optional<UtcInstant> parse_utc_datetime_text(std::string_view text) {
  using namespace std::chrono;
  Cursor c{text};
  // Fields have fixed widths, so "2024-1-05" fails at the month. The ranges of date and time are
  // checked only after the whole text has matched.
  auto y = c.digits(4);
  if (!y || !c.take('-')) return std::nullopt;
  auto mo = c.digits(2);
  if (!mo || !c.take('-')) return std::nullopt;
  auto d = c.digits(2);
  if (!d) return std::nullopt;
  if (!(c.take('T') || c.take('t') || c.take(' '))) return std::nullopt;
  auto h = c.digits(2);
  if (!h || !c.take(':')) return std::nullopt;
  auto mi = c.digits(2);
  if (!mi) return std::nullopt;
  // Seconds left out count as 0, and a fraction is accepted only after seconds.
  int sec = 0;
  std::int64_t nanos = 0;
  if (c.take(':')) {
    auto s = c.digits(2);
    if (!s) return std::nullopt;
    sec = *s;
    if (c.take('.')) {
      std::size_t start = c.i;
      // The first fraction digit is worth 100,000,000 ns and each further one a tenth of that:
      // ".25" gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so more digits are
      // accepted but dropped without rounding.
      std::int64_t scale = 100'000'000;
      while (!c.done() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
        nanos += (c.s[c.i] - '0') * scale;
        scale /= 10;
        ++c.i;
      }
      // A dot needs at least one digit after it: "12:00:00." is refused.
      if (c.i == start) return std::nullopt;
    }
  }
  int offset_minutes = 0;
  // The empty branch still matters: it consumes the letter, which the end check below would
  // otherwise refuse. The offset stays 0, as with no zone.
  if (c.take('Z') || c.take('z')) {
  } else if (c.peek('+') || c.peek('-')) {
    // The sign covers hours and minutes alike: "-05:30" gives -(5 * 60 + 30) = -330. The colon is
    // required, so "+0200" fails.
    int sign = c.s[c.i] == '-' ? -1 : 1;
    ++c.i;
    auto oh = c.digits(2);
    if (!oh || !c.take(':')) return std::nullopt;
    auto om = c.digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = sign * (*oh * 60 + *om);
  }
  // Anything left over, even a trailing space, makes the whole text invalid.
  if (!c.done()) return std::nullopt;

  // `ok()` knows month lengths and leap years: 2023-02-29 is refused, 2024-02-29 passes. Hour 24
  // and second 60 are refused as well, so a leap second does not parse.
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || sec > 59) return std::nullopt;
  // Nanosecond instants span the years 1678 to 2261; anything beyond would overflow.
  if (*y < 1678 || *y > 2261) return std::nullopt;
  UtcInstant t = sys_days(ymd) + hours(*h) + minutes(*mi) + seconds(sec) + nanoseconds(nanos);
  // The text gives local time, so the offset is subtracted: 10:00+02:00 becomes 08:00 UTC. The
  // year limits leave months of room at both ends, so an offset of less than a day cannot
  // overflow.
  return t - minutes(offset_minutes);
}

std::string format_rfc3339_utc(UtcInstant instant) { return util::rfc3339(instant); }

namespace {
// The largest whole-second distance from 1970 that a nanosecond instant holds.
constexpr std::int64_t MAX_SECONDS = 9'000'000'000;
}  // namespace

DbResult<std::optional<UtcInstant>> decode_opt_utc_instant(const Statement& row, ColumnRef column) {
  // The class of this row's value decides, not the declared type of the column: SQLite lets rows
  // of one column differ in storage class.
  auto type = row.column_type(column);
  if (!type) return db_fail(type.error());
  // The dereference relies on the type lookup above having already returned an error for an
  // unknown name.
  auto index = std::holds_alternative<int>(column) ? std::get<int>(column)
                                                   : *row.column_index(std::get<std::string_view>(column));
  auto fail_with = [&](std::string_view what) {
    return db_fail(
        DbError::column(fmt::format("error occurred while decoding column \"{}\": {}", row.column_name(index), what)));
  };
  switch (*type) {
    case SQLITE_NULL:
      return std::optional<UtcInstant>{};
    case SQLITE_INTEGER: {
      auto v = row.get_int64(index);
      if (!v) return db_fail(v.error());
      // Checked before the conversion, because the seconds times 1e9 must fit 64 bits:
      // 9,000,000,000 s becomes 9.0e18 ns, below the limit of about 9.22e18.
      if (*v > MAX_SECONDS || *v < -MAX_SECONDS) return fail_with("value is out of range");
      return std::optional<UtcInstant>(UtcInstant(std::chrono::seconds(*v)));
    }
    case SQLITE_FLOAT: {
      auto v = row.get_double(index);
      if (!v) return db_fail(v.error());
      // 2440587.5 is the Julian day of 1970-01-01 00:00 UTC. A stored 2440588.0 gives 0.5 * 86400
      // = 43200 s, noon of that day.
      double secs = (*v - 2440587.5) * 86400.0;
      // The finiteness test is needed on its own: a comparison with NaN is false, so NaN would
      // pass the range test and reach `llround`.
      if (!std::isfinite(secs) || std::fabs(secs) > static_cast<double>(MAX_SECONDS)) return fail_with("value is out of range");
      return std::optional<UtcInstant>(UtcInstant(
          std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(secs * 1e9)))));
    }
    case SQLITE_TEXT: {
      auto v = row.get_text(index);
      if (!v) return db_fail(v.error());
      auto t = parse_utc_datetime_text(*v);
      if (!t) return fail_with(fmt::format("input is not a date-time: \"{}\"", *v));
      return std::optional<UtcInstant>(*t);
    }
    default:
      return fail_with("mismatched types; expected a date-time, found BLOB");
  }
}

DbResult<UtcInstant> decode_utc_instant(const Statement& row, ColumnRef column) {
  auto v = decode_opt_utc_instant(row, column);
  if (!v) return db_fail(v.error());
  // Two layers are involved: `v` holds the outcome of the read and `*v` the optional inside it,
  // hence the `**v` at the end.
  if (!*v) {
    auto i = std::holds_alternative<int>(column) ? std::get<int>(column)
                                                 : *row.column_index(std::get<std::string_view>(column));
    return db_fail(DbError::column(fmt::format(
        "error occurred while decoding column \"{}\": unexpected null; try decoding as an optional", row.column_name(i))));
  }
  return **v;
}

// Each field read assigns or returns the column error; the first failing field ends the read.
#define CZ_READ(field, getter, column)      \
  do {                                      \
    auto v_ = row.getter(column);           \
    if (!v_) return db_fail(v_.error());    \
    out.field = std::move(*v_);             \
  } while (0)
// The member name doubles as the column name, so renaming a struct member changes which column is
// looked up. The macros expect `row` and `out` in the calling scope.
#define CZ_FIELD(field, getter) CZ_READ(field, getter, #field)

namespace {
// Gives the time decoders the getter shape that `CZ_TIME` calls; the macro expects an instance
// named `times`. It holds a reference, so it must not outlive the row.
struct InstantReader {
  const Statement& row;
  DbResult<UtcInstant> get(std::string_view c) const { return decode_utc_instant(row, c); }
  DbResult<std::optional<UtcInstant>> get_opt(std::string_view c) const { return decode_opt_utc_instant(row, c); }
  DbResult<DateTimeUtc> get_wrapped(std::string_view c) const {
    auto v = get(c);
    if (!v) return db_fail(v.error());
    return DateTimeUtc{*v};
  }
  DbResult<std::optional<DateTimeUtc>> get_opt_wrapped(std::string_view c) const {
    auto v = get_opt(c);
    if (!v) return db_fail(v.error());
    if (!*v) return std::optional<DateTimeUtc>{};
    return std::optional<DateTimeUtc>(DateTimeUtc{**v});
  }
};
}  // namespace

#define CZ_TIME(field, getter)                 \
  do {                                         \
    auto v_ = times.getter(#field);            \
    if (!v_) return db_fail(v_.error());       \
    out.field = std::move(*v_);                \
  } while (0)

DbResult<MeetingModel> MeetingModel::from_row(const Statement& row) {
  MeetingModel out;
  InstantReader times{row};
  CZ_FIELD(id, get_text);
  CZ_FIELD(title, get_text);
  CZ_TIME(created_at, get_wrapped);
  CZ_TIME(updated_at, get_wrapped);
  // The value may be NULL but the column must be in the query, unlike the three that follow, which
  // are read only when present.
  CZ_FIELD(folder_path, get_opt_text);
  // Queries that select only the first columns read the later optional ones as absent.
  if (row.column_index("audio_purged_at")) {
    CZ_TIME(audio_purged_at, get_opt_wrapped);
  }
  if (row.column_index("status")) {
    CZ_FIELD(status, get_opt_text);
  }
  if (row.column_index("interrupted_dismissed_at")) {
    CZ_FIELD(interrupted_dismissed_at, get_opt_text);
  }
  return out;
}

DbResult<Transcript> Transcript::from_row(const Statement& row) {
  Transcript out;
  CZ_FIELD(id, get_text);
  CZ_FIELD(meeting_id, get_text);
  CZ_FIELD(transcript, get_text);
  // Kept as the stored text and not parsed, so its format cannot fail the row.
  CZ_FIELD(timestamp, get_text);
  CZ_FIELD(summary, get_opt_text);
  CZ_FIELD(action_items, get_opt_text);
  CZ_FIELD(key_points, get_opt_text);
  CZ_FIELD(audio_start_time, get_opt_double);
  CZ_FIELD(audio_end_time, get_opt_double);
  CZ_FIELD(duration, get_opt_double);
  CZ_FIELD(speaker, get_opt_text);
  CZ_FIELD(detected_meeting_speaker_id, get_opt_int64);
  CZ_FIELD(assigned_meeting_speaker_id, get_opt_int64);
  CZ_FIELD(words, get_opt_text);
  return out;
}

DbResult<SpeakerProfile> SpeakerProfile::from_row(const Statement& row) {
  SpeakerProfile out;
  CZ_FIELD(id, get_int64);
  CZ_FIELD(display_name, get_text);
  CZ_FIELD(description, get_text);
  CZ_FIELD(embedding, get_opt_blob);
  CZ_FIELD(embedding_dim, get_opt_int64);
  CZ_FIELD(occurrence_count, get_int64);
  // Both times stay text here, unlike in `MeetingModel` and `SummaryProcess`, where a malformed
  // one fails the read.
  CZ_FIELD(created_at, get_text);
  CZ_FIELD(updated_at, get_text);
  CZ_FIELD(last_seen_at, get_opt_text);
  CZ_FIELD(archived, get_bool);
  return out;
}

DbResult<MeetingSpeaker> MeetingSpeaker::from_row(const Statement& row) {
  MeetingSpeaker out;
  CZ_FIELD(id, get_int64);
  CZ_FIELD(meeting_id, get_text);
  CZ_FIELD(source_cluster_key, get_opt_text);
  CZ_FIELD(display_order, get_int64);
  CZ_FIELD(placeholder_label, get_text);
  CZ_FIELD(bound_profile_id, get_opt_int64);
  CZ_FIELD(binding_source, get_text);
  // Blob and dimension are read independently; nothing here ties the length of one to the value of
  // the other.
  CZ_FIELD(embedding, get_opt_blob);
  CZ_FIELD(embedding_dim, get_opt_int64);
  CZ_FIELD(created_at, get_text);
  CZ_FIELD(updated_at, get_text);
  CZ_FIELD(preview_start_seconds, get_opt_double);
  CZ_FIELD(preview_end_seconds, get_opt_double);
  return out;
}

DbResult<SummaryProcess> SummaryProcess::from_row(const Statement& row) {
  SummaryProcess out;
  InstantReader times{row};
  CZ_FIELD(meeting_id, get_text);
  CZ_FIELD(status, get_text);
  // This record holds bare `UtcInstant` values, so it uses the plain getters instead of the
  // wrapping ones.
  CZ_TIME(created_at, get);
  CZ_TIME(updated_at, get);
  CZ_FIELD(error, get_opt_text);
  CZ_FIELD(result, get_opt_text);
  CZ_TIME(start_time, get_opt);
  CZ_TIME(end_time, get_opt);
  CZ_FIELD(chunk_count, get_int64);
  CZ_FIELD(processing_time, get_double);
  CZ_FIELD(metadata, get_opt_text);
  CZ_FIELD(result_backup, get_opt_text);
  CZ_TIME(result_backup_timestamp, get_opt);
  CZ_FIELD(regeneration_failed, get_bool);
  return out;
}

DbResult<Setting> Setting::from_row(const Statement& row) {
  Setting out;
  CZ_FIELD(id, get_text);
  CZ_FIELD(provider, get_text);
  CZ_FIELD(model, get_text);
  CZ_FIELD(whisperModel, get_text);
  // From here on the values may be NULL, but their columns must still be in the result: a query
  // that selects fewer columns fails.
  CZ_FIELD(groqApiKey, get_opt_text);
  CZ_FIELD(openaiApiKey, get_opt_text);
  CZ_FIELD(anthropicApiKey, get_opt_text);
  CZ_FIELD(ollamaApiKey, get_opt_text);
  CZ_FIELD(openRouterApiKey, get_opt_text);
  CZ_FIELD(ollamaEndpoint, get_opt_text);
  CZ_FIELD(customOpenAIConfig, get_opt_text);
  return out;
}

DbResult<TranscriptSetting> TranscriptSetting::from_row(const Statement& row) {
  TranscriptSetting out;
  CZ_FIELD(id, get_text);
  CZ_FIELD(provider, get_text);
  CZ_FIELD(model, get_text);
  CZ_FIELD(whisperApiKey, get_opt_text);
  CZ_FIELD(deepgramApiKey, get_opt_text);
  CZ_FIELD(elevenLabsApiKey, get_opt_text);
  CZ_FIELD(groqApiKey, get_opt_text);
  CZ_FIELD(openaiApiKey, get_opt_text);
  return out;
}

DbResult<UsageStats> UsageStats::from_row(const Statement& row) {
  UsageStats out;
  CZ_FIELD(meeting_count, get_int64);
  CZ_FIELD(total_recording_seconds, get_double);
  CZ_FIELD(meetings_with_transcript, get_int64);
  CZ_FIELD(total_transcript_chars, get_int64);
  CZ_FIELD(summaries_generated, get_int64);
  return out;
}

#undef CZ_TIME
#undef CZ_FIELD
#undef CZ_READ

// Recording time adds up the latest segment end of each meeting, not the segment lengths: ends of
// 10 and 25 in one meeting and 5 in another give 30. SUM over no rows is NULL, which the required
// fields would refuse, so COALESCE turns it into zero.
const std::string_view USAGE_STATS_SQL =
    "SELECT "
    "(SELECT COUNT(*) FROM meetings) AS meeting_count, "
    "(SELECT COALESCE(SUM(max_end), 0.0) FROM (SELECT MAX(audio_end_time) AS max_end FROM transcripts "
    "WHERE meeting_id IS NOT NULL AND audio_end_time IS NOT NULL GROUP BY meeting_id)) AS total_recording_seconds, "
    "(SELECT COUNT(DISTINCT meeting_id) FROM transcripts WHERE meeting_id IS NOT NULL) AS meetings_with_transcript, "
    "(SELECT COALESCE(SUM(LENGTH(transcript)), 0) FROM transcripts) AS total_transcript_chars, "
    "(SELECT COUNT(*) FROM summary_processes WHERE status = 'completed') AS summaries_generated";

DbResult<UsageStats> query_usage_stats(Connection& connection) {
  auto row = connection.query_optional<UsageStats>(USAGE_STATS_SQL, {}, UsageStats::from_row);
  if (!row) return db_fail(row.error());
  // The outer SELECT has no FROM, so it yields one row even when the tables are empty; this branch
  // guards the dereference below.
  if (!*row) return db_fail(DbError::row_not_found());
  return std::move(**row);
}

util::OrderedJson to_json(const UsageStats& stats) {
  // The keys are spelled out, so renaming a struct member or a column alias leaves the JSON names
  // unchanged.
  util::OrderedJson j = util::OrderedJson::object();
  j["meetingCount"] = stats.meeting_count;
  j["totalRecordingSeconds"] = stats.total_recording_seconds;
  j["meetingsWithTranscript"] = stats.meetings_with_transcript;
  j["totalTranscriptChars"] = stats.total_transcript_chars;
  j["summariesGenerated"] = stats.summaries_generated;
  return j;
}

}  // namespace corvane::database
