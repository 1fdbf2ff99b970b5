// A counting semaphore for tasks: `acquire` suspends the task (never a runtime thread) until one of the permits
// is free and answers a permit that gives itself back when destroyed. Waiters are served in arrival order;
// a released permit passes straight to the oldest waiter.
//
//   shell::AsyncSemaphore slots(32);
//   auto permit = co_await slots.acquire();   // held until `permit` goes out of scope or release()
//
// Concurrency: thread-safe; the internal mutex is held only to count and queue. The semaphore must outlive its
// permits (process-wide instances do).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/runtime.h"

namespace corvane::shell {

class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->give_back();
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    AsyncSemaphore* owner_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : free_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  Task<Permit> acquire() {
    std::function<void(std::function<void()>)> wait = [this](std::function<void()> resume) {
      std::unique_lock lock(mutex_);
      if (free_ > 0) {
        --free_;
        lock.unlock();
        resume();
        return;
      }
      waiters_.push_back(std::move(resume));
    };
    co_await detail::park(wait);
    co_return Permit(this);
  }

  std::optional<Permit> try_acquire() {
    std::lock_guard lock(mutex_);
    if (free_ == 0) return std::nullopt;
    --free_;
    return Permit(this);
  }

  std::size_t available() const {
    std::lock_guard lock(mutex_);
    return free_;
  }

 private:
  void give_back() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

  mutable std::mutex mutex_;
  std::size_t free_;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace corvane::shell
