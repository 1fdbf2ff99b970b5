/*
 * Checks random_uuid_v4 from two sides: the text form of single results, and distinctness across
 * many calls and across a fork. The fork test passes the child's identifier back through a pipe
 * and compares it with the one the parent draws next.
 */
#include "util/uuid.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string_view>


namespace corvane::util {
namespace {

TEST(RandomUuid, IsVersionFourLowerCaseAndDiffersPerCall) {
  const std::string a = random_uuid_v4();
  const std::string b = random_uuid_v4();
  EXPECT_NE(a, b);
  for (const std::string& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(id[i], '-') << id;
      } else {
        EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
      }
    }
    // Index 14 opens the third group and holds the version digit; index 19 opens the fourth, whose
    // top two bits are 10, leaving 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
  }
}

TEST(RandomUuid, ManyInARowAreDistinctAndAForkedChildDrawsItsOwn) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) EXPECT_TRUE(seen.insert(random_uuid_v4()).second);

  (void)random_uuid_v4();  // the block is part used when the process forks
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string id = random_uuid_v4();
    (void)!::write(pipe_fds[1], id.data(), id.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char buffer[36] = {};
  const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked only after waitpid, so a failed assertion still leaves no zombie child.
  ASSERT_EQ(got, 36);
  EXPECT_NE(std::string(buffer, 36), random_uuid_v4()) << "the child must not repeat the parent's next identifier";
}

}  // namespace
}  // namespace corvane::util
