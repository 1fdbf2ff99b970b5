// ChildGuard's environment entries, its timed line reads and its timed collection of output.
#include "util/process.h"

#include <gtest/gtest.h>

#include <signal.h>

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

TEST(ChildGuardTimedOutput, OutputIsReadWhileWaitingAndAChildPastTheLimitIsKilled) {
  // 1 MiB on stdout is far more than a pipe holds: read only after the exit, the child would never end.
  auto chatty = ChildGuard::spawn({"/bin/sh", "-c", "head -c 1048576 /dev/zero; printf oops >&2; exit 3"},
                                  {.pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(chatty) << chatty.error();
  auto done = std::move(*chatty).wait_with_output_for(60s);
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->stdout_data.size(), 1048576u);
  EXPECT_EQ((*done)->stderr_data, "oops");
  EXPECT_EQ((*done)->status.code(), 3);

  auto hanging = ChildGuard::spawn({"/bin/sleep", "600"}, {.pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(hanging) << hanging.error();
  const pid_t pid = hanging->pid();
  auto killed = std::move(*hanging).wait_with_output_for(100ms);
  ASSERT_TRUE(killed) << killed.error();
  EXPECT_FALSE(killed->has_value());
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid is gone
}

}  // namespace
}  // namespace corvane::util
