// The shared asynchronous task runtime: a Boost.Asio io_context served by a pool of threads, on which commands,
// start-up tasks and background loops run as tasks (C++20 coroutines or plain functions), with timers, a
// separate pool for blocking work, asynchronous locks and channels. No exception leaves a task: an escaping
// exception is caught and logged.
//
//   runtime.spawn_task([]() -> Task<void> { co_await sleep_for(std::chrono::milliseconds(100)); ... });
//   auto work = [path] { return slow_disk_work(path); };
//   auto pending = runtime.spawn_blocking(std::move(work));
//   int n = co_await std::move(pending);
//
// The coroutine-temporary rule: GCC 12 destroys a temporary with a non-trivial destructor (a lambda with
// captures, a path, a class-type argument, typically) twice when it stands inside a co_await expression or is
// passed straight to a coroutine's parameter. Name such objects before the co_await, as above, or let only a
// pointer or a reference cross into the coroutine (spawn_blocking does so itself); a lambda without captures or
// arguments of trivial types may stay inline. Code shaped by this rule says so by naming it.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

// Only the task type is Asio's here: the io_context, the pools, timers and the spawning machinery stay in
// runtime.cpp, so that a unit which declares or awaits tasks does not parse them.
#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace corvane::shell {

template <class T>
using Task = boost::asio::awaitable<T>;

namespace detail {
void log_task_exception(std::string_view where, std::exception_ptr error) noexcept;

template <class R>
struct Holder {
  R value;
};
template <>
struct Holder<void> {};

// Suspends the awaiting task and hands `parker` the task's resumption: `parker` runs at once, on the awaiting
// thread, and either calls the resumption itself or keeps it for whoever wakes the task later (from any thread;
// the task resumes on its own executor). The waiting primitives (locks, channels, semaphores) are built on it.
// `parker` is a named object of the caller's: it must stay alive until it returns.
Task<void> park(std::function<void(std::function<void()> resume)>& parker);
}  // namespace detail

class Runtime {
 public:
  // `worker_threads` 0 picks the number of processors (at least 2); `blocking_threads` serve spawn_blocking.
  explicit Runtime(std::size_t worker_threads = 0, std::size_t blocking_threads = 8);
  // shutdown(); a task still waiting then (on a lock, a channel, a semaphore, a timer, blocking work) is never
  // resumed nor unwound: a wake or a drop of its resumption after this is dropped, never run, and a loop that
  // still holds a task started by spawn_task (or one waiting for blocking work) is kept, never destroyed, so the
  // guards in its frames stay held for good. Such a task's frames, and what they own, are never freed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor();

  // The runtime whose worker thread is calling (none on other threads, the blocking pool's included). Lets code
  // that is handed no runtime (a provider built from settings) still put its blocking work on the blocking pool.
  static Runtime* current();
  // The number of worker threads.
  std::size_t worker_count() const { return threads_.size(); }
  // True once shutdown has begun: no task runs again, so nobody may wait for one without also watching this.
  bool stopped() const;

  // Starts a plain function as a task.
  void spawn(std::function<void()> task);

  // Starts a coroutine task. `make` is called on a runtime thread and returns the Task<void>.
  void spawn_task(std::move_only_function<Task<void>()> make);

  // Runs `work` on the blocking pool; the awaiting task resumes on the runtime with its result. An exception of
  // `work` is rethrown into the awaiting task.
  template <class F>
  auto spawn_blocking(F work) -> Task<std::invoke_result_t<F>> {
    // Not a coroutine itself (the coroutine-temporary rule above): the work is moved to the heap here, in a plain
    // function, and the coroutine below only receives a pointer.
    return blocking_call<std::invoke_result_t<F>>(std::make_unique<std::function<std::invoke_result_t<F>()>>(
        std::move(work)).release());
  }

  // Runs `work` on the blocking pool without waiting for it.
  void spawn_blocking_detached(std::function<void()> work);

  // Stops accepting work, stops the loops and joins every thread (a blocking job still running is waited for).
  // Pending tasks stay where they are, never run again.
  void shutdown();

 private:
  struct Loops;

  // Owns `work` (released from a unique_ptr by spawn_blocking) and frees it on the blocking thread.
  template <class R>
  Task<R> blocking_call(std::function<R()>* work) {
    std::optional<detail::Holder<R>> value;
    std::function<void()> body = [work, &value] {
      std::unique_ptr<std::function<R()>> owned(work);
      if constexpr (std::is_void_v<R>) {
        (*owned)();
        value.emplace();
      } else {
        value.emplace(detail::Holder<R>{(*owned)()});
      }
    };
    co_await run_blocking(body);
    if constexpr (!std::is_void_v<R>) co_return std::move(value->value);
  }

  // Runs `body` on the blocking pool and resumes the awaiting task on its own executor once it returned; an
  // exception of `body` is rethrown here. The task stays suspended (and `body` alive) until then.
  Task<void> run_blocking(std::function<void()>& body);

  std::unique_ptr<Loops> loops_;
  std::vector<std::thread> threads_;
  std::once_flag shutdown_once_;
};

// Waits on a timer of the awaiting task's executor.
Task<void> sleep_for(std::chrono::steady_clock::duration duration);

// ---------------------------------------------------------------------------------------------------------------
// Asynchronous locks: waiting suspends the task instead of blocking a runtime thread. Waiters are served in
// arrival order. Guards release on destruction.
// ---------------------------------------------------------------------------------------------------------------

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }
    explicit operator bool() const { return mutex_ != nullptr; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  Task<Guard> lock();
  std::optional<Guard> try_lock();
  // For threads outside the runtime (the main thread, blocking workers): waits on a condition.
  Guard blocking_lock();
  // Queues for the lock without suspending anyone: `granted` receives the guard when the lock passes to this
  // waiter (at once when it is free), on the thread that released it. A waiter that no longer wants the lock
  // drops the guard, which passes the lock on. lock_unless (task_handle.h) races this with a cancellation.
  void lock_then(std::function<void(Guard)> granted);

 private:
  friend class Guard;
  void unlock();
  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

class AsyncRwLock {
 public:
  class ReadGuard {
   public:
    ReadGuard() = default;
    explicit ReadGuard(AsyncRwLock* lock) : lock_(lock) {}
    ReadGuard(ReadGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~ReadGuard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock_read();
    }

   private:
    AsyncRwLock* lock_ = nullptr;
  };
  class WriteGuard {
   public:
    WriteGuard() = default;
    explicit WriteGuard(AsyncRwLock* lock) : lock_(lock) {}
    WriteGuard(WriteGuard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~WriteGuard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock_write();
    }

   private:
    AsyncRwLock* lock_ = nullptr;
  };

  Task<ReadGuard> read();
  Task<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();
  // For threads outside the runtime (never a runtime thread): waits on a condition.
  ReadGuard blocking_read();

 private:
  struct Waiter {
    bool writer;
    std::function<void()> resume;
  };
  void unlock_read();
  void unlock_write();
  void wake_locked(std::unique_lock<std::mutex>& lock);
  std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

namespace detail {
// First-in first-out storage on one circular buffer of slots. Given a slot count it allocates them once, so that
// pushes up to that count never allocate; past it (an unbounded channel) the buffer doubles.
template <class T>
class RingQueue {
 public:
  explicit RingQueue(std::size_t slots = 0) : slots_(slots) {}

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  void push_back(T value) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
    ++size_;
  }

  // The oldest value; the queue must not be empty.
  T pop_front() {
    T value = std::move(*slots_[head_]);
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
    return value;
  }

  void swap(RingQueue& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(std::max<std::size_t>(8, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};
}  // namespace detail

// A multi-producer channel, unbounded unless given a capacity. receive() waits for the next value; it gives none
// once the channel is closed and drained. A bounded channel refuses a value while `capacity` values wait (send
// answers false, try_send says Full); nothing ever waits for room. Values are delivered in send order; each value
// goes to one receiver. A thread outside the runtime waits with blocking_receive(). `depth()` is the number of
// values waiting. channel_ends.h adds sending and receiving handles that close the channel when the last sender
// (or the receiver) goes away.
//
// A bounded channel holds its slots from the start, so a send into it never allocates (a real-time producer,
// such as the audio pipeline, may use it); a send wakes a blocked thread only when no value already waits for it.
enum class SendResult { Sent, Full, Closed };

template <class T>
class Channel {
 public:
  // 0: unbounded.
  explicit Channel(std::size_t capacity = 0)
      : capacity_(capacity), values_(std::min<std::size_t>(capacity, kMaxPreparedSlots)) {}

  // False when the channel is closed or full (the value is dropped).
  bool send(T value) { return try_send(std::move(value)) == SendResult::Sent; }

  // Queues the value without waiting; Full or Closed (the value dropped) when it cannot.
  SendResult try_send(T value) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return SendResult::Closed;
      if (capacity_ != 0 && values_.size() >= capacity_) return SendResult::Full;
      // A blocked thread already woken for an earlier value takes one of those; only a waiter that no queued
      // value covers needs waking (a wake is a system call, too dear for every send of a busy producer).
      const bool uncovered_waiter = values_.size() < blocked_;
      values_.push_back(std::move(value));
      if (!receivers_.empty()) {
        wake = std::move(receivers_.front());
        receivers_.pop_front();
      }
      if (uncovered_waiter) blocking_.notify_one();
    }
    if (wake) wake();
    return SendResult::Sent;
  }

  std::size_t capacity() const { return capacity_; }

  void close() {
    std::deque<std::function<void()>> wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake.swap(receivers_);
      blocking_.notify_all();
    }
    for (auto& w : wake) w();
  }

  // Closes the channel and drops every waiting value (the receiving side is gone).
  void discard() {
    detail::RingQueue<T> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(values_);
    }
    close();
  }

  std::size_t depth() const {
    std::lock_guard lock(mutex_);
    return values_.size();
  }

  // Waits on the calling thread (never on a runtime thread) for the next value; none once closed and drained,
  // or when `timeout` passed first.
  std::optional<T> blocking_receive(std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    std::unique_lock lock(mutex_);
    ++blocked_;
    auto ready = [this] { return !values_.empty() || closed_; };
    if (timeout) {
      blocking_.wait_for(lock, *timeout, ready);
    } else {
      blocking_.wait(lock, ready);
    }
    --blocked_;
    if (values_.empty()) return std::nullopt;
    return values_.pop_front();
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(mutex_);
    if (values_.empty()) return std::nullopt;
    return values_.pop_front();
  }

  Task<std::optional<T>> receive() { return receive_unless(nullptr); }

  // receive() that also gives none, leaving the queued values in place, once `*interrupted` is set (null: never);
  // it is read before each look at the queue and must outlive the wait. `interrupt_receivers()` makes every
  // waiting receive look again, so that an interruption raised elsewhere reaches a receiver waiting for a value.
  Task<std::optional<T>> receive_unless(const std::atomic<bool>* interrupted) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (interrupted && interrupted->load()) co_return std::nullopt;
        if (!values_.empty()) co_return values_.pop_front();
        if (closed_) co_return std::nullopt;
      }
      std::function<void(std::function<void()>)> wait = [this, interrupted](std::function<void()> resume) {
        std::unique_lock lock(mutex_);
        // The interruption is looked at again under the lock: one raised after the look above would otherwise
        // find no receiver to wake and be lost.
        if (!values_.empty() || closed_ || (interrupted && interrupted->load())) {
          lock.unlock();
          resume();
          return;
        }
        receivers_.push_back(std::move(resume));
      };
      co_await detail::park(wait);
    }
  }

  void interrupt_receivers() {
    std::deque<std::function<void()>> wake;
    {
      std::lock_guard lock(mutex_);
      wake.swap(receivers_);
    }
    for (auto& w : wake) w();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  // A larger bound is prepared only this far; beyond it the buffer grows as values come.
  static constexpr std::size_t kMaxPreparedSlots = 4096;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable blocking_;
  std::size_t blocked_ = 0;
  detail::RingQueue<T> values_;
  std::deque<std::function<void()>> receivers_;
  bool closed_ = false;
};

}  // namespace corvane::shell
