// The `summary_processes` row of a meeting (the state of its latest summary run and the summary itself) and the
// `transcript_chunks` row that records what a run summarised.
//
// The attempt fence: starting a run installs the caller's attempt identifier in `current_attempt`, and every
// terminal write (completed, failed, cancelled) names its attempt in its own WHERE clause, so a run that a newer
// one superseded changes nothing. Starting a run copies the stored result into `result_backup`; a failed or
// cancelled run puts it back, and a completed run clears it (unless its result is marked "partial").
//
// Operations block (callers run them on a worker thread). The `_tx` operations run on the caller's transaction,
// the others take the pool. Errors are the SQL layer's values, unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/models.h"
#include "database/pool.h"
#include "database/sqlite.h"
#include "util/json.h"

namespace corvane::database {

enum class UpsertSummaryOutcome { Written, MeetingMissing, RunInProgress };

class SummaryProcessesRepository {
 public:
  // Creates the row as 'PENDING' owned by `attempt_id`, or resets an existing one (previous result kept readable
  // and copied to the backup). The caller commits.
  static DbStatus create_or_reset_process_tx(Transaction& tx, const std::string& meeting_id,
                                             const std::string& attempt_id);

  // False when the attempt no longer owns the row.
  static DbResult<bool> update_process_completed(const Pool& pool, const std::string& meeting_id,
                                                 const std::string& attempt_id, const util::Json& result,
                                                 std::int64_t chunk_count, double processing_time);
  // None when superseded; true when the row ended 'failed', false when the previous summary was restored.
  static DbResult<std::optional<bool>> update_process_failed(const Pool& pool, const std::string& meeting_id,
                                                             const std::string& attempt_id,
                                                             const std::string& error);
  // False when the attempt no longer owns the row.
  static DbResult<bool> update_process_cancelled(const Pool& pool, const std::string& meeting_id,
                                                 const std::string& attempt_id);

  // A user's edit of the summary: not fenced, status unchanged, markers of the stored result kept; a meeting
  // without a summary row gets one as 'completed'. False when the meeting is missing or the stored result is
  // not JSON.
  static DbResult<bool> update_meeting_summary(const Pool& pool, const std::string& meeting_id,
                                               const util::Json& summary);
  // An external client's summary: refused while a run is in progress; otherwise stored as 'completed'.
  static DbResult<UpsertSummaryOutcome> upsert_meeting_summary(const Pool& pool, const std::string& meeting_id,
                                                               const util::Json& summary);

  static DbResult<std::optional<SummaryProcess>> get_summary_data(const Pool& pool, const std::string& meeting_id);
  static DbResult<std::optional<std::string>> get_current_attempt(const Pool& pool, const std::string& meeting_id);
};

// The new result with the stored result's "partial" and "truncated" carried over when the new result (an
// object) lacks them; nothing else of the stored result is kept, and keys of the new result always win.
util::Json merge_result_preserving_partial(const util::Json& stored, const util::Json& new_result);

class TranscriptChunksRepository {
 public:
  // Records the transcript text and chunking of a run, on the transaction that starts the run.
  static DbStatus save_transcript_data_tx(Transaction& tx, const std::string& meeting_id,
                                          const std::string& transcript_text, const std::string& model,
                                          const std::string& model_name, std::int32_t chunk_size,
                                          std::int32_t overlap);
};

}  // namespace corvane::database
