// ChildGuard's environment entries and its timed line reads.
#include "util/process.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane::util {
namespace {

using namespace std::chrono_literals;

TEST(ChildGuardLines, EnvironmentEntriesReplaceInheritedOnesAndLinesAreReadInSlices) {
  ::setenv("CZ_PROCESS_TEST", "inherited", 1);
  auto child = ChildGuard::spawn(
      {"/bin/sh", "-c", "printf 'a=%s b=%s\\n' \"$CZ_PROCESS_TEST\" \"$CZ_OTHER\"; printf 'two\\nthree'; read x; "
                        "printf '%s|\\n' \"$x\"; sleep 1 > /dev/null; printf 'late\\n'; printf 'tail'"},
      {.pipe_stdin = true, .pipe_stdout = true, .environment = {{"CZ_PROCESS_TEST", "set"}, {"CZ_OTHER", "x"}}});
  ::unsetenv("CZ_PROCESS_TEST");
  ASSERT_TRUE(child) << child.error();
  auto line = [&](std::chrono::milliseconds timeout) {
    auto read = child->read_stdout_line(timeout);
    EXPECT_TRUE(read) << read.error();
    return read ? *read : LineRead{};
  };
  auto first = line(5s);
  EXPECT_EQ(first.line, "a=set b=x\n");
  EXPECT_EQ(line(5s).line, "two\n");
  // "three" has no line end yet: the read times out, and the bytes wait for the rest of the line.
  EXPECT_EQ(line(50ms).end, LineRead::End::TimedOut);
  ASSERT_TRUE(child->write_stdin("go\n"));
  EXPECT_EQ(line(5s).line, "threego|\n");
  EXPECT_EQ(line(20ms).end, LineRead::End::TimedOut);
  EXPECT_EQ(line(5s).line, "late\n");
  // A last line without "\n" is handed out at the end of the stream, then the end itself.
  auto last = line(5s);
  EXPECT_EQ(last.end, LineRead::End::Line);
  EXPECT_EQ(last.line, "tail");
  EXPECT_EQ(line(5s).end, LineRead::End::EndOfStream);
  EXPECT_FALSE(ChildGuard().read_stdout_line(1ms));
}

}  // namespace
}  // namespace corvane::util
