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

namespace corvane::util {
namespace {

constexpr std::string_view kLogTarget = "corvane::util::log_test";

// Made before, and so destroyed after, every ordinary static of the binary. In a child that asks for it, its
// destructor holds the end of static destruction for a moment, so that the let-go thread's log calls surely meet
// whatever static destruction has left.
struct HoldAfterStaticDestruction {
  HoldAfterStaticDestruction() noexcept {}
  ~HoldAfterStaticDestruction() {
    if (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::atomic<bool> hold{false};
};
__attribute__((init_priority(101))) HoldAfterStaticDestruction hold_after_static_destruction;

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

// How the child ended: its exit code, or 128 + the signal that ended it, or -1 when it hung and was killed.
int end_of(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      return -1;
    }
    ::poll(nullptr, 0, 10);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -2;
}

// While the facade's installed sink was destroyed with the other statics, such a child ended by a segmentation
// fault every time (and without the hold, aborted or hung in some runs).
TEST(LogFacade, AThreadStillLoggingWhileTheProcessExitsNeitherCrashesNorHangsIt) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) exit_while_a_let_go_thread_logs();
  EXPECT_EQ(end_of(child), 0);
}

}  // namespace
}  // namespace corvane::util
