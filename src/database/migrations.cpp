/*
 * Brings a database file up to the schema this program expects, in two stages. First
 * `run_migrations` replays a fixed list of SQL scripts, each applied once and recorded with its
 * checksum in the runner table, after refusing files whose state does not fit that list. Then the
 * `ensure_*` functions add later tables, columns and indexes without a checksum: they look at what
 * is there and create only what is missing, so they can run at every open.
 * `migrate_and_ensure_schema` fixes the order, which matters because columns need the migrated
 * tables and indexes need the columns. The first error stops the run and is returned; what was
 * finished before it stays.
 */
#include "database/migrations.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "database/models.h"
#include "database/transcript_search_index.h"
#include "util/hash.h"

namespace corvane::database {

namespace {

// The scripts are part of the stored checksums: changing one byte of an applied script refuses the open.
constexpr std::string_view M20250916100000 = R"sql(CREATE TABLE IF NOT EXISTS meetings (
    id TEXT PRIMARY KEY,
    title TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS transcripts (
    id TEXT PRIMARY KEY,
    meeting_id TEXT NOT NULL,
    transcript TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    summary TEXT,
    action_items TEXT,
    key_points TEXT,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS summary_processes (
    meeting_id TEXT PRIMARY KEY,
    status TEXT NOT NULL,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    error TEXT,
    result TEXT,
    start_time TEXT,
    end_time TEXT,
    chunk_count INTEGER DEFAULT 0,
    processing_time REAL DEFAULT 0.0,
    metadata TEXT,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS transcript_chunks (
    meeting_id TEXT PRIMARY KEY,
    meeting_name TEXT,
    transcript_text TEXT NOT NULL,
    model TEXT NOT NULL,
    model_name TEXT NOT NULL,
    chunk_size INTEGER,
    overlap INTEGER,
    created_at TEXT NOT NULL,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS settings (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperModel TEXT NOT NULL,
    groqApiKey TEXT,
    openaiApiKey TEXT,
    anthropicApiKey TEXT,
    ollamaApiKey TEXT
);

CREATE TABLE IF NOT EXISTS transcript_settings (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperApiKey TEXT,
    deepgramApiKey TEXT,
    elevenLabsApiKey TEXT,
    groqApiKey TEXT,
    openaiApiKey TEXT
);
)sql";

// PRAGMA foreign_keys has no effect inside the migration's transaction; it is kept because the rebuild is
// written to be correct with enforcement off, and `settings` is referenced by no foreign key.
constexpr std::string_view M20250920155811 = R"sql(PRAGMA foreign_keys = OFF;

CREATE TABLE IF NOT EXISTS settings_new (
    id TEXT PRIMARY KEY,
    provider TEXT NOT NULL,
    model TEXT NOT NULL,
    whisperModel TEXT NOT NULL,
    groqApiKey TEXT,
    openaiApiKey TEXT,
    anthropicApiKey TEXT,
    ollamaApiKey TEXT,
    openRouterApiKey TEXT
);

INSERT INTO settings_new (id, provider, model, whisperModel, groqApiKey, openaiApiKey, anthropicApiKey, ollamaApiKey, openRouterApiKey)
SELECT id, provider, model, whisperModel, groqApiKey, openaiApiKey, anthropicApiKey, ollamaApiKey, NULL
FROM settings;

DROP TABLE settings;

ALTER TABLE settings_new RENAME TO settings;

PRAGMA foreign_keys = ON;
)sql";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so a second run of this script would fail on a
// duplicate column. The row that `apply` records in the same transaction is what keeps it from
// running twice. Existing rows read NULL in the new columns.
constexpr std::string_view M20251006000000 = R"sql(ALTER TABLE meetings ADD COLUMN folder_path TEXT;

ALTER TABLE transcripts ADD COLUMN audio_start_time REAL;
ALTER TABLE transcripts ADD COLUMN audio_end_time REAL;
ALTER TABLE transcripts ADD COLUMN duration REAL;
)sql";

// This column and the later ones on `settings` are absent from the column list of the
// 20250920155811 rebuild. They survive only because that rebuild comes before them in version
// order; `refuse_lossy_rebuild` guards the case where it does not.
constexpr std::string_view M20251010153942 = R"sql(ALTER TABLE settings ADD COLUMN ollamaEndpoint TEXT;
)sql";

constexpr std::string_view M20251101000000 = R"sql(ALTER TABLE summary_processes ADD COLUMN result_backup TEXT;
ALTER TABLE summary_processes ADD COLUMN result_backup_timestamp TEXT;
)sql";

constexpr std::string_view M20251105120000 = R"sql(ALTER TABLE settings ADD COLUMN customOpenAIConfig TEXT;
)sql";

// Speaker labels: 'mic' for the microphone, 'system' for system audio.
constexpr std::string_view M20251110000001 = R"sql(ALTER TABLE transcripts ADD COLUMN speaker TEXT;
)sql";

// The primary key allows one notes row per meeting. The cascade on a deleted meeting takes effect
// only on connections that have foreign key enforcement on.
constexpr std::string_view M20251223000000 = R"sql(CREATE TABLE IF NOT EXISTS meeting_notes (
    meeting_id TEXT PRIMARY KEY NOT NULL,
    notes_markdown TEXT,
    notes_json TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    FOREIGN KEY (meeting_id) REFERENCES meetings(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_meeting_notes_meeting_id ON meeting_notes(meeting_id);
)sql";

constexpr std::string_view M20251229000000 = R"sql(ALTER TABLE settings ADD COLUMN geminiApiKey TEXT;
)sql";

// The version is the identity of a migration: it orders the run, keys the recorded row and must be
// unique. The checksum covers only the SQL, so a changed description is not noticed. A schema
// change belongs in a new entry with a higher version, and an entry that databases have already
// applied cannot be removed, since `run_migrations` refuses a recorded version that the list
// lacks.
constexpr Migration MIGRATIONS[] = {
    {20250916100000, "initial schema", M20250916100000},
    {20250920155811, "add openrouter api key", M20250920155811},
    {20251006000000, "add audio sync fields", M20251006000000},
    {20251010153942, "add ollama endpoint", M20251010153942},
    {20251101000000, "add summary backup", M20251101000000},
    {20251105120000, "add custom openai config", M20251105120000},
    {20251110000001, "add speaker field", M20251110000001},
    {20251223000000, "add meeting notes", M20251223000000},
    {20251229000000, "add gemini api key", M20251229000000},
    {TRANSCRIPT_SEARCH_INDEX_VERSION, "add transcript search index", TRANSCRIPT_SEARCH_INDEX_SQL},
};

// The 48 raw bytes of the SHA-384 digest of the script text. White space and SQL comments count
// too, so reformatting a script changes its checksum as much as a new statement does.
Blob checksum_of(std::string_view sql) {
  auto digest = util::sha384(sql);
  return Blob(digest.begin(), digest.end());
}

// Finds tables only, not views or indexes of that name, and compares the name exactly, upper and
// lower case included. A failed lookup comes back as an error and never as "absent", so the guards
// that rely on it do not let a file pass because it could not be read.
DbResult<bool> table_exists(Connection& c, std::string_view table) {
  const Value name[] = {Value(std::string(table))};
  auto found = c.query_optional<std::int64_t>("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                                              name, [](const Statement& row) { return row.get_int64(0); });
  if (!found) return db_fail(found.error());
  return found->has_value();
}

DbResult<std::vector<std::string>> column_names(Connection& c, std::string_view table) {
  // The table name is a constant of this file, never data.
  return c.query<std::string>(fmt::format("PRAGMA table_info({})", table), {},
                              [](const Statement& row) { return row.get_text("name"); });
}

// Harmless on a file that already has the table. `installed_on` is filled by its default, because
// the insert in `apply` does not name it, and the primary key refuses a second row for the same
// version.
DbStatus create_migrations_table(Connection& c) {
  return c.execute_script(fmt::format(R"sql(CREATE TABLE IF NOT EXISTS {} (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))sql",
                                      MIGRATIONS_TABLE));
}

// Runs the script and inserts its record in one transaction, so a migration is either applied and
// recorded or leaves neither trace. The duration is written afterwards by a separate statement,
// since the time of the commit is part of it.
DbStatus apply(Connection& c, const Migration& m) {
  const auto started = std::chrono::steady_clock::now();
  {
    // The block around the transaction ends its scope before the duration is stored, so the UPDATE
    // below runs outside it. Each early return in the block leaves the transaction uncommitted.
    auto tx = Transaction::begin(c);
    if (!tx) return db_fail(DbError::migration(fmt::format("migration {} failed: {}", m.version, tx.error().text())));
    if (auto r = c.execute_script(m.sql); !r) {
      // The transaction rolls back as it leaves scope: neither the script's changes nor the row remain.
      return db_fail(DbError::migration(fmt::format("migration {} failed: {}", m.version, r.error().text())));
    }
    // The -1 marks a duration not known yet. It stays in the row if the process ends between the
    // commit and the UPDATE below; the migration still counts as applied, because later runs read
    // only version, success and checksum.
    auto row = c.execute(fmt::format("INSERT INTO {} (version, description, success, checksum, execution_time) "
                                     "VALUES (?1, ?2, TRUE, ?3, -1)",
                                     MIGRATIONS_TABLE),
                         {Value(m.version), Value(std::string(m.description)), Value(checksum_of(m.sql))});
    if (!row) return db_fail(DbError::migration(fmt::format("migration {} failed: {}", m.version, row.error().text())));
    if (auto r = tx->commit(); !r) {
      return db_fail(DbError::migration(fmt::format("migration {} failed: {}", m.version, r.error().text())));
    }
  }
  // Nanoseconds on the steady clock, which a change of the system time does not disturb. A script
  // that took 2 ms is stored as about 2000000.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  // The migration is already committed here. An error from this statement stops the current run,
  // but the next run finds the recorded row and goes on with the following migration.
  auto r = c.execute(fmt::format("UPDATE {} SET execution_time = ?1 WHERE version = ?2", MIGRATIONS_TABLE),
                     {Value(static_cast<std::int64_t>(elapsed)), Value(m.version)});
  if (!r) return db_fail(r.error());
  return {};
}


// These tables must exist before `ensure_speaker_diarization_schema` adds the preview columns to
// `meeting_speakers`. They declare no foreign keys, so deleting a meeting does not cascade to them
// and its rows have to be deleted explicitly. The UNIQUE pair in the observations table allows one
// observation per speaker of a meeting.
constexpr std::string_view SPEAKER_STATEMENTS_BEFORE_COLUMNS[] = {
    R"sql(CREATE TABLE IF NOT EXISTS feature_schema_versions (
    feature_name TEXT PRIMARY KEY,
    version INTEGER NOT NULL,
    updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS speaker_profiles (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    display_name TEXT NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    embedding BLOB,
    embedding_dim INTEGER,
    occurrence_count INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    last_seen_at TEXT,
    archived INTEGER NOT NULL DEFAULT 0
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS meeting_speakers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    meeting_id TEXT NOT NULL,
    source_cluster_key TEXT,
    display_order INTEGER NOT NULL DEFAULT 0,
    placeholder_label TEXT NOT NULL,
    bound_profile_id INTEGER,
    binding_source TEXT NOT NULL DEFAULT 'auto',
    embedding BLOB,
    embedding_dim INTEGER,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS speaker_profile_observations (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    speaker_profile_id INTEGER NOT NULL,
    source_meeting_id TEXT NOT NULL,
    source_meeting_speaker_id INTEGER NOT NULL,
    embedding BLOB NOT NULL,
    embedding_dim INTEGER NOT NULL,
    created_at TEXT NOT NULL,
    UNIQUE (source_meeting_id, source_meeting_speaker_id)
))sql",
};

// Created after the column steps, since two of them index transcript columns that those steps add.
// The unique index covers only rows with a cluster key: a meeting can hold any number of speakers
// without one, but not two with the same key, while another meeting may use that key again.
// Creating it fails if a table already holds such a pair.
constexpr std::string_view SPEAKER_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_meeting_speakers_meeting_id ON meeting_speakers(meeting_id)",
    "CREATE INDEX IF NOT EXISTS idx_meeting_speakers_bound_profile_id ON meeting_speakers(bound_profile_id)",
    "CREATE INDEX IF NOT EXISTS idx_meeting_speakers_source_cluster_key ON meeting_speakers(source_cluster_key)",
    "CREATE UNIQUE INDEX IF NOT EXISTS ux_meeting_speakers_meeting_source_cluster ON meeting_speakers(meeting_id, "
    "source_cluster_key) WHERE source_cluster_key IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_transcripts_detected_meeting_speaker_id ON "
    "transcripts(detected_meeting_speaker_id)",
    "CREATE INDEX IF NOT EXISTS idx_transcripts_assigned_meeting_speaker_id ON "
    "transcripts(assigned_meeting_speaker_id)",
    "CREATE INDEX IF NOT EXISTS idx_transcripts_meeting_id ON transcripts(meeting_id, audio_end_time)",
    "CREATE INDEX IF NOT EXISTS idx_speaker_profile_observations_profile_id ON "
    "speaker_profile_observations(speaker_profile_id)",
    "CREATE INDEX IF NOT EXISTS idx_speaker_profile_observations_meeting_id ON "
    "speaker_profile_observations(source_meeting_id)",
};

// Read by name only through the planner; the channel ones' WHERE is repeated word for word by the channel-label
// search, which SQLite needs to use a partial index. The channel rows' first start per speaker and their
// smallest timestamp are each the first entry of an index, so a meeting's figures cost a few seeks.
constexpr std::string_view SEARCH_PLAN_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_transcripts_page_order ON transcripts(audio_start_time, id)",
    "CREATE INDEX IF NOT EXISTS idx_transcripts_channel_starts ON transcripts(meeting_id, speaker, audio_start_time) "
    "WHERE assigned_meeting_speaker_id IS NULL AND detected_meeting_speaker_id IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_transcripts_channel_timestamps ON transcripts(meeting_id, timestamp) WHERE "
    "speaker IN ('mic', 'system') AND assigned_meeting_speaker_id IS NULL AND detected_meeting_speaker_id IS NULL",
};

// Indexes of earlier builds that no search reads any more; each would still cost every write.
constexpr std::string_view RETIRED_SEARCH_PLAN_INDEXES[] = {
    // (meeting_id, speaker, audio_start_time, timestamp): its timestamp could not give a meeting's smallest one
    // without a walk over all of the meeting's rows.
    "DROP INDEX IF EXISTS idx_transcripts_channel_rows",
};

// The tables the migrations create. A file that holds any of them but no runner table was made by a build that
// kept no migration record: replaying the list over it would rebuild `settings` without its later columns and
// then fail on the first column that already exists, leaving a half-migrated file behind.
constexpr std::string_view OWN_TABLES[] = {"meetings",          "transcripts", "summary_processes", "transcript_chunks",
                                           "settings",          "transcript_settings", "meeting_notes"};

// A migration that rebuilds a table keeps exactly the columns it lists. Run over a table that already has other
// columns (added by a later migration), it would drop them with their values, so it is refused instead.
struct RebuildGuard {
  // The migration this guard belongs to; the guard is skipped for every other version.
  std::int64_t version;
  std::string_view table;
  // A view of an array and not a container of its own. The array lives as long as the guard it
  // initialises, here the whole program, so guards belong in a static table such as
  // `REBUILD_GUARDS`.
  std::initializer_list<std::string_view> kept_columns;
};

// The column list has to match the one of `settings_new` in the script. A name missing here would
// refuse a rebuild that loses nothing; a name too many would let a column be dropped silently. A
// new migration that rebuilds a table needs its own entry, as without one it runs unchecked.
const RebuildGuard REBUILD_GUARDS[] = {
    {20250920155811,
     "settings",
     {"id", "provider", "model", "whisperModel", "groqApiKey", "openaiApiKey", "anthropicApiKey", "ollamaApiKey",
      "openRouterApiKey"}},
};

// Passes a file that has the runner table, even an empty one, and a file with none of the
// program's own tables, such as a new one. It only reads, so a refused file is left as it was.
DbStatus refuse_unrecorded_schema(Connection& c) {
  auto runner = table_exists(c, MIGRATIONS_TABLE);
  if (!runner) return db_fail(runner.error());
  if (*runner) return {};
  for (auto table : OWN_TABLES) {
    auto found = table_exists(c, table);
    if (!found) return db_fail(found.error());
    if (*found) {
      return db_fail(DbError::migration(fmt::format(
          "the database holds the table `{}` but no migration record (`{}`): it was made by another build and is "
          "not migrated over",
          table, MIGRATIONS_TABLE)));
    }
  }
  return {};
}

// Compares the columns the table has now with those the rebuild keeps. On a new file `settings`
// has the eight columns of the initial schema, all of them in the list, so the rebuild goes ahead.
// If the table already has `geminiApiKey` while 20250920155811 is not recorded, the migration is
// refused with that column named in the error.
DbStatus refuse_lossy_rebuild(Connection& c, const Migration& m) {
  for (const auto& guard : REBUILD_GUARDS) {
    if (guard.version != m.version) continue;
    auto exists = table_exists(c, guard.table);
    if (!exists) return db_fail(exists.error());
    // With no table there is no column to lose, so the guard has nothing to refuse.
    if (!*exists) continue;
    auto names = column_names(c, guard.table);
    if (!names) return db_fail(names.error());
    for (const auto& name : *names) {
      if (std::find(guard.kept_columns.begin(), guard.kept_columns.end(), name) == guard.kept_columns.end()) {
        return db_fail(DbError::migration(fmt::format(
            "migration {} would rebuild `{}` without its column `{}`; the database is newer than its migration "
            "record",
            m.version, guard.table, name)));
      }
    }
  }
  return {};
}

}  // namespace

// Adds the column when the table lacks it and does nothing otherwise; a column that exists with
// another type is left as it is. `type` goes into the statement as written and may carry
// constraints, but SQLite accepts NOT NULL on an added column only with a non-null default. The
// name is compared exactly, so spell it as the table does. A missing table gives an empty column
// list, and the ALTER TABLE then returns the error.
DbStatus ensure_column(const Pool& pool, std::string_view table, std::string_view column, std::string_view type) {
  auto c = pool.acquire();
  if (!c) return db_fail(c.error());
  // Table, column and type are constants of the calling code, never data.
  auto names = column_names(**c, table);
  if (!names) return db_fail(names.error());
  for (const auto& n : *names) {
    if (n == column) return {};
  }
  return (*c)->execute_script(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, type));
}

// The span points at a static array and stays valid for the whole program.
std::span<const Migration> migrations() { return MIGRATIONS; }

// Checks the file against `list`, then applies what is not recorded yet in version order, all on
// one connection. Each migration has its own transaction, so when the third of five fails, the
// first two stay applied and the next call starts again at the third.
DbStatus run_migrations(const Pool& pool, std::span<const Migration> list) {
  auto conn = pool.acquire();
  if (!conn) return db_fail(conn.error());
  Connection& c = **conn;
  // Has to come before the runner table is created. Afterwards the table would always be found,
  // and a file without a migration record would pass as a recorded one.
  if (auto r = refuse_unrecorded_schema(c); !r) return r;
  if (auto r = create_migrations_table(c); !r) return r;

  // `apply` writes only rows marked as successful, inside the transaction of the script, so a
  // failed script leaves no row behind. A row marked FALSE means the state of the schema is
  // unknown, and nothing is applied on top of it.
  auto dirty = c.query_optional<std::int64_t>(
      fmt::format("SELECT version FROM {} WHERE success = FALSE ORDER BY version LIMIT 1", MIGRATIONS_TABLE), {},
      [](const Statement& row) { return row.get_int64(0); });
  if (!dirty) return db_fail(dirty.error());
  if (*dirty) {
    return db_fail(DbError::migration(fmt::format("migration {} is partially applied; try cleaning up the database",
                                                  **dirty)));
  }

  struct Applied {
    std::int64_t version;
    Blob checksum;
  };
  auto applied = c.query<Applied>(fmt::format("SELECT version, checksum FROM {} ORDER BY version", MIGRATIONS_TABLE),
                                  {}, [](const Statement& row) -> DbResult<Applied> {
                                    auto v = row.get_int64(0);
                                    if (!v) return db_fail(v.error());
                                    auto sum = row.get_blob(1);
                                    if (!sum) return db_fail(sum.error());
                                    return Applied{*v, std::move(*sum)};
                                  });
  if (!applied) return db_fail(applied.error());

  std::map<std::int64_t, Blob> known;
  // Every recorded version must be in `list`, so a file migrated by a build that knows more
  // migrations is refused. With versions 1 to 4 in the list, a recorded 5 ends the run here,
  // before any script has run.
  for (auto& a : *applied) {
    bool listed = false;
    for (const auto& m : list) listed = listed || m.version == a.version;
    if (!listed) {
      return db_fail(DbError::migration(
          fmt::format("migration {} was previously applied but is missing in the resolved migrations", a.version)));
    }
    known.emplace(a.version, std::move(a.checksum));
  }

  // Pointers into the caller's list, sorted by version, so the entries may be written in any order
  // and the scripts are not copied.
  std::vector<const Migration*> ordered;
  for (const auto& m : list) ordered.push_back(&m);
  std::sort(ordered.begin(), ordered.end(), [](auto* a, auto* b) { return a->version < b->version; });
  for (const Migration* m : ordered) {
    if (auto it = known.find(m->version); it != known.end()) {
      // Checked while walking the list and not in advance. With 1 and 3 recorded and 2 new, 2 is
      // applied before the checksum of 3 is compared, so a refusal at 3 leaves 2 in place.
      if (it->second != checksum_of(m->sql)) {
        return db_fail(DbError::migration(fmt::format("migration {} was previously applied but has been modified",
                                                      m->version)));
      }
      continue;
    }
    // Asked right before each script and not once at the start, because earlier migrations of the
    // same run may have created or changed the table.
    if (auto r = refuse_lossy_rebuild(c, *m); !r) return r;
    if (auto r = apply(c, *m); !r) return r;
  }
  return {};
}

DbStatus ensure_transcript_column(const Pool& pool, std::string_view column, std::string_view type) {
  return ensure_column(pool, "transcripts", column, type);
}

DbStatus ensure_meeting_speaker_column(const Pool& pool, std::string_view column, std::string_view type) {
  return ensure_column(pool, "meeting_speakers", column, type);
}

// Runs after the migrations, since it adds columns to `transcripts`. The steps go from tables to
// columns to indexes, each needing the one before. They share no transaction, but each can be
// repeated, so a run that stopped halfway is completed by the next.
DbStatus ensure_speaker_diarization_schema(const Pool& pool) {
  for (auto sql : SPEAKER_STATEMENTS_BEFORE_COLUMNS) {
    if (auto r = pool.execute_script(sql); !r) return r;
  }
  if (auto r = ensure_transcript_column(pool, "detected_meeting_speaker_id", "INTEGER"); !r) return r;
  if (auto r = ensure_transcript_column(pool, "assigned_meeting_speaker_id", "INTEGER"); !r) return r;
  if (auto r = ensure_transcript_column(pool, "words", "TEXT"); !r) return r;
  if (auto r = ensure_transcript_column(pool, "sequence_id", "INTEGER"); !r) return r;
  if (auto r = ensure_meeting_speaker_column(pool, "preview_start_seconds", "REAL"); !r) return r;
  if (auto r = ensure_meeting_speaker_column(pool, "preview_end_seconds", "REAL"); !r) return r;
  for (auto sql : SPEAKER_INDEXES) {
    if (auto r = pool.execute_script(sql); !r) return r;
  }
  // The tick of the system clock differs between platforms; the cast gives the formatter
  // nanoseconds on all of them.
  auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // One row per feature. Every run overwrites it, so `updated_at` tells when the schema was last
  // ensured and not when it was first created.
  auto r = pool.execute(
      "INSERT INTO feature_schema_versions (feature_name, version, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(feature_name) DO UPDATE SET version = excluded.version, updated_at = excluded.updated_at",
      {Value(std::string("speaker_diarization")), Value(std::int64_t{1}), Value(format_rfc3339_utc(now))});
  if (!r) return db_fail(r.error());
  return {};
}

// NULL, the value in existing rows, means that no purge of the audio has been stamped.
DbStatus ensure_meetings_audio_purged_at_column(const Pool& pool) {
  return ensure_column(pool, "meetings", "audio_purged_at", "TEXT");
}
// The default is required here: without it SQLite refuses to add a NOT NULL column. Rows that
// already exist read 0.
DbStatus ensure_summary_regeneration_failed_column(const Pool& pool) {
  return ensure_column(pool, "summary_processes", "regeneration_failed", "INTEGER NOT NULL DEFAULT 0");
}
DbStatus ensure_summary_current_attempt_column(const Pool& pool) {
  return ensure_column(pool, "summary_processes", "current_attempt", "TEXT");
}
// Rows from before this column read 'completed', so older meetings are not taken for recordings
// still running or interrupted.
DbStatus ensure_meetings_status_column(const Pool& pool) {
  return ensure_column(pool, "meetings", "status", "TEXT NOT NULL DEFAULT 'completed'");
}
DbStatus ensure_meetings_interrupted_dismissed_at_column(const Pool& pool) {
  return ensure_column(pool, "meetings", "interrupted_dismissed_at", "TEXT");
}
DbStatus ensure_meetings_transcript_gap_dismissed_at_column(const Pool& pool) {
  return ensure_column(pool, "meetings", "transcript_gap_dismissed_at", "TEXT");
}
DbStatus ensure_meetings_folder_copy_stale_column(const Pool& pool) {
  return ensure_column(pool, "meetings", "folder_copy_stale", "TEXT");
}

// The partial indexes name the detected and assigned speaker columns, so this runs after
// `ensure_speaker_diarization_schema`. Dropping and creating both tolerate a finished state, so
// after the first run the calls change nothing.
DbStatus ensure_transcript_search_plan_indexes(const Pool& pool) {
  for (auto sql : RETIRED_SEARCH_PLAN_INDEXES) {
    if (auto r = pool.execute_script(sql); !r) return r;
  }
  for (auto sql : SEARCH_PLAN_INDEXES) {
    if (auto r = pool.execute_script(sql); !r) return r;
  }
  return {};
}

// The id settles the order of meetings with the same `created_at`, so neighbouring pages neither
// repeat nor skip one of them while the table is unchanged.
DbStatus ensure_meeting_list_index(const Pool& pool) {
  // Matches the page's ORDER BY created_at DESC, id ASC term for term, so SQLite walks it instead of sorting.
  return pool.execute_script(
      "CREATE INDEX IF NOT EXISTS idx_meetings_list_order ON meetings(created_at DESC, id)");
}

// The entry point that runs every step in its required order: migrations create the base tables,
// the speaker schema and the column steps extend them, and the indexes come last. It can be called
// on a new file as well as on one that is up to date.
DbStatus migrate_and_ensure_schema(const Pool& pool) {
  if (auto r = run_migrations(pool, migrations()); !r) return r;
  if (auto r = ensure_speaker_diarization_schema(pool); !r) return r;
  // The list holds plain function pointers, so a step added here must take the pool and return a
  // status like the others. These steps add one column each and do not depend on one another, only
  // on the migrated tables.
  for (auto step : {ensure_meetings_audio_purged_at_column, ensure_summary_regeneration_failed_column,
                    ensure_summary_current_attempt_column, ensure_meetings_status_column,
                    ensure_meetings_interrupted_dismissed_at_column,
                    ensure_meetings_transcript_gap_dismissed_at_column, ensure_meetings_folder_copy_stale_column}) {
    if (auto r = step(pool); !r) return r;
  }
  if (auto r = ensure_transcript_search_plan_indexes(pool); !r) return r;
  if (auto r = ensure_meeting_list_index(pool); !r) return r;
  return ensure_transcript_search_index(pool);
}

}  // namespace corvane::database
