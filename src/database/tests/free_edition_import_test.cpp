/*
 * Imports meetings from a free edition database into a migrated one of ours and checks rows,
 * copied folders, file modes and the gate that keeps such operations apart. A test writes the
 * source with raw SQL, puts meeting folders under the free recordings root, and calls run(), which
 * opens the source and imports through the manager's pool. Results come from the summary and from
 * folder_path read over a separate raw connection. Runs without a gate of their own share one flag
 * and kind, which must be back at false and 0 afterwards.
 */
#include "database/free_edition_import.h"

#include <gtest/gtest.h>

#include <future>

#include "database/database_manager.h"
#include "database/tests/db_test_support.h"
#include "database/tests/onboarding_fixture.h"
#include "util/testing/answer_schema.h"

namespace corvane::database {
namespace {

namespace fs = std::filesystem;
using db_testing::RawDb;
using db_testing::write_file;
using onboarding_testing::LogTap;

// Keeps a destination database and two separate recordings roots inside the fixture's folder. The
// source database file is not created here: its folder exists, but the file appears only once a
// test opens it with RawDb.
class FreeEditionImport : public onboarding_testing::OnboardingFixture {
 protected:
  void SetUp() override {
    OnboardingFixture::SetUp();
    fs::create_directories(app_dir());
    manager_.emplace(DatabaseManager::open((app_dir() / DATABASE_FILE_NAME).string(), "").value());
    options_.recordings_root = root_ / "ours";
    options_.free_recordings_root = root_ / "free-rec";
    fs::create_directories(options_.recordings_root);
    fs::create_directories(options_.free_recordings_root);
    fs::create_directories(free_dir());
    free_db_path_ = free_dir() / DATABASE_FILE_NAME;
  }
  void TearDown() override {
    // The pool is closed before the base class tears down what it set up, so no connection is left
    // open on files in the fixture's folder.
    manager_->cleanup();
    OnboardingFixture::TearDown();
  }

  // The free edition's database with its own meetings table.
  void free_schema(bool with_folder = true) {
    // RawDb creates the file if needed, so this call also brings the source database into being.
    // Passing false leaves out folder_path, which tests the import against a table without that
    // column.
    RawDb db(free_db_path_);
    db.exec(std::string("CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL, "
                        "updated_at TEXT NOT NULL") + (with_folder ? ", folder_path TEXT)" : ")"));
  }
  void free_meeting(const std::string& id, const std::optional<std::string>& folder) {
    RawDb db(free_db_path_);
    sqlite3_stmt* st = nullptr;
    // The values go in by position, five for five columns, so this needs the table made by
    // free_schema(true).
    sqlite3_prepare_v2(db.get(), "INSERT INTO meetings VALUES (?, 'T', 'c', 'u', ?)", -1, &st, nullptr);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    // A parameter that is never bound is NULL in SQLite, which is how a meeting without a folder
    // is stored.
    if (folder) sqlite3_bind_text(st, 2, folder->c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }
  // A meeting folder under the free edition's recordings root holding one file.
  fs::path free_folder(const std::string& name, std::string_view content = "audio") {
    fs::path p = options_.free_recordings_root / name;
    fs::create_directories(p);
    write_file(p / "audio.mp4", content);
    return p;
  }

  // Fails with the open error if the source cannot be opened, otherwise returns the import's
  // result. A default gate has a null transfer_in_progress, and that is the sign to use the
  // fixture's own gate; a test that wants a recording check passes a full one.
  util::Result<HalvyMeetingsImportSummary> run(const DestructiveOpsGate& gate = {}) {
    auto db = open_free_edition_database(free_db_path_);
    if (!db) return util::fail(db.error().text());
    return import_meetings_from_pool(*db, manager_->pool(), options_, gate.transfer_in_progress ? gate : own_gate());
  }
  // The empty first member means that no recording check is installed. The flag and kind belong to
  // the fixture, so two concurrent runs compete for the same claim.
  DestructiveOpsGate own_gate() { return {{}, &flag_, &kind_}; }
  std::string stored_folder(const std::string& id) {
    RawDb db(app_dir() / DATABASE_FILE_NAME);
    auto r = db.rows("SELECT folder_path FROM meetings WHERE id = '" + id + "'");
    return r.empty() ? "<none>" : r[0];
  }

  std::optional<DatabaseManager> manager_;
  FreeEditionImportOptions options_;
  fs::path free_db_path_;
  std::atomic<bool> flag_{false};
  std::atomic<std::uint8_t> kind_{0};
};

TEST_F(FreeEditionImport, NoFreeDatabaseAnswersZerosEvenDuringARecording) {
  // The installed gate says that a recording is running. The command still succeeds with zeros,
  // because without a source file there is nothing to protect.
  install_destructive_ops_gate({[] { return true; }, nullptr, nullptr});
  auto state = std::make_shared<AppState>(AppState{*manager_});
  auto answer = import_halvy_edition_meetings_command(*shell_, state);
  // The gate is reset before the first ASSERT, since a failed ASSERT leaves the test at once and
  // would pass the gate on to later tests.
  install_destructive_ops_gate({});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(util::to_compact(*answer), R"({"imported":0,"skipped_existing":0,"files_copied":0})");
  EXPECT_ANSWER_MATCHES_SCHEMA("import_halvy_edition_meetings", *answer);
  // Opening a SQLite path can create it; the command must not leave an empty free edition database
  // behind.
  EXPECT_FALSE(fs::exists(free_db_path_));
}

// Five meetings cover the cases for a folder. "a" is copied and stored relative to our root;
// "inside" already lies under that root, so only its path is shortened; "gone" no longer exists
// and keeps its absolute path; "blank" and "none" become NULL. All five rows are imported, but
// only one file is copied.
TEST_F(FreeEditionImport, CopiesFoldersIntoTheRootAndASecondRunSkipsEverything) {
  free_schema();
  const fs::path a = free_folder("Weekly sync_2025-03-04_10-30");
  // The source is opened up to 0755 and 0644, so the 0700 and 0600 found on the copy cannot have
  // been inherited.
  fs::permissions(a, fs::perms(0755));
  fs::permissions(a / "audio.mp4", fs::perms(0644));
  free_meeting("a", a.string());
  free_meeting("inside", (options_.recordings_root / "Kept_2025-01-01_09-00").string());
  free_meeting("gone", "/nowhere/Old_2024-01-01_00-00");
  free_meeting("blank", "   ");
  free_meeting("none", std::nullopt);

  auto first = run();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->imported, 5u);
  EXPECT_EQ(first->files_copied, 1u);
  EXPECT_ANSWER_MATCHES_SCHEMA("import_halvy_edition_meetings", to_json(*first));
  EXPECT_EQ(stored_folder("a"), "Weekly sync_2025-03-04_10-30");
  EXPECT_EQ(db_testing::read_file(options_.recordings_root / "Weekly sync_2025-03-04_10-30" / "audio.mp4"), "audio");
  // The copy is the user's alone, whatever the free edition's modes were.
  EXPECT_EQ(db_testing::mode_of(options_.recordings_root / "Weekly sync_2025-03-04_10-30"), 0700u);
  EXPECT_EQ(db_testing::mode_of(options_.recordings_root / "Weekly sync_2025-03-04_10-30" / "audio.mp4"), 0600u);
  EXPECT_EQ(stored_folder("inside"), "Kept_2025-01-01_09-00");
  EXPECT_EQ(stored_folder("gone"), "/nowhere/Old_2024-01-01_00-00");
  EXPECT_EQ(stored_folder("blank"), "NULL");
  EXPECT_EQ(stored_folder("none"), "NULL");
  // A finished import must release its claim, or every later import and transfer would be refused.
  EXPECT_FALSE(flag_.load());
  EXPECT_EQ(kind_.load(), 0);

  auto second = run();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->imported, 0u);
  EXPECT_EQ(second->skipped_existing, 5u);
  EXPECT_EQ(second->files_copied, 0u);
  // Had the folder been copied before the meeting was recognised as present, the taken name would
  // have produced this numbered duplicate.
  EXPECT_FALSE(fs::exists(options_.recordings_root / "Weekly sync (2)_2025-03-04_10-30"));
}

TEST_F(FreeEditionImport, ATakenNameGetsAFreshNameEvenWhenLengthsMatch) {
  free_schema();
  // Same file, same length: still never merged into the folder that is there.
  fs::create_directories(options_.recordings_root / "Weekly sync_2025-03-04_10-30");
  // "AUDIO" and "audio" are both 5 bytes, so a comparison by length would wrongly treat them as
  // the same file.
  write_file(options_.recordings_root / "Weekly sync_2025-03-04_10-30" / "audio.mp4", "AUDIO");
  // The second name is taken too, though its folder is empty, so the search goes on to (3). The
  // number is put before the date part, which keeps the result a valid meeting folder name.
  fs::create_directories(options_.recordings_root / "Weekly sync (2)_2025-03-04_10-30");
  free_meeting("a", free_folder("Weekly sync_2025-03-04_10-30").string());
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(stored_folder("a"), "Weekly sync (3)_2025-03-04_10-30");
  EXPECT_EQ(db_testing::read_file(options_.recordings_root / "Weekly sync_2025-03-04_10-30" / "audio.mp4"), "AUDIO");
  EXPECT_EQ(db_testing::read_file(options_.recordings_root / "Weekly sync (3)_2025-03-04_10-30" / "audio.mp4"), "audio");
}

TEST_F(FreeEditionImport, FoldersThatMayNotBeCopiedLeaveANullPath) {
  free_schema();
  // 33 levels of subfolders below the meeting folder.
  fs::path deep = free_folder("Deep_2025-03-04_10-30");
  for (int i = 0; i < 33; ++i) deep /= "d";
  fs::create_directories(deep);
  free_meeting("deep", (options_.free_recordings_root / "Deep_2025-03-04_10-30").string());
  // A meeting folder outside the free edition's recordings root.
  fs::create_directories(root_ / "elsewhere" / "Secret_2025-03-04_10-30");
  free_meeting("outside", (root_ / "elsewhere" / "Secret_2025-03-04_10-30").string());
  // Under the root, but not a meeting folder.
  fs::create_directories(options_.free_recordings_root / "notes");
  free_meeting("notes", (options_.free_recordings_root / "notes").string());
  // A link under the root that leads outside it.
  fs::create_symlink(root_ / "elsewhere" / "Secret_2025-03-04_10-30",
                     options_.free_recordings_root / "Link_2025-03-04_10-30");
  free_meeting("link", (options_.free_recordings_root / "Link_2025-03-04_10-30").string());
  // Larger than the cap.
  options_.max_folder_bytes = 4;
  // The content is 5 bytes against the cap of 4. The cap holds for the whole run, so the "deep"
  // folder, whose audio.mp4 also has 5 bytes, exceeds it as well; the log line checked below shows
  // that its depth was noticed.
  free_meeting("big", free_folder("Big_2025-03-04_10-30", "12345").string());

  LogTap logs;
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  // A refused folder costs the meeting only its path: all five rows are still imported, and no
  // file is copied for them.
  EXPECT_EQ(r->imported, 5u);
  EXPECT_EQ(r->files_copied, 0u);
  for (const auto* id : {"deep", "outside", "notes", "link", "big"}) EXPECT_EQ(stored_folder(id), "NULL") << id;
  EXPECT_TRUE(logs.contains("directory tree too deep under"));
  // Following the link would have led to this folder's name, so its absence covers both the
  // "outside" and the "link" meeting.
  EXPECT_FALSE(fs::exists(options_.recordings_root / "Secret_2025-03-04_10-30"));
  EXPECT_FALSE(fs::exists(options_.recordings_root / "notes"));
}

TEST_F(FreeEditionImport, SymlinksInsideAFolderAreNotCopied) {
  free_schema();
  fs::path f = free_folder("Linked_2025-03-04_10-30");
  write_file(root_ / "private.txt", "secret");
  fs::create_symlink(root_ / "private.txt", f / "link.txt");
  free_meeting("a", f.string());
  LogTap logs;
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  // Only audio.mp4 counts. The link is skipped with a warning, and the rest of the folder is still
  // copied.
  EXPECT_EQ(r->files_copied, 1u);
  const fs::path copy = options_.recordings_root / "Linked_2025-03-04_10-30";
  EXPECT_TRUE(fs::exists(copy / "audio.mp4"));
  // symlink_status looks at the entry itself, whereas a plain exists() follows links and would
  // miss one that was copied but dangles.
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy / "link.txt")));
  EXPECT_TRUE(logs.contains("WARN halvy import: skipping symlink (not copied)"));
}

TEST_F(FreeEditionImport, SchemaVariations) {
  {
    RawDb db(free_db_path_);
    db.exec("CREATE TABLE other (x)");
  }
  // A source without a meetings table is an empty import, not an error.
  auto none = run();
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(none->imported, 0u);

  {
    RawDb db(free_db_path_);
    db.exec("DROP TABLE other");
  }
  free_schema(false);
  {
    RawDb db(free_db_path_);
    db.exec("INSERT INTO meetings VALUES ('x', 'T', 'c', 'u'), ('y', 'T', 'c', 'u')");
  }
  auto r = run();
  ASSERT_TRUE(r) << r.error();
  // Without a folder_path column the rows still come over, with a NULL path and no files.
  EXPECT_EQ(r->imported, 2u);
  EXPECT_EQ(r->files_copied, 0u);
  EXPECT_EQ(stored_folder("x"), "NULL");
}

TEST_F(FreeEditionImport, OnlyOneOfTwoConcurrentImportsRuns) {
  free_schema();
  free_meeting("a", std::nullopt);
  flag_ = true;  // another holder, e.g. a transfer
  auto refused = run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "A recordings transfer is in progress. Try again in a moment.");
  // The refused run must leave the flag set, because it belongs to the other holder; clearing it
  // would let a third operation start during the transfer.
  EXPECT_TRUE(flag_.load());
  flag_ = false;

  // The flag is free now, so the refusal can only come from the recording check, and its message
  // differs from the one for a transfer.
  auto blocked = run({[] { return true; }, &flag_, &kind_});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "refusing free-edition import while a recording is in progress or finishing");

  // Both threads wait on this promise, so that they start close together and have a real chance to
  // collide.
  std::promise<void> go;
  auto wait = go.get_future().share();
  auto both = [&] {
    wait.wait();
    return run();
  };
  auto f1 = std::async(std::launch::async, both);
  auto f2 = std::async(std::launch::async, both);
  go.set_value();
  auto r1 = f1.get();
  auto r2 = f2.get();
  int ok = (r1 ? 1 : 0) + (r2 ? 1 : 0);
  // Timing allows two outcomes. If the runs overlap, one succeeds and the other gets the busy
  // message. If they follow each other, both succeed and the imported counts add up to 1, since
  // the later run finds "a" already there.
  if (ok == 1) {
    EXPECT_EQ((r1 ? r2 : r1).error(), "A recordings transfer is in progress. Try again in a moment.");
  } else {
    // The first finished before the second claimed: then the second skipped what the first added.
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(r1->imported + r2->imported, 1u);
  }
  // Whichever way it went, the flag has to end up clear.
  EXPECT_FALSE(flag_.load());
}

// The comparison goes by whole path components: /rec/rootless shares the letters of /rec/root but
// lies outside it. The root itself, a path with "..", and a path that is not absolute give no
// result, so a stored relative path cannot be empty or climb out of the root.
TEST(FreeEditionPaths, RelativizeUnderRoot) {
  const fs::path root = "/rec/root";
  EXPECT_EQ(relativize_under_root("/rec/root/A_2025-01-01_00-00", root), "A_2025-01-01_00-00");
  EXPECT_EQ(relativize_under_root("/rec/root/a/b", root), "a/b");
  EXPECT_EQ(relativize_under_root("/rec/root", root), std::nullopt);
  EXPECT_EQ(relativize_under_root("/rec/rootless/x", root), std::nullopt);
  EXPECT_EQ(relativize_under_root("/rec/root/../x", root), std::nullopt);
  EXPECT_EQ(relativize_under_root("rec/root/x", root), std::nullopt);
  EXPECT_TRUE(is_meeting_folder_name("Weekly sync_2025-03-04_10-30"));
  EXPECT_TRUE(is_meeting_folder_name("_2025-03-04_10-30"));  // a name of only spaces sanitises to nothing
  EXPECT_FALSE(is_meeting_folder_name("notes"));
  // The date and time must end the name in the dashed form; a colon in the time is enough to
  // refuse it.
  EXPECT_FALSE(is_meeting_folder_name("x_2025-03-04_10:30"));
}

}  // namespace
}  // namespace corvane::database
