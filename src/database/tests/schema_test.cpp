/*
 * Checks what DatabaseManager::open does to a database file: a new one, one already up to date,
 * one from an older build, and one whose migration records were tampered with. Most tests open
 * through the manager, then look at the file through a separate RawDb handle, so they see what was
 * really stored. The schema is compared as text with a golden file. The last test runs its own
 * short list of migrations to see what a failing script leaves behind.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "database/database_manager.h"
#include "database/migrations.h"
#include "database/tests/db_test_support.h"

namespace corvane::database {
namespace {

using db_testing::LogCapture;
using db_testing::RawDb;
using db_testing::TempDir;

// Built from the source directory, so the test finds the file from any working directory and an
// update lands in the source tree.
const std::filesystem::path GOLDEN = std::filesystem::path(CORVANE_SOURCE_DIR) / "src/database/tests/golden/schema.sql";

// Rows come in rowid order, so a changed order of creation can show up as a difference, not just
// changed SQL. Entries without SQL are the indexes SQLite makes by itself for UNIQUE and PRIMARY
// KEY.
std::string schema_dump(const RawDb& db) {
  std::string out;
  for (const auto& sql : db.rows("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid")) {
    out += sql + ";\n\n";
  }
  return out;
}

// Includes installed_on and the full checksum, so a migration that was run or recorded again would
// change the text.
std::string migrations_rows(const RawDb& db) {
  std::string out;
  for (const auto& r : db.rows("SELECT version, description, success, length(checksum), hex(checksum), "
                               "execution_time >= 0, installed_on FROM _corvane_migrations ORDER BY version")) {
    out += r + "\n";
  }
  return out;
}

// Without a legacy path it passes the database path plus ".legacy", a name that no test here
// creates, so there is no older file to pick up.
DatabaseManager open_ok(const std::filesystem::path& db, const std::filesystem::path& legacy = {}) {
  auto m = DatabaseManager::open(db.string(), legacy.empty() ? (db.string() + ".legacy") : legacy.string());
  EXPECT_TRUE(m) << m.error().text();
  return std::move(*m);
}

TEST(Schema, FreshDatabaseHasEveryMigrationTheGoldenSchemaAndItsIndexes) {
  TempDir dir;
  // The capture must exist before the open, or the line about creating the database would be
  // missed.
  LogCapture logs;
  auto path = dir / "corvane_meetings.sqlite";
  open_ok(path).cleanup();
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Info, "Creating database at "), 1);

  RawDb db(path);
  const std::string dump = schema_dump(db);
  // With the variable set, the dump is written before the comparison, which then passes whatever
  // the schema is. The changed golden file has to be checked by eye.
  if (std::getenv("CORVANE_UPDATE_GOLDEN")) db_testing::write_file(GOLDEN, dump);
  EXPECT_EQ(dump, db_testing::read_file(GOLDEN));

  // WAL mode is stored in the file, so a handle that never asked for it still reports it.
  EXPECT_EQ(db.rows("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  // Each line is version, description, success and checksum length. Adding a migration means
  // adding a line here and updating the golden file.
  EXPECT_EQ(db.rows("SELECT version || ' ' || description || ' ' || success || ' ' || length(checksum) FROM "
                    "_corvane_migrations WHERE execution_time >= 0 ORDER BY version"),
            (std::vector<std::string>{
                "20250916100000 initial schema 1 48", "20250920155811 add openrouter api key 1 48",
                "20251006000000 add audio sync fields 1 48", "20251010153942 add ollama endpoint 1 48",
                "20251101000000 add summary backup 1 48", "20251105120000 add custom openai config 1 48",
                "20251110000001 add speaker field 1 48", "20251223000000 add meeting notes 1 48",
                "20251229000000 add gemini api key 1 48", "20260110000000 add transcript search index 1 48"}));
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex%' "
                    "ORDER BY name"),
            (std::vector<std::string>{
                "idx_meeting_notes_meeting_id", "idx_meeting_speakers_bound_profile_id",
                "idx_meeting_speakers_meeting_id", "idx_meeting_speakers_source_cluster_key", "idx_meetings_list_order",
                "idx_speaker_profile_observations_meeting_id", "idx_speaker_profile_observations_profile_id",
                "idx_transcripts_assigned_meeting_speaker_id", "idx_transcripts_channel_starts",
                "idx_transcripts_channel_timestamps", "idx_transcripts_detected_meeting_speaker_id",
                "idx_transcripts_meeting_id", "idx_transcripts_page_order",
                "ux_meeting_speakers_meeting_source_cluster"}));
  auto feature = db.rows("SELECT feature_name, version, updated_at FROM feature_schema_versions");
  ASSERT_EQ(feature.size(), 1u);
  // The time differs on each run, so only the century and the UTC offset are checked.
  EXPECT_TRUE(feature[0].starts_with("speaker_diarization|1|20")) << feature[0];
  EXPECT_TRUE(feature[0].ends_with("+00:00")) << feature[0];
}

TEST(Schema, ReopeningChangesOnlyTheFeatureTimestamp) {
  TempDir dir;
  auto path = dir / "corvane_meetings.sqlite";
  open_ok(path).cleanup();
  std::string dump, applied;
  {
    // The inner block closes this handle before the database is opened again.
    RawDb db(path);
    dump = schema_dump(db);
    applied = migrations_rows(db);
  }
  // Starts after the first open, whose creation line would otherwise be counted.
  LogCapture logs;
  open_ok(path).cleanup();
  EXPECT_EQ(db_testing::count_starting(logs, util::LogLevel::Info, "Creating database at "), 0);
  RawDb db(path);
  EXPECT_EQ(schema_dump(db), dump);
  EXPECT_EQ(migrations_rows(db), applied);
  // One row remains, so the second open updated the feature's record instead of adding another.
  EXPECT_EQ(db.rows("SELECT count(*), max(version) FROM feature_schema_versions"), std::vector<std::string>{"1|1"});
}

TEST(Schema, AnIndexThatAnEarlierBuildMadeForTheSearchIsReplacedAtOpen) {
  TempDir dir;
  auto path = dir / "corvane_meetings.sqlite";
  open_ok(path).cleanup();
  // Puts in an index that the golden schema does not have, so the comparison below passes only if
  // the next open removes it.
  RawDb(path).exec(
      "CREATE INDEX idx_transcripts_channel_rows ON transcripts(meeting_id, speaker, audio_start_time, timestamp) "
      "WHERE assigned_meeting_speaker_id IS NULL AND detected_meeting_speaker_id IS NULL");
  open_ok(path).cleanup();
  EXPECT_EQ(schema_dump(RawDb(path)), db_testing::read_file(GOLDEN));
}

TEST(Schema, ColumnStepsGiveExistingRowsTheirDefaultsAndKeepForeignKeys) {
  TempDir dir;
  auto path = dir / "corvane_meetings.sqlite";
  {
    // A database of an older build: migrations only, with rows, before the column steps ran.
    Connection::open(path, {.create = true, .journal_mode = "WAL"}).value();
    // Pool::connect does not create files, which is why a plain connection made this one first.
    auto pool = Pool::connect(path).value();
    ASSERT_TRUE(run_migrations(pool, migrations()));
    // No status is given because at this stage the column steps have not run; the row must get its
    // value from them.
    ASSERT_TRUE(pool.execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 't', 'a', 'b')"));
    ASSERT_TRUE(pool.execute("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) "
                             "VALUES ('m1', 'completed', 'a', 'b')"));
    ASSERT_TRUE(pool.execute("INSERT INTO settings (id, provider, model, whisperModel) VALUES ('1', 'p', 'm', 'w')"));
    pool.close();
  }
  // This open runs the column steps on the tables that already hold rows.
  auto manager = open_ok(path);
  auto c = manager.pool().acquire().value();
  RawDb db(path);
  EXPECT_EQ(db.rows("SELECT status FROM meetings"), std::vector<std::string>{"completed"});
  EXPECT_EQ(db.rows("SELECT regeneration_failed, current_attempt FROM summary_processes"),
            std::vector<std::string>{"0|NULL"});
  EXPECT_EQ(db.rows("SELECT provider, openRouterApiKey FROM settings"), std::vector<std::string>{"p|NULL"});

  // Cascades through the pool's connections (foreign keys on); speaker rows stay.
  ASSERT_TRUE(c->execute("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES ('t', 'm1', 'x', '0')"));
  // SQLite treats NULLs as distinct in a unique index, so two speakers without a key can share a
  // meeting.
  ASSERT_TRUE(c->execute("INSERT INTO meeting_speakers (meeting_id, source_cluster_key, placeholder_label, created_at, "
                         "updated_at) VALUES ('m1', 'k', 'S1', 'a', 'b'), ('m1', NULL, 'S2', 'a', 'b'), "
                         "('m1', NULL, 'S3', 'a', 'b')"));
  // The same meeting and key as S1, so the unique index must refuse it.
  auto dup = c->execute("INSERT INTO meeting_speakers (meeting_id, source_cluster_key, placeholder_label, created_at, "
                        "updated_at) VALUES ('m1', 'k', 'S4', 'a', 'b')");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text().find("UNIQUE"), std::string::npos);
  ASSERT_TRUE(c->execute("DELETE FROM meetings WHERE id = 'm1'"));
  // The transcript and the summary went with the meeting; all three speakers are still there.
  EXPECT_EQ(db.rows("SELECT (SELECT count(*) FROM transcripts), (SELECT count(*) FROM summary_processes), "
                    "(SELECT count(*) FROM meeting_speakers)"),
            std::vector<std::string>{"0|0|3"});
}

// tamper is SQL run on a finished database, and expected is a part of the error that the next open
// must give.
struct RefusalCase {
  const char* name;
  const char* tamper;
  const char* expected;
};

class MigrationRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(MigrationRefusal, RefusesTheOpenNamingTheVersion) {
  TempDir dir;
  auto path = dir / "corvane_meetings.sqlite";
  // Starts from a complete, valid database, so the tampering is the sole reason for the refusal.
  open_ok(path).cleanup();
  { RawDb(path).exec(GetParam().tamper); }
  auto again = DatabaseManager::open(path.string(), (dir / "none.db").string());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, DbErrorKind::Migration);
  EXPECT_NE(again.error().text().find(GetParam().expected), std::string::npos) << again.error().text();
}

// The three cases are a checksum of the right length but wrong content, a migration marked as
// unfinished, and a recorded version that the program does not have. The names become part of the
// test names, where GoogleTest allows only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationRefusal,
    ::testing::Values(
        RefusalCase{"modified", "UPDATE _corvane_migrations SET checksum = zeroblob(48) WHERE version = 20251006000000",
                    "migration 20251006000000 was previously applied but has been modified"},
        RefusalCase{"partial", "UPDATE _corvane_migrations SET success = 0 WHERE version = 20251105120000",
                    "migration 20251105120000 is partially applied"},
        RefusalCase{"unknown",
                    "INSERT INTO _corvane_migrations (version, description, success, checksum, execution_time) "
                    "VALUES (20300101000000, 'future', 1, zeroblob(48), 1)",
                    "migration 20300101000000 was previously applied but is missing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Schema, FailingScriptLeavesNeitherItsChangesNorItsRow) {
  TempDir dir;
  auto path = dir / "x.sqlite";
  Connection::open(path, {.create = true}).value();
  auto pool = Pool::connect(path).value();
  // The second script creates table b before it fails, so there is a real change to undo. Its
  // error comes from a table that does not exist.
  const Migration list[] = {{1, "one", "CREATE TABLE a (x INTEGER);"},
                            {2, "two", "CREATE TABLE b (x INTEGER); INSERT INTO nope VALUES (1);"}};
  auto r = run_migrations(pool, list);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("migration 2 failed"), std::string::npos);
  EXPECT_NE(r.error().text().find("no such table: nope"), std::string::npos);
  RawDb db(path);
  // Migration 1 keeps its row and its table, so each migration is committed on its own. Table b is
  // gone because SQLite can roll back CREATE TABLE like any other change.
  EXPECT_EQ(db.rows("SELECT version FROM _corvane_migrations"), std::vector<std::string>{"1"});
  EXPECT_EQ(db.rows("SELECT name FROM sqlite_master WHERE name IN ('a', 'b')"), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace corvane::database
