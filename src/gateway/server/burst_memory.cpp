#include "gateway/server/burst_memory.h"

#include <atomic>
#include <chrono>
#include <memory>

#include "shell/runtime.h"
#include "util/allocator_policy.h"

namespace corvane::gateway {

void ConnectionTide::opened(std::size_t open) {
  if (open <= peak_) return;
  peak_ = open;
  mark_ = open / 2;
}

bool ConnectionTide::closed(std::size_t open) {
  if (peak_ < BURST_CONNECTIONS || open > mark_) return false;
  mark_ = open / 2;
  if (open == 0) peak_ = 0;  // the burst is over
  return true;
}

namespace {

// A listener counts a connection out before its task has freed the connection's frame and buffers, an HTTP/2
// session lives on until its sweeper's next look (a second at most), and a burst's connections close together:
// a return that waits for this long finds what they freed.
constexpr auto kSettle = std::chrono::seconds(2);

std::atomic<bool> scheduled{false};  // a return is due and has not begun; later asks join it

}  // namespace

void return_memory_after_burst() {
  if (scheduled.exchange(true)) return;
  auto* runtime = shell::Runtime::current();
  if (!runtime) {
    scheduled = false;
    util::return_free_memory();
    return;
  }
  // A runtime that stops before the return began drops it: the next ask schedules one again.
  struct Turn {
    ~Turn() { scheduled = false; }
  };
  runtime->spawn_task([runtime, turn = std::make_shared<Turn>()]() mutable -> shell::Task<void> {
    co_await shell::sleep_for(kSettle);
    turn.reset();
    auto work = [] { util::return_free_memory(); };
    co_await runtime->spawn_blocking(std::move(work));
  });
}

}  // namespace corvane::gateway
