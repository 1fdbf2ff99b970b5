// Test support: waits for a condition that another thread makes true, polling it every 10 ms up to a limit, so a
// test neither sleeps a fixed time nor hangs when the condition never comes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace corvane::gateway::testing {

// Polls `done` every 10 ms for up to `limit`; answers whether it became true.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvane::gateway::testing
