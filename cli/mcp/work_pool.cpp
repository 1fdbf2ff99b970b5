#include "mcp/work_pool.h"

#include <system_error>

namespace corvane::cli::mcp {

WorkPool::WorkPool(std::size_t max_workers, std::size_t max_queued)
    : max_workers_(max_workers == 0 ? 1 : max_workers), max_queued_(max_queued) {}

WorkPool::~WorkPool() { drain(); }

std::expected<void, std::string> WorkPool::submit(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return std::unexpected(std::string("the server is shutting down"));
  // Workers that are started and not running a task take the queued tasks first; the rest wait for a new
  // worker or in the queue.
  const std::size_t free_workers = workers_.size() - running_;
  const std::size_t pending = queue_.size() + 1;
  const std::size_t can_start = max_workers_ - workers_.size();
  if (pending > free_workers + can_start + max_queued_) {
    return std::unexpected(std::string("too many requests in flight"));
  }
  if (pending > free_workers && can_start > 0) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // Out of threads (address space, process limit): the task can still wait for a worker that exists.
      if (workers_.empty()) return std::unexpected(std::string(e.what()));
    }
  }
  queue_.push_back(std::move(task));
  lock.unlock();
  task_ready_.notify_one();
  return {};
}

void WorkPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    task_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task answers its own failures; nothing may end the worker.
    }
    task = nullptr;
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

bool WorkPool::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [&] { return running_ == 0 && queue_.empty(); });
}

void WorkPool::drain() {
  std::vector<std::thread> workers;
  {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
    stopping_ = true;
    workers.swap(workers_);
  }
  task_ready_.notify_all();
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
}

std::size_t WorkPool::worker_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

}  // namespace corvane::cli::mcp
