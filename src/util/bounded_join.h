// A worker thread that its owner stops within a limit: the owner joins it once the thread has signalled that it
// is done, and lets it go (detaches it) when it has not finished in time, so a stuck worker never blocks a stop.
//
// The thread signals the end of its work through the future handed in with it (a promise it sets last).
//
// Concurrency: `running` and `join_within` may be called from any thread; the first `join_within` takes the
// thread, later calls find none.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace corvane::util {

class BoundedThread {
 public:
  BoundedThread() = default;
  BoundedThread(std::thread thread, std::future<void> done) {
    if (thread.joinable()) thread_.emplace(std::move(thread), std::move(done));
  }
  BoundedThread(BoundedThread&&) = delete;

  bool running() const {
    std::lock_guard lock(mutex_);
    return thread_.has_value();
  }

  // Joins the thread when it is done within `limit`; otherwise detaches it and answers false. True when there was
  // no thread (never started, or already taken).
  bool join_within(std::chrono::milliseconds limit) {
    std::optional<std::pair<std::thread, std::future<void>>> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(thread_);
    }
    if (!taken) return true;
    auto& [thread, done] = *taken;
    if (done.valid() && done.wait_for(limit) == std::future_status::ready) {
      thread.join();
      return true;
    }
    thread.detach();
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<std::thread, std::future<void>>> thread_;
};

}  // namespace corvane::util
