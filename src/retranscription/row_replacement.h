// Writing a retranscription's new segments to the `transcripts` table, in one transaction, and deciding what
// becomes of the rows already there.
//
// A whole-meeting run (no span start) deletes every row of the meeting, counting the deleted rows that carried a
// hand-assigned speaker, and inserts every new segment. A span run keeps every row and inserts only the new
// segments that the saved rows do not cover (span_rules.h); before the transaction it reads the folder's
// `transcripts.json` (a missing file is no segments), whose segments the transcript files get back together with
// the inserted rows. A span run that inserts nothing answers `KeptRows`: rows and transcript files stay as they
// were and only the retranscription's entries of `metadata.json` are rewritten (`keep_every_row`, whose failure
// is only the warning "Failed to update metadata.json: {}").
//
// Rows keep the segments' own ids; `words` is the word list as a JSON array, NULL when it is absent or empty;
// speaker columns and the sequence number stay empty. The transaction is IMMEDIATE on one pooled connection:
// every error after its start leaves the meeting's rows as they were, so a reader sees the old rows or the whole
// new set. For the transaction the connection's page cache is large enough to hold every page a whole meeting's
// replacement touches, and it has its own size again when the call returns. Errors (texts): "Failed to read
// transcripts.json: {}", "DB error: {}", "Failed to start transaction: {}", "Failed to read existing
// transcripts: {}", "Failed to delete existing transcripts: {}", "Failed to insert transcript: {}", "Failed to
// commit transaction: {}".
//
// Blocking (callers run it on a worker thread).
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "database/pool.h"
#include "database/transcript_segment.h"
#include "retranscription/meeting_files.h"
#include "util/result.h"

namespace corvane::retranscription {

struct KeptRows {};

struct ReplacedRows {
  // The segments of `transcripts.json` read before the transaction (empty for a whole-meeting run).
  std::vector<database::TranscriptSegment> saved_file_segments;
  // Deleted rows that carried a hand-assigned speaker (0 for a span run).
  std::uint64_t reset_assignment_count = 0;
  std::vector<database::TranscriptSegment> inserted;
};

using RowReplacement = std::variant<KeptRows, ReplacedRows>;

// `files` names the folder, the meeting and what the metadata rewrite of a kept span records.
util::Result<RowReplacement> replace_rows_or_keep_span(std::optional<double> span_start_s,
                                                       const database::Pool& pool, const RetranscribedFiles& files,
                                                       const std::vector<database::TranscriptSegment>& segments);

struct RowTransaction {
  std::uint64_t reset_assignment_count = 0;
  std::vector<database::TranscriptSegment> inserted;
};

util::Result<RowTransaction> replace_transcript_rows(const database::Pool& pool, const std::string& meeting_id,
                                                     std::optional<double> span_start_s,
                                                     const std::vector<database::TranscriptSegment>& segments);

void keep_every_row(const RetranscribedFiles& files);

}  // namespace corvane::retranscription
