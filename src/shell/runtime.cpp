#include "shell/runtime.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <exception>

#include "util/log.h"

namespace corvane::shell {

namespace {
constexpr std::string_view kLogTarget = "corvane::shell::runtime";
thread_local Runtime* current_runtime = nullptr;
}

namespace detail {
// Whether the runtime's loop still exists. A waiting task is woken by posting its resumption into the loop, and
// also by destroying that resumption unrun (Asio unwinds a coroutine through its executor). Once the loop is gone
// neither may reach it: the wake is dropped and the task stays suspended for good, its frames not unwound, since
// what they refer to may be gone with the runtime's owner.
//
// `held` counts what holds a suspended task inside the loop or the blocking pool: a task started by spawn_task
// until it ends, a task waiting for blocking work, a posted wake not yet run. Destroying the loop while any is
// held would destroy it with its frames, so the runtime's end keeps the loop instead (keep_forever).
struct WakeGate {
  std::mutex mutex;
  bool open = true;
  std::atomic<std::size_t> held{0};
};

// Keeps what holds a suspended task of a runtime that ended (its loop, a dropped wake) for the rest of the
// process: never destroyed, so the task is neither resumed nor unwound. Reachable from here, so a leak check does
// not count it; a process has one such runtime at its end, and a test binary a few.
void keep_forever(std::shared_ptr<void> holder) {
  static auto* kept_mutex = new std::mutex;
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  std::lock_guard lock(*kept_mutex);
  kept->push_back(std::move(holder));
}

namespace {
thread_local std::shared_ptr<WakeGate> current_gate;

// One waiting task's resumption, handed to whoever wakes it.
template <class Handler>
class Wake {
 public:
  Wake(std::shared_ptr<Handler> handler, std::shared_ptr<WakeGate> gate)
      : handler_(std::move(handler)), gate_(std::move(gate)) {}
  Wake(Wake&&) noexcept = default;
  Wake(const Wake&) = default;  // std::function copies; only one copy is ever called
  ~Wake() {
    if (!handler_ || !gate_) return;
    std::lock_guard lock(gate_->mutex);
    if (!gate_->open) keep_suspended();
  }

  void operator()() {
    if (!handler_) return;
    std::unique_lock<std::mutex> lock;
    if (gate_) {
      lock = std::unique_lock(gate_->mutex);
      if (!gate_->open) {
        keep_suspended();
        return;
      }
    }
    auto executor = boost::asio::get_associated_executor(*handler_);
    gate_->held.fetch_add(1);
    boost::asio::post(executor, [shared = std::move(handler_), gate = gate_]() mutable {
      gate->held.fetch_sub(1);
      (*shared)();
    });
  }

 private:
  // Deliberately never freed: freeing the handler would unwind the task through the loop that is gone.
  void keep_suspended() { keep_forever(std::move(handler_)); }

  std::shared_ptr<Handler> handler_;
  std::shared_ptr<WakeGate> gate_;
};
}  // namespace

void log_task_exception(std::string_view where, std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    CZ_ERROR("A {} ended with an exception: {}", where, e.what());
  } catch (...) {
    CZ_ERROR("A {} ended with an unknown exception", where);
  }
}

Task<void> park(std::function<void(std::function<void()> resume)>& parker) {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&parker](auto handler) {
        // A move-only completion handler, shared so that it can sit in a queue of std::function.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        parker(Wake<decltype(handler)>(std::move(shared), current_gate));
      },
      boost::asio::use_awaitable);
}
}  // namespace detail

struct Runtime::Loops {
  explicit Loops(std::size_t blocking_threads)
      : guard(boost::asio::make_work_guard(io)), blocking(blocking_threads == 0 ? 1 : blocking_threads) {}
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  boost::asio::thread_pool blocking;
  std::shared_ptr<detail::WakeGate> gate = std::make_shared<detail::WakeGate>();
};

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : loops_(std::make_unique<Loops>(blocking_threads)) {
  if (worker_threads == 0) worker_threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(worker_threads);
  for (std::size_t i = 0; i < worker_threads; ++i) {
    threads_.emplace_back([this] {
      current_runtime = this;
      detail::current_gate = loops_->gate;
      for (;;) {
        try {
          loops_->io.run();
          return;
        } catch (...) {
          // A plain task threw: log it and keep serving the loop.
          detail::log_task_exception("runtime task", std::current_exception());
        }
      }
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  {
    // From here on a wake finds no loop: the tasks still waiting stay suspended (see WakeGate).
    std::lock_guard lock(loops_->gate->mutex);
    loops_->gate->open = false;
  }
  // No thread serves the loop or the pool any more, so the count is final. A task still held there (a save
  // suspended on its disk work or a timer while it holds a lock, say) would be unwound by their destruction:
  // its guards released, its locks handed to waiters whose owners may be gone.
  if (loops_->gate->held.load() != 0) detail::keep_forever(std::shared_ptr<Loops>(std::move(loops_)));
}

Runtime* Runtime::current() { return current_runtime; }

boost::asio::any_io_executor Runtime::executor() { return loops_->io.get_executor(); }

bool Runtime::stopped() const { return loops_->io.stopped(); }

void Runtime::spawn(std::function<void()> task) {
  boost::asio::post(loops_->io, [task = std::move(task)] {
    try {
      task();
    } catch (...) {
      detail::log_task_exception("task", std::current_exception());
    }
  });
}

void Runtime::spawn_task(std::move_only_function<Task<void>()> make) {
  loops_->gate->held.fetch_add(1);
  boost::asio::co_spawn(
      executor(), [make = std::move(make)]() mutable -> Task<void> { co_await make(); },
      [gate = loops_->gate](std::exception_ptr error) {
        gate->held.fetch_sub(1);
        if (error) detail::log_task_exception("task", error);
      });
}

Task<void> Runtime::run_blocking(std::function<void()>& body) {
  auto resume_on = co_await boost::asio::this_coro::executor;
  std::exception_ptr error;  // set on the blocking thread before the task resumes
  auto initiation = [this, resume_on, &body, &error](auto handler) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    // `shared` keeps the suspended task (and so `body` and `error`) alive until the task resumes.
    auto gate = loops_->gate;
    gate->held.fetch_add(1);
    boost::asio::post(loops_->blocking, [resume_on, shared, gate, &body, &error]() {
      try {
        body();
      } catch (...) {
        error = std::current_exception();
      }
      boost::asio::post(resume_on, [shared, gate]() mutable {
        gate->held.fetch_sub(1);
        (*shared)();
      });
    });
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(std::move(initiation),
                                                                                     boost::asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

void Runtime::spawn_blocking_detached(std::function<void()> work) {
  boost::asio::post(loops_->blocking, [work = std::move(work)] {
    try {
      work();
    } catch (...) {
      detail::log_task_exception("blocking task", std::current_exception());
    }
  });
}

void Runtime::shutdown() {
  std::call_once(shutdown_once_, [this] {
    loops_->guard.reset();
    loops_->io.stop();
    for (auto& t : threads_) {
      if (t.joinable()) {
        if (t.get_id() == std::this_thread::get_id()) {
          t.detach();  // shut down from one of our own tasks: that thread ends when it returns
        } else {
          t.join();
        }
      }
    }
    loops_->blocking.stop();
    loops_->blocking.join();
  });
}

Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// ---- AsyncMutex ----------------------------------------------------------------------------------------------

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  std::function<void(std::function<void()>)> wait = [this](std::function<void()> resume) {
    std::unique_lock lock(mutex_);
    if (!locked_) {
      locked_ = true;
      lock.unlock();
      resume();
      return;
    }
    waiters_.push_back(std::move(resume));
  };
  co_await detail::park(wait);
  co_return Guard(this);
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
  waiters_.push_back([state, granted] {
    std::lock_guard l(state->first);
    *granted = true;
    state->second.notify_one();
  });
  lock.unlock();
  std::unique_lock wait(state->first);
  state->second.wait(wait, [&] { return *granted; });
  return Guard(this);
}

void AsyncMutex::lock_then(std::function<void(Guard)> granted) {
  {
    std::lock_guard lock(mutex_);
    if (locked_) {
      waiters_.push_back([this, granted = std::move(granted)] { granted(Guard(this)); });
      return;
    }
    locked_ = true;
  }
  granted(Guard(this));
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the next waiter; the lock stays taken.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

// ---- AsyncRwLock ---------------------------------------------------------------------------------------------

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  std::function<void(std::function<void()>)> wait = [this](std::function<void()> resume) {
    std::unique_lock lock(mutex_);
    if (!writer_ && waiters_.empty()) {
      ++readers_;
      lock.unlock();
      resume();
      return;
    }
    waiters_.push_back({false, std::move(resume)});
  };
  co_await detail::park(wait);
  co_return ReadGuard(this);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  std::function<void(std::function<void()>)> wait = [this](std::function<void()> resume) {
    std::unique_lock lock(mutex_);
    if (!writer_ && readers_ == 0 && waiters_.empty()) {
      writer_ = true;
      lock.unlock();
      resume();
      return;
    }
    waiters_.push_back({true, std::move(resume)});
  };
  co_await detail::park(wait);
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

AsyncRwLock::ReadGuard AsyncRwLock::blocking_read() {
  std::unique_lock lock(mutex_);
  if (!writer_ && waiters_.empty()) {
    ++readers_;
    return ReadGuard(this);
  }
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto granted = std::make_shared<bool>(false);
  waiters_.push_back({false, [state, granted] {
                        std::lock_guard l(state->first);
                        *granted = true;
                        state->second.notify_one();
                      }});
  lock.unlock();
  std::unique_lock wait(state->first);
  state->second.wait(wait, [&] { return *granted; });
  return ReadGuard(this);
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
