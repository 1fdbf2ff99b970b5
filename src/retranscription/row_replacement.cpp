/*
 * Replaces a meeting's transcript rows with new segments, or adds to them only what the saved rows
 * lack. Control enters at `replace_rows_or_keep_span`, which settles the cases that need no
 * database work, reads the folder's saved segments for a span run, and then hands over to a single
 * write transaction. What that transaction inserted decides the answer: a span run that added
 * nothing falls back to the metadata rewrite alone. Steps that can fail without touching rows come
 * first, so an unreadable file stops the run before any write.
 */
#include "retranscription/row_replacement.h"

#include <fmt/format.h>

#include <algorithm>

#include "audio/recording/transcript_files.h"
#include "database/bulk_write.h"
#include "database/repository_sql.h"
#include "database/transcripts_repository.h"
#include "retranscription/span_rules.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::retranscription {
namespace {

constexpr std::string_view kLogTarget = "corvane::retranscription::row_replacement";

namespace sql = database::repo_sql;
using database::TranscriptSegment;

// Collects the time ranges that new segments are tested against. A row missing either time is left
// out, as it marks no range: rows (0, 4) and (null, 9) give the one span (0, 4). A column that
// cannot be read fails the whole call instead of being skipped.
util::Result<std::vector<SavedSpan>> saved_spans(database::Connection& c, const std::string& meeting_id) {
  auto rows = sql::query<std::optional<SavedSpan>>(
      c, "SELECT audio_start_time, audio_end_time FROM transcripts WHERE meeting_id = ?", {meeting_id},
      [](const sql::Stmt& s) -> util::Result<std::optional<SavedSpan>> {
        auto start = s.opt_real("audio_start_time");
        if (!start) return util::fail(start.error());
        auto end = s.opt_real("audio_end_time");
        if (!end) return util::fail(end.error());
        if (!*start || !*end) return std::optional<SavedSpan>();
        return std::optional<SavedSpan>(SavedSpan{**start, **end});
      });
  if (!rows) return util::fail(rows.error());
  std::vector<SavedSpan> spans;
  for (const auto& row : *rows) {
    if (row) spans.push_back(*row);
  }
  return spans;
}

// Deletes the meeting's rows; answers how many of them carried a hand-assigned speaker.
util::Result<std::uint64_t> delete_rows(database::Connection& c, const std::string& meeting_id) {
  // RETURNING hands back the speaker column of each row as it is deleted, so the count and the
  // deletion come from one statement and cannot disagree.
  auto assigned = sql::query<bool>(
      c, "DELETE FROM transcripts WHERE meeting_id = ? RETURNING assigned_meeting_speaker_id", {meeting_id},
      [](const sql::Stmt& s) -> util::Result<bool> {
        auto id = s.opt_integer("assigned_meeting_speaker_id");
        if (!id) return util::fail(id.error());
        return id->has_value();
      });
  if (!assigned) return util::fail(assigned.error());
  std::uint64_t count = 0;
  for (bool a : *assigned) count += a ? 1 : 0;
  return count;
}

util::Status insert_rows(database::Connection& c, const std::string& meeting_id,
                         const std::vector<TranscriptSegment>& rows) {
  // New rows carry no speaker and no sequence number, whatever the records hold.
  std::vector<TranscriptSegment> cleared;
  // `staged` keeps pointers into `cleared`, so that vector must not reallocate while it grows. The
  // capacity is the exact number of copies: of five rows, two with a speaker or sequence number
  // reserve two. This condition and the one in the loop below must stay the same.
  cleared.reserve(static_cast<std::size_t>(std::count_if(
      rows.begin(), rows.end(), [](const TranscriptSegment& r) { return r.speaker || r.sequence_id; })));
  // Points at the caller's rows where they can go in unchanged and at cleared copies otherwise,
  // which keeps the input order and spares copying the rest.
  std::vector<const TranscriptSegment*> staged;
  staged.reserve(rows.size());
  for (const auto& row : rows) {
    if (row.speaker || row.sequence_id) {
      auto& copy = cleared.emplace_back(row);
      copy.speaker.reset();
      copy.sequence_id.reset();
      staged.push_back(&copy);
    } else {
      staged.push_back(&row);
    }
  }
  return database::TranscriptsRepository::insert_segment_rows(c, meeting_id, staged,
                                                              database::TranscriptsRepository::RowForm::Kept);
}

}  // namespace

util::Result<RowTransaction> replace_transcript_rows(const database::Pool& pool, const std::string& meeting_id,
                                                     std::optional<double> span_start_s,
                                                     const std::vector<TranscriptSegment>& segments) {
  auto lease = pool.acquire();
  if (!lease) return util::fail(fmt::format("DB error: {}", lease.error().text()));
  auto& c = lease->get();
  // A whole meeting's replacement dirties thousands of pages (its rows, every index of the table, the search
  // index's new segments and their merges); the connection holds them all until the commit.
  const auto tuned = database::BulkWrite::try_apply(c);
  // Immediate mode takes SQLite's write lock at the start, so no other writer can change the rows
  // between reading the spans and inserting. `tx` is declared after the lease and the tuning and
  // is therefore destroyed first, while the connection is still held; keep that order.
  auto tx = sql::Transaction::begin(c, sql::Transaction::Mode::Immediate);
  if (!tx) return util::fail(fmt::format("Failed to start transaction: {}", tx.error()));

  RowTransaction result;
  if (span_start_s) {
    auto spans = saved_spans(c, meeting_id);
    if (!spans) return util::fail(fmt::format("Failed to read existing transcripts: {}", spans.error()));
    for (const auto& segment : segments) {
      // Each segment is tested against the rows saved before the run, not against segments
      // accepted earlier in this loop.
      if (!saved_rows_cover(segment, *spans)) result.inserted.push_back(segment);
    }
  } else {
    auto reset = delete_rows(c, meeting_id);
    if (!reset) return util::fail(fmt::format("Failed to delete existing transcripts: {}", reset.error()));
    result.reset_assignment_count = *reset;
    // An empty list is not refused here: the deletion would be committed with nothing in its
    // place, so a caller must rule that out for a whole meeting.
    result.inserted = segments;
  }
  if (auto r = insert_rows(c, meeting_id, result.inserted); !r) {
    return util::fail(fmt::format("Failed to insert transcript: {}", r.error()));
  }
  // Until this succeeds nothing is kept; each earlier return leaves `tx` uncommitted and the old
  // rows in place.
  if (auto r = tx->commit(); !r) return util::fail(fmt::format("Failed to commit transaction: {}", r.error()));
  return result;
}

void keep_every_row(const RetranscribedFiles& files) {
  // A failure is only logged, because the rows are already as they should be; paths are redacted
  // from the text first.
  if (auto r = write_retranscription_metadata(files); !r) {
    CZ_WARN("Failed to update metadata.json: {}", util::redact_paths_in_text(r.error()));
  }
}

util::Result<RowReplacement> replace_rows_or_keep_span(std::optional<double> span_start_s,
                                                       const database::Pool& pool, const RetranscribedFiles& files,
                                                       const std::vector<TranscriptSegment>& segments) {
  std::vector<TranscriptSegment> from_file;
  if (span_start_s) {
    // Decided before the file and the database are opened, so a span run without new segments
    // succeeds even if `transcripts.json` is unreadable.
    if (segments.empty()) {
      keep_every_row(files);
      return RowReplacement(KeptRows{});
    }
    auto read = audio::recording::transcripts_json::read(files.folder);
    if (!read) return util::fail(fmt::format("Failed to read transcripts.json: {}", read.error()));
    from_file = std::move(*read);
  }
  auto rows = replace_transcript_rows(pool, files.meeting_id, span_start_s, segments);
  if (!rows) return util::fail(rows.error());
  // Every new segment was already covered. The transaction has committed without changing a row,
  // and the segments read from the file are dropped.
  if (span_start_s && rows->inserted.empty()) {
    keep_every_row(files);
    return RowReplacement(KeptRows{});
  }
  return RowReplacement(ReplacedRows{std::move(from_file), rows->reset_assignment_count, std::move(rows->inserted)});
}

}  // namespace corvane::retranscription
