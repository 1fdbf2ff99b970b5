/*
 * Reads a meeting folder's two JSON files and answers questions about what it found, leaving every
 * decision on what to write to the callers. Metadata goes from `read_metadata` through
 * `present_metadata` into the tombstone test, while `status_from` works on a parsed document
 * alone. Transcript lines go from `classify_against_rows`, which loads the meeting's stored rows
 * once, through `classify_recover_line` to `covered_length`. The live-session tests share one
 * phase test and read the session owner anew at each call. Apart from two patterns compiled on
 * first use, nothing is kept between calls.
 */
#include "finalize/folder_reading.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "audio/recording/transcript_files.h"
#include "audio/session/facade.h"
#include "config/config_files.h"
#include "util/bounded_read.h"
#include "finalize/analytics_events.h"
#include "util/regex.h"

namespace corvane::finalize {
namespace {

namespace fs = std::filesystem;
using audio::session::PhaseCode;

// Marks the native backend's save backstop as the sender of the rescue event.
constexpr std::string_view RESCUE_SOURCE = "native_save_backstop";

// Captures only the hour and the minute. The anchors make the whole name count, so an automatic
// name the user has added to no longer matches and keeps its text.
const util::Regex& fe_default_name() {
  static const util::Regex re(R"(^Meeting \d{2}_\d{2}_\d{2}_(\d{2})_(\d{2})_\d{2}$)");
  return re;
}

const util::Regex& core_default_name() {
  static const util::Regex re(R"(^Meeting \d{4}-\d{2}-\d{2}_(\d{2})-(\d{2})-\d{2}$)");
  return re;
}

// The whole text has to be digits that fit: "07" gives 7, while "7a", an empty text or an
// overflowing number gives none.
std::optional<unsigned> parse_unsigned(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The phase of `owner` at `now` when it is one in which a recording holds the machine.
bool holding_phase(const audio::session::SessionOwner& owner, audio::session::Instant now) {
  switch (owner.phase_at(now)) {
    case PhaseCode::Starting:
    case PhaseCode::Recording:
    case PhaseCode::Stopping:
    case PhaseCode::Settling:  // decode_phase already answers Idle once the Settling period has passed
    case PhaseCode::Poisoned:
      return true;
    case PhaseCode::Idle:
    default:
      return false;
  }
}

}  // namespace

void sleep_pause(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

// The `error_code` overload keeps a path that cannot be examined from throwing; it just answers
// false.
bool is_existing_directory(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

MetadataRead read_metadata(const fs::path& folder, const RetryPause& pause) {
  const fs::path path = folder / "metadata.json";
  // The answer has two layers: an error means the read failed, while a success holding no text
  // means the file is missing. The outer layer has to be tested before the inner one.
  auto text = util::read_meeting_file(path);
  if (text && !*text) return MetadataAbsent{};
  if (!text) {
    // An empty `pause` function is allowed; the retry then follows at once.
    if (pause) pause(READ_RETRY_PAUSE);
    text = util::read_meeting_file(path);
    if (!text) return MetadataUnreadable{fmt::format("read {}: {}", path.string(), text.error())};
    // Gone between the two reads: that is an absent file, not a read error.
    if (!*text) return MetadataAbsent{};
  }
  auto parsed = config::parse_config_value(**text);
  if (!parsed) return MetadataUnreadable{fmt::format("parse {}: {}", path.string(), parsed.error())};
  return MetadataPresent{std::move(*parsed)};
}

// The pointer aims into `read`, so it is valid only while that object lives and is not reassigned.
const util::OrderedJson* present_metadata(const MetadataRead& read) {
  const auto* present = std::get_if<MetadataPresent>(&read);
  return present ? &present->value : nullptr;
}

bool has_tombstone(const util::OrderedJson& metadata) {
  return metadata.is_object() && metadata.contains("deleted_at");
}

// Absent and unreadable metadata both answer false: a tombstone counts only when it was actually
// read.
bool is_tombstoned(const MetadataRead& read) {
  const auto* value = present_metadata(read);
  return value && has_tombstone(*value);
}

// The order of the tests sets the precedence: a pending seal outranks an error, so "status"
// "error" with "seal_pending" true gives "interrupted". The views returned point to literals and
// outlive `metadata`.
std::string_view status_from(const util::OrderedJson& metadata) {
  if (!metadata.is_object()) return "completed";
  auto status = metadata.find("status");
  const bool is_text = status != metadata.end() && status->is_string();
  if (is_text && status->get_ref<const std::string&>() == "recording") return "interrupted";
  if (auto truth = metadata.find("truth"); truth != metadata.end() && truth->is_object()) {
    auto seal = truth->find("seal_pending");
    if (seal != truth->end() && seal->is_boolean() && seal->get<bool>()) return "interrupted";
  }
  if (is_text && status->get_ref<const std::string&>() == "error") return "error";
  return "completed";
}

util::Result<std::vector<TranscriptSegment>> read_segments(const fs::path& folder, const RetryPause& pause) {
  auto segments = audio::recording::transcripts_json::read(folder);
  if (segments) return segments;
  // The reader answers texts only: a file that reads but does not parse is invalid data, never retried.
  const auto text = util::read_meeting_file(folder / audio::recording::TRANSCRIPTS_JSON);
  // The bytes can be read, so the first failure is put down to the content and its error is
  // returned without a pause.
  if (text && *text) return segments;
  if (pause) pause(READ_RETRY_PAUSE);
  return audio::recording::transcripts_json::read(folder);
}

std::optional<std::string> default_display_title(std::string_view name) {
  auto match = fe_default_name().find(name);
  if (!match) match = core_default_name().find(name);
  if (!match) return std::nullopt;
  auto hour = parse_unsigned(match->group(1));
  auto minute = parse_unsigned(match->group(2));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  // Hours 0 and 12 both leave remainder 0 and are shown as 12: 00:05 becomes 12:05 AM, 13:05
  // becomes 1:05 PM.
  const unsigned twelve = *hour % 12 == 0 ? 12 : *hour % 12;
  return fmt::format("New Meeting \u00b7 {}:{:02} {}", twelve, *minute, *hour <= 11 ? "AM" : "PM");
}

std::string display_title(std::string name) {
  if (auto title = default_display_title(name)) return std::move(*title);
  return name;
}

// Sweeps the clipped spans by start, counting overlaps once. For 0 to 10 with spans 2–5, 4–8 and
// 9–12, it adds 3, then 3 (5 to 8), then 1 (9 to 10), giving 7.
double covered_length(double start, double end, std::vector<StoredSpan> spans) {
  std::vector<StoredSpan> clipped;
  clipped.reserve(spans.size());
  for (const auto& span : spans) {
    StoredSpan c{std::max(span.start, start), std::min(span.end, end)};
    // Drops spans outside the range, inverted ones and those with a NaN bound, which would
    // otherwise upset the ordering the sort relies on.
    if (c.start < c.end) clipped.push_back(c);
  }
  std::sort(clipped.begin(), clipped.end(), [](const StoredSpan& a, const StoredSpan& b) { return a.start < b.start; });
  double cursor = start;
  double covered = 0;
  for (const auto& span : clipped) {
    // A span that ends at or before the cursor is already counted; skipping it also keeps the
    // cursor from moving back.
    if (span.end > cursor) {
      covered += span.end - std::max(span.start, cursor);
      cursor = span.end;
    }
  }
  return covered;
}

RecoverLine classify_recover_line(const TranscriptSegment& segment, const std::vector<std::int64_t>& stored_ids,
                                  const std::vector<StoredSpan>& stored_spans, bool every_row_timed) {
  // Stored ids are signed, so a larger id could only match after wrapping to a negative number.
  // Such a line is judged by its times instead.
  if (segment.sequence_id && *segment.sequence_id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    const auto id = static_cast<std::int64_t>(*segment.sequence_id);
    if (std::find(stored_ids.begin(), stored_ids.end(), id) != stored_ids.end()) return RecoverLine::Present;
  }
  // Written as a negated "greater than" so that NaN times end up here too, along with empty and
  // inverted spans.
  if (!segment.audio_start_time || !segment.audio_end_time || !(*segment.audio_end_time > *segment.audio_start_time)) {
    return RecoverLine::Unproven;
  }
  const double start = *segment.audio_start_time;
  const double end = *segment.audio_end_time;
  const double covered = covered_length(start, end, stored_spans);
  // For a line from 10 to 14, a stored span 12–20 covers 2 of 4 seconds, which is enough; 13–20
  // covers 1 and is not.
  if (2.0 * covered >= end - start) return RecoverLine::Present;
  // A row without times might hold this very line, so its absence can't be claimed while such a
  // row exists.
  return every_row_timed ? RecoverLine::Missing : RecoverLine::Unproven;
}

util::Result<Classified> classify_against_rows(database::Connection& conn, const std::string& meeting_id,
                                               std::vector<TranscriptSegment> segments) {
  struct Row {
    std::optional<std::int64_t> sequence_id;
    std::optional<double> start;
    std::optional<double> end;
  };
  const database::Value id_param = meeting_id;
  auto rows = conn.query<Row>(
      "SELECT sequence_id, audio_start_time, audio_end_time FROM transcripts WHERE meeting_id = ?",
      std::span<const database::Value>(&id_param, 1), [](database::Statement& s) -> database::DbResult<Row> {
        auto seq = s.get_opt_int64(0);
        if (!seq) return database::db_fail(seq.error());
        auto start = s.get_opt_double(1);
        if (!start) return database::db_fail(start.error());
        auto end = s.get_opt_double(2);
        if (!end) return database::db_fail(end.error());
        return Row{*seq, *start, *end};
      });
  if (!rows) return util::fail(rows.error().text());
  std::vector<std::int64_t> ids;
  std::vector<StoredSpan> spans;
  for (const auto& row : *rows) {
    if (row.sequence_id) ids.push_back(*row.sequence_id);
    // A row with only one of its two times gives no span and therefore counts as untimed below.
    if (row.start && row.end) spans.push_back({*row.start, *row.end});
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // With no stored rows this is true (0 equals 0), so each line with a usable span comes out
  // Missing.
  const bool every_row_timed = spans.size() == rows->size();
  Classified out;
  out.stored_rows = rows->size();
  out.lines.reserve(segments.size());
  for (auto& segment : segments) {
    // The verdict has to come before the segment is moved from. Lines are compared with stored
    // rows only, not with each other, so two identical new lines can both be Missing.
    RecoverLine verdict = classify_recover_line(segment, ids, spans, every_row_timed);
    out.lines.emplace_back(verdict, std::move(segment));
  }
  return out;
}

bool live_session_holds(audio::session::SessionOwner& owner, std::string_view meeting_id,
                        audio::session::Instant now) {
  // Outside the holding phases an active id left in the cell does not count, and the cell is not
  // read.
  if (!holding_phase(owner, now)) return false;
  auto active = owner.cells().active_meeting_id();
  return active && *active == meeting_id;
}

bool live_session_holds(std::string_view meeting_id) {
  return live_session_holds(audio::session::owner(), meeting_id, std::chrono::steady_clock::now());
}

bool rebuild_must_wait(const audio::session::SessionOwner& owner, audio::session::Instant now) {
  return holding_phase(owner, now);
}

bool rebuild_must_wait() { return rebuild_must_wait(audio::session::owner(), std::chrono::steady_clock::now()); }

void emit_rescue(std::uint64_t store_count, std::uint64_t disk_count, std::uint64_t merged_count,
                 bool disk_read_failed) {
  // The counts are unsigned, so a merge smaller than the store is reported as 0 instead of
  // wrapping: store 10 and merged 12 give 2, merged 8 gives 0.
  const std::uint64_t rescued = merged_count >= store_count ? merged_count - store_count : 0;
  track_event_best_effort("stop_save_transcript_rescue",
                          {{"source", std::string(RESCUE_SOURCE)},
                           {"store_count", std::to_string(store_count)},
                           {"disk_count", std::to_string(disk_count)},
                           {"merged_count", std::to_string(merged_count)},
                           {"rescued_count", std::to_string(rescued)},
                           {"disk_read_failed", disk_read_failed ? "true" : "false"}});
}

}  // namespace corvane::finalize
