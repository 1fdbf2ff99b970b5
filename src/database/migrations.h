// The schema of the meetings database: the ordered migration list carried inside the program, the runner that
// applies pending migrations and records them (version, description, success flag, SHA-384 checksum of the
// script, execution time) in its own table, and the idempotent schema steps that run after the migrations at
// every open.
//
// A recorded migration that did not finish, a recorded version the list does not know, or a recorded checksum
// that differs from the script's refuse the open with an error naming the version.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "database/pool.h"
#include "database/sqlite.h"

namespace corvane::database {

struct Migration {
  std::int64_t version = 0;
  std::string_view description;
  std::string_view sql;
};

// The name of the runner's own table.
inline constexpr std::string_view MIGRATIONS_TABLE = "_corvane_migrations";

// Every migration of this build, in ascending version order.
std::span<const Migration> migrations();

// Applies what is pending on one connection of the pool, each migration in its own transaction.
DbStatus run_migrations(const Pool& pool, std::span<const Migration> list);

// Adds `column` with the declaration `type` to `table` when PRAGMA table_info lists no column of exactly that name
// (byte for byte); the added column comes after the existing ones. All three names are constants of the calling
// code, placed into the statements as they stand (never data).
DbStatus ensure_column(const Pool& pool, std::string_view table, std::string_view column, std::string_view type);

// Adds `column` with `type` to `transcripts` / `meeting_speakers` when it is missing. Both names are constants
// of the calling code.
DbStatus ensure_transcript_column(const Pool& pool, std::string_view column, std::string_view type);
DbStatus ensure_meeting_speaker_column(const Pool& pool, std::string_view column, std::string_view type);

// The speaker tables, their added columns and indexes, and the `speaker_diarization` row of
// `feature_schema_versions` (rewritten with the current time at every call).
DbStatus ensure_speaker_diarization_schema(const Pool& pool);

// The seven column steps, in order. `folder_copy_stale` names what of the meeting folder's files could not be
// written after the row changed (audio/common/folder_copy.h); NULL when the folder agrees with the row.
DbStatus ensure_meetings_audio_purged_at_column(const Pool& pool);
DbStatus ensure_summary_regeneration_failed_column(const Pool& pool);
DbStatus ensure_summary_current_attempt_column(const Pool& pool);
DbStatus ensure_meetings_status_column(const Pool& pool);
DbStatus ensure_meetings_interrupted_dismissed_at_column(const Pool& pool);
DbStatus ensure_meetings_transcript_gap_dismissed_at_column(const Pool& pool);
DbStatus ensure_meetings_folder_copy_stale_column(const Pool& pool);

// The indexes that let the transcript searches stop early: the segments in the gateway page's order
// (`audio_start_time`, `id`), and the segments that speak under a channel label (rows without an assigned or
// detected speaker) by meeting, once by speaker and start and once by timestamp. Drops the indexes of earlier
// builds that these replace. Idempotent; a store without them builds them once.
DbStatus ensure_transcript_search_plan_indexes(const Pool& pool);

// The index that gives the meeting list its order (`created_at` newest first, then `id`), so that a page is read
// from the index instead of sorting the whole table on every request. Idempotent; a store without it builds it
// once.
DbStatus ensure_meeting_list_index(const Pool& pool);

// Migrations, then the speaker step, then the seven column steps, then the search plans' indexes, then the meeting
// list's index, then the check of the transcript search index; the first failure ends the sequence.
DbStatus migrate_and_ensure_schema(const Pool& pool);

}  // namespace corvane::database
