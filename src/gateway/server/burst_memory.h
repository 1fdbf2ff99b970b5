// Memory back to the system once a burst of connections has ebbed. Each connection's buffers, frames and
// replies come from the arena of the thread that served it; freed, they stay resident among the blocks still
// in use there, so a burst of thousands of connections left the process hundreds of megabytes larger for good.
// `ConnectionTide` follows one listener's count of open connections and, once it has peaked at `BURST_CONNECTIONS`
// or more, tells each time the count has halved since the last return (from the peak at first), the last time
// when none is left; `return_memory_after_burst` then gives the free memory of every arena back
// (util/allocator_policy.h) on a blocking thread two seconds later, once the closing connections have freed
// what they held; the asks that come meanwhile join that return. A steady load, whose count never halves, never
// pays for a return.
//
// Concurrency: a tide belongs to its listener's registry (under its lock); the return may be asked from any
// thread.
#pragma once

#include <cstddef>

namespace corvane::gateway {

inline constexpr std::size_t BURST_CONNECTIONS = 32;

class ConnectionTide {
 public:
  void opened(std::size_t open);
  // True when memory is to be returned now that the count is `open`.
  bool closed(std::size_t open);

 private:
  std::size_t peak_ = 0;  // of the burst under way
  std::size_t mark_ = 0;  // the count at which the next return is due
};

void return_memory_after_burst();

}  // namespace corvane::gateway
