#include "util/exit_cancel.h"

#include <gtest/gtest.h>

#include <optional>

namespace corvane::util {
namespace {

struct ExitCancelReset {
  ~ExitCancelReset() { reset_exit_cancel(); }
};

// A watch hears the exit once, whether it was made before the exit or after it, and an ended one never does.
TEST(ExitCancelWatch, RunsOnceForAnExitWhileItLives) {
  ExitCancelReset reset;
  int before = 0, ended = 0, after = 0;
  ExitCancelWatch made_before([&] { ++before; });
  std::optional<ExitCancelWatch> gone;
  gone.emplace([&] { ++ended; });
  gone.reset();
  EXPECT_EQ(before, 0) << "no exit yet";

  cancel_for_exit();
  cancel_for_exit();
  EXPECT_EQ(before, 1);
  EXPECT_EQ(ended, 0);

  ExitCancelWatch made_after([&] { ++after; });
  EXPECT_EQ(after, 1) << "an exit already tripped runs it at once";
  cancel_for_exit();
  EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace corvane::util
