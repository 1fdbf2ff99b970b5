/*
 * Runs durable_atomic_write and create_private_dirs against a real file system and checks both the
 * result and what is left on disk. The fixture gives each test its own TempDir, so file names can
 * repeat between tests. A write takes the target path, the bare name of a temp file beside it and
 * the data; the tests cover a temp name already taken, a target that cannot be replaced and a
 * parent that is absent.
 */
#include "util/durable_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "util/testing/temp_dir.h"

namespace fs = std::filesystem;
using corvane::util::durable_atomic_write;
using corvane::util::testing::read_file;
using corvane::util::testing::TempDir;

namespace {

class DurableWriteTest : public ::testing::Test {
 protected:
  TempDir tmp_{"cz-durable"};
  // Built from tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  const fs::path dir_ = tmp_.path();
};

TEST_F(DurableWriteTest, ReplacesStaleTempFileAndWritesOwnerOnly) {
  std::ofstream(dir_ / ".t.tmp") << "stale";
  ASSERT_TRUE(durable_atomic_write(dir_ / "t.json", ".t.tmp", "new"));
  EXPECT_EQ(read_file(dir_ / "t.json"), "new");
  EXPECT_FALSE(fs::exists(dir_ / ".t.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "t.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DurableWriteTest, FolderAtTempPathFailsAndKeepsTarget) {
  std::ofstream(dir_ / "t.json") << "old";
  // The inner folder makes the one at the temp path non-empty, so a plain remove of that name
  // cannot clear the way.
  fs::create_directories(dir_ / ".t.tmp" / "inner");
  auto r = durable_atomic_write(dir_ / "t.json", ".t.tmp", "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(os error "), std::string::npos);
  EXPECT_EQ(read_file(dir_ / "t.json"), "old");
}

TEST_F(DurableWriteTest, MissingParentFailsWithNotFoundAndLeavesNoTemp) {
  auto r = durable_atomic_write(dir_ / "missing" / "t.json", ".t.tmp", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(DurableWriteTest, RenameOntoNonEmptyFolderFailsAndRemovesTemp) {
  // A file cannot be renamed over a folder, so the write has to clean up its temp file and leave
  // child alone.
  fs::create_directories(dir_ / "t.json" / "child");
  auto r = durable_atomic_write(dir_ / "t.json", ".t.tmp", "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(dir_ / ".t.tmp"));
  EXPECT_TRUE(fs::is_directory(dir_ / "t.json" / "child"));
}

TEST_F(DurableWriteTest, EmptyPathAndRootHaveNoParent) {
  EXPECT_EQ(durable_atomic_write("", ".t.tmp", "x").error(), "Missing parent directory for ");
  EXPECT_EQ(durable_atomic_write("/", ".t.tmp", "x").error(), "Missing parent directory for /");
}

TEST_F(DurableWriteTest, EmptyDataAndBareFileName) {
  ASSERT_TRUE(durable_atomic_write(dir_ / "e.bin", ".e.tmp", ""));
  EXPECT_EQ(fs::file_size(dir_ / "e.bin"), 0u);
  // The working directory belongs to the whole process. The write below is an EXPECT and not an
  // ASSERT, so a failure still reaches the line that puts the directory back.
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  EXPECT_TRUE(durable_atomic_write("bare.txt", ".bare.tmp", "b"));
  fs::current_path(cwd);
  EXPECT_EQ(read_file(dir_ / "bare.txt"), "b");
}

}  // namespace

namespace {

TEST_F(DurableWriteTest, LinkAtTempPathIsReplacedNotFollowed) {
  const fs::path outside = dir_ / "outside.txt";
  fs::create_symlink(outside, dir_ / ".t.tmp");  // dangling: following it would create outside.txt
  ASSERT_TRUE(durable_atomic_write(dir_ / "t.json", ".t.tmp", "data"));
  EXPECT_FALSE(fs::exists(outside));
  // Had the data gone through the link, the rename would have moved the link itself to t.json.
  EXPECT_FALSE(fs::is_symlink(dir_ / "t.json"));
  EXPECT_EQ(read_file(dir_ / "t.json"), "data");
}

}  // namespace

TEST_F(DurableWriteTest, PrivateFoldersAreMadeOwnerOnlyAndAFileInTheWayFails) {
  ASSERT_TRUE(corvane::util::create_private_dirs(dir_ / "a" / "b" / "c"));
  for (const fs::path& p : {dir_ / "a", dir_ / "a" / "b", dir_ / "a" / "b" / "c"}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  EXPECT_TRUE(corvane::util::create_private_dirs(dir_ / "a"));  // existing folders are fine
  std::ofstream(dir_ / "file") << "x";
  // 17 is EEXIST, reported for the file standing in the way; a mkdir of file/sub itself would give
  // ENOTDIR.
  EXPECT_EQ(corvane::util::create_private_dirs(dir_ / "file" / "sub").error(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir_ / "file" / "sub"));
  // A dangling link is no folder either.
  fs::create_symlink(dir_ / "nowhere", dir_ / "link");
  EXPECT_EQ(corvane::util::create_private_dirs(dir_ / "link").error(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}
