// Test support for what only a process's end shows (a thread let go of while static destruction runs, a runtime
// destroyed with tasks still waiting): run the case in a forked child and read how it ended. Header-only; meant
// for test binaries.
//
//   const pid_t child = ::fork();
//   if (child == 0) the_whole_case_then_exit();   // never returns
//   EXPECT_EQ(util::testing::end_of(child), 0);
//
// `HoldAfterStaticDestruction` holds the end of static destruction open for a moment, so that a let-go thread
// surely meets whatever static destruction has left. A binary that wants it makes the one instance before every
// ordinary static:
//
//   __attribute__((init_priority(101))) util::testing::HoldAfterStaticDestruction hold_after_static_destruction;
//   ... in the child, just before it exits: hold_after_static_destruction.hold.store(true);
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace corvane::util::testing {

// How a child ended: its exit code, or 128 + the signal that ended it, or -1 when it hung past `limit` and was
// killed.
inline int end_of(pid_t child, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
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

// Made before, and so destroyed after, every ordinary static of the binary (see above). In a child that asks for
// it, its destructor holds the end of static destruction for `hold_for`.
// `release_at_hold`, when set, is opened as the hold begins: a let-go thread waiting on it then runs on while the
// process ends.
struct HoldAfterStaticDestruction {
  HoldAfterStaticDestruction() noexcept {}
  ~HoldAfterStaticDestruction() {
    if (!hold.load()) return;
    if (release_at_hold) release_at_hold->store(true);
    std::this_thread::sleep_for(hold_for);
  }
  std::atomic<bool> hold{false};
  std::atomic<bool>* release_at_hold = nullptr;
  std::chrono::milliseconds hold_for{200};
};

}  // namespace corvane::util::testing
