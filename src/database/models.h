// The typed records that rows of the database decode into, one per table read whole plus the usage aggregate.
// Every reader (`from_row`) takes each field from the column of the same name, never by position, so a query may
// return columns in any order and extra columns, which are ignored. A missing column, a NULL in a required field,
// a value of the wrong storage class or a text that is no date-time fails the read with a column error naming
// the column. JSON held in text columns is kept as stored and never looked into here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "database/sqlite.h"
#include "util/json.h"

namespace corvane::database {

// A point in time in UTC, nanosecond precision.
using UtcInstant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The wrapper the meetings record holds its instants in; decodes exactly like a plain instant.
struct DateTimeUtc {
  UtcInstant value{};
  bool operator==(const DateTimeUtc&) const = default;
};

// Decodes a stored date-time column: text as RFC 3339 or one of SQLite's date-time forms (date, space or T,
// HH:MM[:SS[.fraction]], optional Z or ±HH:MM, no zone meaning UTC), an INTEGER as seconds since 1970, a REAL
// as a Julian day number. NULL fails; use the optional form for nullable columns.
DbResult<UtcInstant> decode_utc_instant(const Statement& row, ColumnRef column);
DbResult<std::optional<UtcInstant>> decode_opt_utc_instant(const Statement& row, ColumnRef column);
// The text forms alone; none when the text matches no form.
std::optional<UtcInstant> parse_utc_datetime_text(std::string_view text);
// RFC 3339 with offset +00:00 and a fraction of 3, 6 or 9 digits only when the sub-second part is not zero.
std::string format_rfc3339_utc(UtcInstant instant);

struct MeetingModel {
  std::string id;
  std::string title;
  DateTimeUtc created_at;
  DateTimeUtc updated_at;
  std::optional<std::string> folder_path;
  std::optional<DateTimeUtc> audio_purged_at;
  std::optional<std::string> status;
  std::optional<std::string> interrupted_dismissed_at;  // as stored, not decoded as a time

  static DbResult<MeetingModel> from_row(const Statement& row);
};

struct Transcript {
  std::string id;
  std::string meeting_id;
  std::string transcript;
  std::string timestamp;
  std::optional<std::string> summary;
  std::optional<std::string> action_items;
  std::optional<std::string> key_points;
  std::optional<double> audio_start_time;
  std::optional<double> audio_end_time;
  std::optional<double> duration;
  std::optional<std::string> speaker;
  std::optional<std::int64_t> detected_meeting_speaker_id;
  std::optional<std::int64_t> assigned_meeting_speaker_id;
  std::optional<std::string> words;  // JSON array text as stored

  static DbResult<Transcript> from_row(const Statement& row);
};

struct SpeakerProfile {
  std::int64_t id = 0;
  std::string display_name;
  std::string description;
  std::optional<Blob> embedding;
  std::optional<std::int64_t> embedding_dim;
  std::int64_t occurrence_count = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_seen_at;
  bool archived = false;

  static DbResult<SpeakerProfile> from_row(const Statement& row);
};

struct MeetingSpeaker {
  std::int64_t id = 0;
  std::string meeting_id;
  std::optional<std::string> source_cluster_key;
  std::int64_t display_order = 0;
  std::string placeholder_label;
  std::optional<std::int64_t> bound_profile_id;
  std::string binding_source;
  std::optional<Blob> embedding;
  std::optional<std::int64_t> embedding_dim;
  std::string created_at;
  std::string updated_at;
  std::optional<double> preview_start_seconds;
  std::optional<double> preview_end_seconds;

  static DbResult<MeetingSpeaker> from_row(const Statement& row);
};

struct SummaryProcess {
  std::string meeting_id;
  std::string status;
  UtcInstant created_at{};
  UtcInstant updated_at{};
  std::optional<std::string> error;
  std::optional<std::string> result;
  std::optional<UtcInstant> start_time;
  std::optional<UtcInstant> end_time;
  std::int64_t chunk_count = 0;
  double processing_time = 0.0;
  std::optional<std::string> metadata;
  std::optional<std::string> result_backup;
  std::optional<UtcInstant> result_backup_timestamp;
  bool regeneration_failed = false;

  static DbResult<SummaryProcess> from_row(const Statement& row);
};

// Field names follow the camelCase columns of `settings`.
struct Setting {
  std::string id;
  std::string provider;
  std::string model;
  std::string whisperModel;
  std::optional<std::string> groqApiKey;
  std::optional<std::string> openaiApiKey;
  std::optional<std::string> anthropicApiKey;
  std::optional<std::string> ollamaApiKey;
  std::optional<std::string> openRouterApiKey;
  std::optional<std::string> ollamaEndpoint;
  std::optional<std::string> customOpenAIConfig;

  static DbResult<Setting> from_row(const Statement& row);
};

struct TranscriptSetting {
  std::string id;
  std::string provider;
  std::string model;
  std::optional<std::string> whisperApiKey;
  std::optional<std::string> deepgramApiKey;
  std::optional<std::string> elevenLabsApiKey;
  std::optional<std::string> groqApiKey;
  std::optional<std::string> openaiApiKey;

  static DbResult<TranscriptSetting> from_row(const Statement& row);
};

struct UsageStats {
  std::int64_t meeting_count = 0;
  double total_recording_seconds = 0.0;
  std::int64_t meetings_with_transcript = 0;
  std::int64_t total_transcript_chars = 0;
  std::int64_t summaries_generated = 0;

  static DbResult<UsageStats> from_row(const Statement& row);
};

// The usage aggregate: one SELECT of five scalar subqueries named after the fields.
extern const std::string_view USAGE_STATS_SQL;
DbResult<UsageStats> query_usage_stats(Connection& connection);

// {"meetingCount","totalRecordingSeconds","meetingsWithTranscript","totalTranscriptChars","summariesGenerated"}
util::OrderedJson to_json(const UsageStats& stats);

}  // namespace corvane::database
