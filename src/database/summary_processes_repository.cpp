/*
 * Stores the summary row of a meeting and the transcript row beside it, mostly as single SQLite
 * statements whose WHERE or CASE clauses make the decision. A run moves through a reset on the
 * caller's transaction and then one terminal write, which applies if the row still names that
 * attempt. Edits and external summaries instead read, merge and write inside an immediate
 * transaction, so the stored result cannot change between the read and the write. SQL failures
 * come back through db_fail, while a superseded attempt or a missing meeting is an ordinary return
 * value.
 */
#include "database/summary_processes_repository.h"

#include <chrono>
#include <vector>

#include "util/log.h"

namespace corvane::database {

namespace {

constexpr std::string_view kLogTarget = "corvane::database::summary_processes_repository";

// RFC 3339 text in UTC. The cast fixes the unit handed to the formatter, because the tick of
// system_clock differs between standard libraries.
std::string now_text() {
  return format_rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

// Compact JSON text of a value, or none when it cannot be written (text that is not UTF-8).
std::optional<std::string> compact_text(const util::Json& value) {
  try {
    return util::to_compact(value);
  } catch (const std::exception&) {
    // The exception stops here and each caller picks its own answer: the completed write and the
    // upsert return an error, the user's edit returns false.
    return std::nullopt;
  }
}

// Outcome of a parse: `value` is set on success, otherwise `error` holds the parser's message.
// Test whether `value` is engaged and not what it holds, since the text `null` parses to an
// engaged JSON null.
struct ParsedJson {
  std::optional<util::Json> value;
  std::string error;
};

ParsedJson parse_json(const std::string& text) {
  try {
    return {util::Json::parse(text), {}};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
}

DbResult<std::optional<std::string>> read_opt_text(Statement& row, std::string_view column) {
  return row.get_opt_text(column);
}

// The query yields one row or none, so the presence of a value is the answer and the selected 1 is
// never looked at. Both callers ask inside their open transaction, which keeps the answer true
// until they commit.
DbResult<bool> meeting_exists(Connection& conn, const std::string& meeting_id) {
  std::vector<Value> params{meeting_id};
  auto found = conn.query_optional<std::int64_t>("SELECT 1 AS found FROM meetings WHERE id = ?1", params,
                                                 [](Statement& row) { return row.get_int64(0); });
  if (!found) return db_fail(found.error());
  return found->has_value();
}

// The stored `result` of the meeting's summary row: outer none when there is no row, inner none for NULL.
DbResult<std::optional<std::optional<std::string>>> stored_result(Connection& conn, const std::string& meeting_id) {
  std::vector<Value> params{meeting_id};
  return conn.query_optional<std::optional<std::string>>(
      "SELECT result FROM summary_processes WHERE meeting_id = ?1", params,
      [](Statement& row) { return read_opt_text(row, "result"); });
}

}  // namespace

// Resetting leaves `result` out of the UPDATE list, so readers still get the old summary while the
// new run works. For example, a row with result A owned by a1, reset for a2, ends as PENDING with
// result A, backup A and owner a2; a late write from a1 then matches no row. With no earlier
// result the backup becomes NULL, which the failed write later reads as nothing to restore.
DbStatus SummaryProcessesRepository::create_or_reset_process_tx(Transaction& tx, const std::string& meeting_id,
                                                                const std::string& attempt_id) {
  CZ_INFO("Creating or resetting summary process for meeting_id: {}", meeting_id);
  const std::string now = now_text();
  // In the DO UPDATE branch `summary_processes.result` is the value already in the row, not the
  // NULL of the attempted insert. `created_at` is not in that list, so it keeps the time of the
  // first run.
  auto changed = tx.connection().execute(
      "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, start_time, result, error, "
      "current_attempt) VALUES (?1, 'PENDING', ?2, ?2, ?2, NULL, NULL, ?3) "
      "ON CONFLICT(meeting_id) DO UPDATE SET status = 'PENDING', updated_at = ?2, start_time = ?2, "
      "result_backup = summary_processes.result, result_backup_timestamp = ?2, error = NULL, "
      "regeneration_failed = 0, current_attempt = ?3",
      {meeting_id, now, attempt_id});
  if (!changed) return db_fail(changed.error());
  CZ_INFO("Backed up existing summary before regeneration for meeting_id: {}", meeting_id);
  return {};
}

// Keeps one row per meeting: a second run replaces the text, the chunking and `created_at`
// together. `excluded` names the values the conflicting insert would have written, so the
// parameters are bound once for both branches.
DbStatus TranscriptChunksRepository::save_transcript_data_tx(Transaction& tx, const std::string& meeting_id,
                                                             const std::string& transcript_text,
                                                             const std::string& model, const std::string& model_name,
                                                             std::int32_t chunk_size, std::int32_t overlap) {
  CZ_INFO("Saving transcript data to transcript_chunks for meeting_id: {}", meeting_id);
  auto changed = tx.connection().execute(
      "INSERT INTO transcript_chunks (meeting_id, transcript_text, model, model_name, chunk_size, overlap, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT(meeting_id) DO UPDATE SET transcript_text = excluded.transcript_text, model = excluded.model, "
      "model_name = excluded.model_name, chunk_size = excluded.chunk_size, overlap = excluded.overlap, "
      "created_at = excluded.created_at",
      {meeting_id, transcript_text, model, model_name, static_cast<std::int64_t>(chunk_size),
       static_cast<std::int64_t>(overlap), now_text()});
  if (!changed) return db_fail(changed.error());
  return {};
}

DbResult<bool> SummaryProcessesRepository::update_process_completed(const Pool& pool, const std::string& meeting_id,
                                                                    const std::string& attempt_id,
                                                                    const util::Json& result,
                                                                    std::int64_t chunk_count,
                                                                    double processing_time) {
  // Converted before any SQL runs, so a result that cannot be written leaves the row and its
  // backup as they were.
  auto text = compact_text(result);
  if (!text) return db_fail(DbError::other("Can't convert the json to string for saving to Database"));
  // The key's presence decides, not its value: {"partial": false} keeps the backup too.
  const bool keep_backup = result.is_object() && result.contains("partial");
  // ?5 arrives as 1 or 0. With 1 both backup columns are assigned their own values, with 0 they
  // become NULL. Ownership is tested in the same statement as the write, so no other run can take
  // the row between check and update.
  auto changed = pool.execute(
      "UPDATE summary_processes SET status = 'completed', result = ?1, updated_at = ?2, end_time = ?2, "
      "chunk_count = ?3, processing_time = ?4, error = NULL, regeneration_failed = 0, "
      "result_backup = CASE WHEN ?5 THEN result_backup ELSE NULL END, "
      "result_backup_timestamp = CASE WHEN ?5 THEN result_backup_timestamp ELSE NULL END "
      "WHERE meeting_id = ?6 AND current_attempt = ?7",
      {*text, now_text(), chunk_count, processing_time, static_cast<std::int64_t>(keep_backup ? 1 : 0), meeting_id,
       attempt_id});
  if (!changed) return db_fail(changed.error());
  // No changed row means that the meeting has no summary row or that another attempt owns it.
  // Neither is an SQL error, hence false and not db_fail.
  if (*changed == 0) {
    CZ_INFO("Skipped completed-write for meeting_id: {} (attempt {} superseded)", meeting_id, attempt_id);
    return false;
  }
  CZ_INFO("Summary completed and backup cleared for meeting_id: {}", meeting_id);
  return true;
}

// The backup decides the outcome. With backup A the row ends 'completed' with result A, no error
// text and regeneration_failed 1, and the call returns false. Without one it ends 'failed' with
// the caller's error text and regeneration_failed 0, keeps whatever `result` held, and the call
// returns true.
DbResult<std::optional<bool>> SummaryProcessesRepository::update_process_failed(const Pool& pool,
                                                                                const std::string& meeting_id,
                                                                                const std::string& attempt_id,
                                                                                const std::string& error) {
  auto conn = pool.acquire();
  if (!conn) return db_fail(conn.error());
  std::vector<Value> params{error, now_text(), meeting_id, attempt_id};
  // One statement: every right-hand side sees the row as it was, so the restore and the status agree.
  auto status = (*conn)->query_optional<std::optional<std::string>>(
      "UPDATE summary_processes SET "
      "status = CASE WHEN result_backup IS NOT NULL THEN 'completed' ELSE 'failed' END, "
      "error = CASE WHEN result_backup IS NOT NULL THEN NULL ELSE ?1 END, "
      "regeneration_failed = CASE WHEN result_backup IS NOT NULL THEN 1 ELSE 0 END, "
      "updated_at = ?2, end_time = ?2, result = COALESCE(result_backup, result), "
      "result_backup = NULL, result_backup_timestamp = NULL "
      "WHERE meeting_id = ?3 AND current_attempt = ?4 RETURNING status",
      params, [](Statement& row) { return row.get_opt_text(0); });
  if (!status) return db_fail(status.error());
  // The outer optional says whether a row matched; the inner one merely mirrors that the status
  // column is read as nullable text.
  if (!status->has_value()) {
    CZ_INFO("Skipped failed-write for meeting_id: {} (attempt {} superseded)", meeting_id, attempt_id);
    // A successful call holding an empty optional, distinct from both the error path and a false.
    return std::optional<bool>{};
  }
  CZ_INFO("Summary generation failed and backup restored for meeting_id: {}", meeting_id);
  const std::optional<std::string>& new_status = **status;
  return std::optional<bool>(!(new_status && *new_status == "completed"));
}

// Unlike a failure, a cancelled run ends as 'cancelled' even when an earlier summary is put back.
// With backup A the result becomes A; with a NULL backup COALESCE falls through to the current
// `result`, so nothing is erased.
DbResult<bool> SummaryProcessesRepository::update_process_cancelled(const Pool& pool, const std::string& meeting_id,
                                                                    const std::string& attempt_id) {
  auto changed = pool.execute(
      "UPDATE summary_processes SET status = 'cancelled', updated_at = ?1, end_time = ?1, "
      "error = 'Generation was cancelled by user', regeneration_failed = 0, "
      "result = COALESCE(result_backup, result), result_backup = NULL, result_backup_timestamp = NULL "
      "WHERE meeting_id = ?2 AND current_attempt = ?3",
      {now_text(), meeting_id, attempt_id});
  if (!changed) return db_fail(changed.error());
  if (*changed == 0) {
    CZ_INFO("Skipped cancelled-write for meeting_id: {} (attempt {} superseded)", meeting_id, attempt_id);
    return false;
  }
  CZ_INFO("Marked summary process as cancelled and restored backup for meeting_id: {}", meeting_id);
  return true;
}

DbResult<bool> SummaryProcessesRepository::update_meeting_summary(const Pool& pool, const std::string& meeting_id,
                                                                  const util::Json& summary) {
  auto conn = pool.acquire();
  if (!conn) return db_fail(conn.error());
  // Immediate mode takes SQLite's write lock at the start. A deferred transaction would read first
  // and could then fail with a busy error when it tried to upgrade to a write.
  auto tx = Transaction::begin(**conn, Transaction::Mode::Immediate);
  if (!tx) return db_fail(tx.error());

  auto exists = meeting_exists(**conn, meeting_id);
  if (!exists) return db_fail(exists.error());
  if (!*exists) {
    CZ_INFO("Attempted to save summary for a non-existent meeting_id: {}", meeting_id);
    return false;  // the transaction rolls back on leaving scope
  }

  auto stored = stored_result(**conn, meeting_id);
  if (!stored) return db_fail(stored.error());
  util::Json to_store = summary;
  // Two levels to pass: the row must exist, and its `result` must not be NULL. Otherwise there are
  // no markers to carry over and the summary is stored as given.
  if (stored->has_value() && stored->value().has_value()) {
    auto parsed = parse_json(*stored->value());
    // Unreadable stored text ends the edit without a write, so that text stays in the row. The
    // upsert below takes the other course and replaces it.
    if (!parsed.value) {
      CZ_ERROR("Stored summary result is not valid JSON for {}: {}", meeting_id, parsed.error);
      return false;
    }
    to_store = merge_result_preserving_partial(*parsed.value, summary);
  }
  auto text = compact_text(to_store);
  if (!text) {
    CZ_ERROR("Can't convert the json to string for saving to Database");
    return false;
  }

  // One timestamp serves both statements, so the summary row and the meeting carry the same
  // `updated_at`.
  const std::string now = now_text();
  // A meeting without a summary row gets one: an edit stored nowhere would be lost under a success reply.
  if (auto r = (*conn)->execute(
          "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, error) "
          "VALUES (?3, 'completed', ?2, ?2, ?1, NULL) "
          "ON CONFLICT(meeting_id) DO UPDATE SET result = excluded.result, updated_at = excluded.updated_at, "
          "regeneration_failed = 0",
          {*text, now, meeting_id});
      !r) {
    return db_fail(r.error());
  }
  if (auto r = (*conn)->execute("UPDATE meetings SET updated_at = ?1 WHERE id = ?2", {now, meeting_id}); !r) {
    return db_fail(r.error());
  }
  // Both writes become visible together here. Any earlier return leaves neither of them in place.
  if (auto c = tx->commit(); !c) return db_fail(c.error());
  CZ_INFO("Successfully updated summary and timestamp for meeting_id: {}", meeting_id);
  return true;
}

DbResult<UpsertSummaryOutcome> SummaryProcessesRepository::upsert_meeting_summary(const Pool& pool,
                                                                                  const std::string& meeting_id,
                                                                                  const util::Json& summary) {
  auto conn = pool.acquire();
  if (!conn) return db_fail(conn.error());
  auto tx = Transaction::begin(**conn, Transaction::Mode::Immediate);
  if (!tx) return db_fail(tx.error());

  auto exists = meeting_exists(**conn, meeting_id);
  if (!exists) return db_fail(exists.error());
  if (!*exists) return UpsertSummaryOutcome::MeetingMissing;

  std::vector<Value> params{meeting_id};
  // Reads status and result in one query so that they describe the same row state. A NULL status
  // becomes empty text, which matches neither of the in-progress names tested below.
  auto row = (*conn)->query_optional<std::pair<std::string, std::optional<std::string>>>(
      "SELECT status, result FROM summary_processes WHERE meeting_id = ?1", params,
      [](Statement& r) -> DbResult<std::pair<std::string, std::optional<std::string>>> {
        auto status = r.get_opt_text("status");
        if (!status) return db_fail(status.error());
        auto result = r.get_opt_text("result");
        if (!result) return db_fail(result.error());
        return std::pair{status->value_or(""), std::move(*result)};
      });
  if (!row) return db_fail(row.error());

  util::Json to_store = summary;
  if (row->has_value()) {
    std::string lowered = (*row)->first;
    // The reset writes 'PENDING' in capitals while the terminal states are lower case, so the
    // comparison ignores case: 'PENDING' becomes 'pending' and is refused. The cast to unsigned
    // char is required because std::tolower is undefined for negative char values.
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == "processing" || lowered == "pending") return UpsertSummaryOutcome::RunInProgress;
    if ((*row)->second) {
      // Stored text that does not parse is passed over: `to_store` remains the incoming summary
      // and overwrites it.
      if (auto parsed = parse_json(*(*row)->second); parsed.value) {
        to_store = merge_result_preserving_partial(*parsed.value, summary);
      }
    }
  }
  auto text = compact_text(to_store);
  if (!text) {
    CZ_ERROR("Can't convert the json to string for saving to Database");
    return db_fail(DbError::other("Can't convert the json to string for saving to Database"));
  }

  const std::string now = now_text();
  // Also clears the backup, which a completed "partial" run may have left. `current_attempt` still
  // names that run, so a late cancel or failure from it would otherwise put the old backup over
  // this summary.
  if (auto r = (*conn)->execute(
          "INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result, error) "
          "VALUES (?1, 'completed', ?2, ?2, ?3, NULL) "
          "ON CONFLICT(meeting_id) DO UPDATE SET result = excluded.result, status = 'completed', error = NULL, "
          "regeneration_failed = 0, result_backup = NULL, result_backup_timestamp = NULL, "
          "updated_at = excluded.updated_at",
          {meeting_id, now, *text});
      !r) {
    return db_fail(r.error());
  }
  if (auto r = (*conn)->execute("UPDATE meetings SET updated_at = ?1 WHERE id = ?2", {now, meeting_id}); !r) {
    return db_fail(r.error());
  }
  if (auto c = tx->commit(); !c) return db_fail(c.error());
  CZ_INFO("Upserted external summary for meeting_id: {}", meeting_id);
  return UpsertSummaryOutcome::Written;
}

DbResult<std::optional<SummaryProcess>> SummaryProcessesRepository::get_summary_data(const Pool& pool,
                                                                                     const std::string& meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return db_fail(conn.error());
  std::vector<Value> params{meeting_id};
  // While a run is pending, `result` can still be the previous summary, so read it together with
  // `status`. No row gives an empty optional, not an error.
  return (*conn)->query_optional<SummaryProcess>("SELECT * FROM summary_processes WHERE meeting_id = ?1", params,
                                                 [](Statement& row) { return SummaryProcess::from_row(row); });
}

DbResult<std::optional<std::string>> SummaryProcessesRepository::get_current_attempt(const Pool& pool,
                                                                                     const std::string& meeting_id) {
  auto conn = pool.acquire();
  if (!conn) return db_fail(conn.error());
  std::vector<Value> params{meeting_id};
  auto found = (*conn)->query_optional<std::optional<std::string>>(
      "SELECT current_attempt FROM summary_processes WHERE meeting_id = ?1", params,
      [](Statement& row) { return row.get_opt_text("current_attempt"); });
  if (!found) return db_fail(found.error());
  // Two cases look the same to the caller: no summary row, and a row whose `current_attempt` is
  // NULL. Both give an empty optional.
  if (!found->has_value()) return std::optional<std::string>{};
  return **found;
}

// Works on a copy, so neither argument changes. Stored {"partial": true, "text": "a"} merged with
// new {"text": "b"} gives {"text": "b", "partial": true}; a new {"partial": false} stays false.
util::Json merge_result_preserving_partial(const util::Json& stored, const util::Json& new_result) {
  util::Json merged = new_result;
  // Keys can be looked up and added on objects alone, so with any other kind on either side the
  // new result is returned untouched.
  if (!merged.is_object() || !stored.is_object()) return merged;
  for (const char* marker : {"partial", "truncated"}) {
    if (!merged.contains(marker) && stored.contains(marker)) merged[marker] = stored[marker];
  }
  return merged;
}

}  // namespace corvane::database
