#include "gateway/server/burst_memory.h"

#include <memory>
#include <mutex>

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

std::mutex returning_mutex;
bool returning = false;  // a return runs
bool asked_again = false;  // and another was asked meanwhile

void return_until_done() {
  for (;;) {
    util::return_free_memory();
    std::lock_guard lock(returning_mutex);
    if (!asked_again) {
      returning = false;
      return;
    }
    asked_again = false;
  }
}

}  // namespace

void return_memory_after_burst() {
  {
    std::lock_guard lock(returning_mutex);
    if (returning) {
      asked_again = true;
      return;
    }
    returning = true;
  }
  // A runtime that stops before its blocking pool ran the return drops it: the next ask starts one again.
  struct Turn {
    bool ran = false;
    ~Turn() {
      if (ran) return;
      std::lock_guard lock(returning_mutex);
      returning = asked_again = false;
    }
  };
  auto* runtime = shell::Runtime::current();
  if (!runtime) {
    return_until_done();
    return;
  }
  runtime->spawn_blocking_detached([turn = std::make_shared<Turn>()] {
    turn->ran = true;
    return_until_done();
  });
}

}  // namespace corvane::gateway
