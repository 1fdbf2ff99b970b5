#include "shell/runtime.h"

#include <condition_variable>
#include <exception>

#include "util/log.h"

namespace corvane::shell {

namespace {
constexpr std::string_view kLogTarget = "corvane::shell::runtime";
thread_local Runtime* current_runtime = nullptr;
}

namespace detail {
void log_task_exception(std::string_view where, std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    CZ_ERROR("A {} ended with an exception: {}", where, e.what());
  } catch (...) {
    CZ_ERROR("A {} ended with an unknown exception", where);
  }
}
}  // namespace detail

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : guard_(boost::asio::make_work_guard(io_)), blocking_(blocking_threads == 0 ? 1 : blocking_threads) {
  if (worker_threads == 0) worker_threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(worker_threads);
  for (std::size_t i = 0; i < worker_threads; ++i) {
    threads_.emplace_back([this] {
      current_runtime = this;
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // A plain task threw: log it and keep serving the loop.
          detail::log_task_exception("runtime task", std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

Runtime* Runtime::current() { return current_runtime; }

boost::asio::any_io_executor Runtime::executor() { return io_.get_executor(); }

void Runtime::spawn(std::function<void()> task) {
  boost::asio::post(io_, [task = std::move(task)] {
    try {
      task();
    } catch (...) {
      detail::log_task_exception("task", std::current_exception());
    }
  });
}

void Runtime::spawn_blocking_detached(std::function<void()> work) {
  boost::asio::post(blocking_, [work = std::move(work)] {
    try {
      work();
    } catch (...) {
      detail::log_task_exception("blocking task", std::current_exception());
    }
  });
}

void Runtime::shutdown() {
  std::call_once(shutdown_once_, [this] {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) {
      if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id()) {
          t.detach();  // shut down from one of our own tasks: that thread ends when it returns
        } else {
          t.join();
        }
      }
    }
    blocking_.stop();
    blocking_.join();
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// ---- AsyncMutex ----------------------------------------------------------------------------------------------

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  auto guard = co_await lock_unless(nullptr);
  co_return std::move(*guard);
}

Task<std::optional<AsyncMutex::Guard>> AsyncMutex::lock_unless(const std::atomic<bool>* interrupted) {
  const bool granted = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
      [this, interrupted](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [shared](bool granted) {
          auto executor = boost::asio::get_associated_executor(*shared);
          boost::asio::post(executor, [shared, granted]() mutable { (*shared)(granted); });
        };
        std::unique_lock lock(mutex_);
        if (interrupted && interrupted->load()) {
          lock.unlock();
          resume(false);
          return;
        }
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          resume(true);
          return;
        }
        waiters_.push_back({interrupted, std::move(resume)});
      },
      boost::asio::use_awaitable);
  if (!granted) co_return std::nullopt;
  Guard guard(this);
  if (interrupted && interrupted->load()) co_return std::nullopt;  // the guard gives the lock on
  co_return std::optional<Guard>(std::move(guard));
}

void AsyncMutex::interrupt_waiters() {
  std::vector<std::function<void(bool)>> given_up;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->interrupted && it->interrupted->load()) {
        given_up.push_back(std::move(it->resume));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& resume : given_up) resume(false);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

AsyncMutex::Guard AsyncMutex::blocking_lock() {
  std::unique_lock lock(mutex_);
  if (!locked_) {
    locked_ = true;
    return Guard(this);
  }
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto granted = std::make_shared<bool>(false);
  waiters_.push_back({nullptr, [state, granted](bool) {
                        std::lock_guard l(state->first);
                        *granted = true;
                        state->second.notify_one();
                      }});
  lock.unlock();
  std::unique_lock wait(state->first);
  state->second.wait(wait, [&] { return *granted; });
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::function<void(bool)> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the next waiter; the lock stays taken.
    next = std::move(waiters_.front().resume);
    waiters_.pop_front();
  }
  next(true);
}

// ---- AsyncRwLock ---------------------------------------------------------------------------------------------

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this](auto handler) {
        auto resume = detail::resumer(std::move(handler));
        std::unique_lock lock(mutex_);
        if (!writer_ && waiters_.empty()) {
          ++readers_;
          lock.unlock();
          resume();
          return;
        }
        waiters_.push_back({false, std::move(resume)});
      },
      boost::asio::use_awaitable);
  co_return ReadGuard(this);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [this](auto handler) {
        auto resume = detail::resumer(std::move(handler));
        std::unique_lock lock(mutex_);
        if (!writer_ && readers_ == 0 && waiters_.empty()) {
          writer_ = true;
          lock.unlock();
          resume();
          return;
        }
        waiters_.push_back({true, std::move(resume)});
      },
      boost::asio::use_awaitable);
  co_return WriteGuard(this);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(mutex_);
  if (writer_ || !waiters_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ != 0 || !waiters_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

void AsyncRwLock::unlock_read() {
  std::unique_lock lock(mutex_);
  --readers_;
  wake_locked(lock);
}

void AsyncRwLock::unlock_write() {
  std::unique_lock lock(mutex_);
  writer_ = false;
  wake_locked(lock);
}

void AsyncRwLock::wake_locked(std::unique_lock<std::mutex>& lock) {
  // Grants in arrival order: one writer, or every reader at the head of the queue.
  std::vector<std::function<void()>> wake;
  if (writer_) return;
  while (!waiters_.empty()) {
    auto& front = waiters_.front();
    if (front.writer) {
      if (readers_ == 0 && wake.empty()) {
        writer_ = true;
        wake.push_back(std::move(front.resume));
        waiters_.pop_front();
      }
      break;
    }
    ++readers_;
    wake.push_back(std::move(front.resume));
    waiters_.pop_front();
  }
  lock.unlock();
  for (auto& w : wake) w();
}

}  // namespace corvane::shell
