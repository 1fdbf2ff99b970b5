#include "util/durable_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using corvane::util::durable_atomic_write;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DurableWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cz-durable-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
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
  EXPECT_FALSE(fs::is_symlink(dir_ / "t.json"));
  EXPECT_EQ(read_file(dir_ / "t.json"), "data");
}

}  // namespace
