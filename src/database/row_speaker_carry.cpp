/*
 * Loads a meeting's labelled transcript rows once and indexes their speaker labels by sequence
 * number and by time span. `read` builds both maps, and `for_segment` then answers from them
 * without touching the database. `read` therefore has to run while the old rows are still in the
 * table.
 */
#include "database/row_speaker_carry.h"

#include <limits>

#include "database/repository_sql.h"

namespace corvane::database {
namespace {

namespace sql = repo_sql;

struct LabelledRow {
  std::optional<std::int64_t> sequence;
  std::optional<double> start;
  std::optional<double> end;
  RowSpeakers speakers;
};

}  // namespace

util::Result<CarriedRowSpeakers> CarriedRowSpeakers::read(Connection& conn, const std::string& meeting_id) {
  auto rows = sql::query<LabelledRow>(
      conn,
      "SELECT sequence_id, audio_start_time, audio_end_time, detected_meeting_speaker_id, "
      "assigned_meeting_speaker_id FROM transcripts WHERE meeting_id = ? AND (detected_meeting_speaker_id IS NOT "
      "NULL OR assigned_meeting_speaker_id IS NOT NULL) ORDER BY rowid",
      {meeting_id}, [](const sql::Stmt& s) -> util::Result<LabelledRow> {
        LabelledRow row;
        auto sequence = s.opt_integer("sequence_id");
        auto start = s.opt_real("audio_start_time");
        auto end = s.opt_real("audio_end_time");
        auto detected = s.opt_integer("detected_meeting_speaker_id");
        auto assigned = s.opt_integer("assigned_meeting_speaker_id");
        // One loop serves the three integer columns; the two times hold doubles, so they are
        // checked separately below.
        for (const auto* failed : {&sequence, &detected, &assigned}) {
          if (!*failed) return util::fail(failed->error());
        }
        if (!start) return util::fail(start.error());
        if (!end) return util::fail(end.error());
        return LabelledRow{*sequence, *start, *end, RowSpeakers{*detected, *assigned}};
      });
  if (!rows) return util::fail(std::move(rows.error()));
  CarriedRowSpeakers out;
  for (const auto& row : *rows) {
    // `emplace` leaves an existing key alone, so with ORDER BY rowid the earliest row wins. Of two
    // rows with sequence 7, the second is ignored here but can still be indexed by its span.
    if (row.sequence) out.by_sequence_.emplace(*row.sequence, row.speakers);
    if (row.start && row.end) out.by_span_.emplace(std::pair{*row.start, *row.end}, row.speakers);
  }
  return out;
}

std::optional<RowSpeakers> CarriedRowSpeakers::for_segment(const TranscriptSegment& segment) const {
  // Larger numbers are skipped because the cast would turn them negative, and they could then
  // match a different row.
  if (segment.sequence_id && *segment.sequence_id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    if (auto it = by_sequence_.find(static_cast<std::int64_t>(*segment.sequence_id)); it != by_sequence_.end()) {
      return it->second;
    }
  }
  // Also reached when the segment's sequence number matched nothing.
  if (segment.audio_start_time && segment.audio_end_time) {
    if (auto it = by_span_.find({*segment.audio_start_time, *segment.audio_end_time}); it != by_span_.end()) {
      return it->second;
    }
  }
  return std::nullopt;
}

}  // namespace corvane::database
