// A mutex over a value that remembers when a holder failed while holding it. When an exception leaves the locked
// region (the guard is destroyed during stack unwinding), the mutex marks itself poisoned; every later `lock()`
// still hands out the value, and the guard's `poisoned()` tells the new holder that the value may be half
// changed, so the holder can fall back to a safe state instead of trusting it. The mark stays until
// `clear_poison()`.
//
// Concurrency: like std::mutex; `is_poisoned()` is a lock-free read.
//
//   util::PoisonableMutex<State> state{State{}};
//   auto guard = state.lock();
//   if (guard.poisoned()) *guard = State::safe();
//   guard->apply(...);   // a throw here poisons the mutex
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace corvane::util {

template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), unwinding_(other.unwinding_),
          was_poisoned_(other.was_poisoned_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > unwinding_) owner_->poisoned_.store(true);
    }

    // True when an earlier holder failed while holding the lock.
    bool poisoned() const { return was_poisoned_; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner)
        : owner_(owner), lock_(owner->mutex_), unwinding_(std::uncaught_exceptions()),
          was_poisoned_(owner->poisoned_.load()) {}
    PoisonableMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
    bool was_poisoned_ = false;
  };

  explicit PoisonableMutex(T value = T{}) : value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  Guard lock() { return Guard(this); }
  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_;
};

}  // namespace corvane::util
