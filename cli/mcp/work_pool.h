// The MCP server's bounded set of request workers. A gateway call (a tool call, a resource read) may block a
// thread for minutes, so every such request runs here instead of on a thread of its own: at most `max_workers`
// threads, started as work arrives and kept until `drain`, and at most `max_queued` tasks waiting for one. What
// does not fit is refused at once, so a client that floods the server gets answers instead of ending it.
//
// `submit` is called by one thread (the protocol loop); tasks run on the workers and must not throw (an exception
// that escapes a task is caught and dropped). `drain` waits for every accepted task, then joins the workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::cli::mcp {

class WorkPool {
 public:
  WorkPool(std::size_t max_workers, std::size_t max_queued);
  ~WorkPool();  // drains
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Accepts the task, or says why not: "too many requests in flight" when the queue is full, or the system's
  // reason when no worker could be started at all.
  std::expected<void, std::string> submit(std::function<void()> task);

  // True once nothing is queued or running; waits at most `limit`.
  bool wait_idle(std::chrono::milliseconds limit);
  // Waits for every accepted task and joins the workers; later submits are refused.
  void drain();

  std::size_t worker_count() const;

 private:
  void work();

  const std::size_t max_workers_;
  const std::size_t max_queued_;
  mutable std::mutex mutex_;
  std::condition_variable task_ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace corvane::cli::mcp
