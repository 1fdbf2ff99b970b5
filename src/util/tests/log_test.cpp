#include "util/log.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "util/testing/forked_child.h"

namespace corvane::util {
namespace {

constexpr std::string_view kLogTarget = "corvane::util::log_test";

// Holds the end of static destruction open in a child that asks for it (util/testing/forked_child.h).
__attribute__((init_priority(101))) testing::HoldAfterStaticDestruction hold_after_static_destruction;

// The child's whole life: a sink, a thread let go of (as a worker past its stop limit is) that logs without pause,
// then the process's ordinary exit, static destructors and all, while that thread is still inside its log calls.
[[noreturn]] void exit_while_a_let_go_thread_logs() {
  auto lines = std::make_shared<std::atomic<long>>(0);
  set_log_sink([lines](const LogRecord&) { lines->fetch_add(1, std::memory_order_relaxed); });
  std::thread([] {
    for (;;) CZ_INFO("still working {}", 1);
  }).detach();
  while (lines->load(std::memory_order_relaxed) < 10000) std::this_thread::yield();
  hold_after_static_destruction.hold.store(true);
  std::exit(0);
}

// While the facade's installed sink was destroyed with the other statics, such a child ended by a segmentation
// fault every time (and without the hold, aborted or hung in some runs).
TEST(LogFacade, AThreadStillLoggingWhileTheProcessExitsNeitherCrashesNorHangsIt) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) exit_while_a_let_go_thread_logs();
  EXPECT_EQ(testing::end_of(child), 0);
}

}  // namespace
}  // namespace corvane::util
