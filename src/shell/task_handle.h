// A task on the runtime that can be awaited and cancelled: the handle of a long-lived task whose owner must know
// when it ended and how (the live transcription task and its worker, background workers of jobs).
//
//   auto handle = spawn_joinable(runtime, [state](CancelToken token) -> Task<void> {
//     while (auto value = co_await receive(channel, token)) co_await work(*value);
//   });
//   handle.cancel();                                               // any thread; returns at once
//   JoinOutcome end = co_await handle.join();                      // from another task
//   auto end = co_await handle.join_for(std::chrono::seconds(5));  // none when the limit passed first
//
// Cancellation is cooperative: the task receives its token and stops at its next await that goes through the
// token (sleep_for, receive and join below, which wake at once when cancelled) or at a throw_if_cancelled(). It
// stops by throwing `TaskCancelled`, which unwinds its frame, so its locals' destructors run. An await that does
// not take the token (an engine call) runs to its end first. Cancelling a finished task does nothing.
//
// Join tells the three ends apart: a normal end; a cancelled end (TaskCancelled escaped); any other escaped
// exception, with its text in debug form. No exception leaves the task. Joining works any number of times, also
// after the end; copies of a handle share the task. Every method is safe from any thread and any task.
#pragma once

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

#include <boost/asio/co_spawn.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/channel_ends.h"
#include "shell/runtime.h"

namespace corvane::shell {

// Thrown inside a task at an await after its cancellation.
struct TaskCancelled : std::exception {
  const char* what() const noexcept override { return "task cancelled"; }
};

// A shared cancellation flag; copies share it. Callbacks registered with on_cancel run once, on the cancelling
// thread, under the token's lock (so a registration's end never races its callback): they must only wake.
// A child token is cancelled with its parent (and so with every ancestor); cancelling a child leaves the parent
// alone. A child made from a cancelled token starts cancelled; a dropped child leaves nothing behind in its parent.
class CancelToken {
 public:
  CancelToken();
  CancelToken child() const;
  void cancel() const;
  bool cancelled() const { return shared_->cancelled.load(); }
  void throw_if_cancelled() const {
    if (cancelled()) throw TaskCancelled{};
  }
  // The flag itself, for Channel::receive_unless.
  const std::atomic<bool>* flag() const { return &shared_->cancelled; }

  // Removes its callback when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&&) = delete;
    ~Registration();

   private:
    friend class CancelToken;
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::uint64_t id_ = 0;
  };
  // Runs `callback` at once when already cancelled (and registers nothing).
  Registration on_cancel(std::function<void()> callback) const;

 private:
  struct Shared {
    Shared() = default;
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared();
    std::atomic<bool> cancelled = false;
    std::mutex mutex;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // A child's link to its parent's callback.
    std::weak_ptr<Shared> parent;
    std::uint64_t parent_id = 0;
  };
  explicit CancelToken(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

struct JoinOutcome {
  enum class End { Completed, Cancelled, Panicked };
  End end = End::Completed;
  std::string failure;  // Panicked: the escaped exception's text in debug form ("\"boom\"")

  bool completed() const { return end == End::Completed; }
  bool cancelled() const { return end == End::Cancelled; }
  bool panicked() const { return end == End::Panicked; }
};

namespace detail {
struct TaskState {
  using Joiner = std::function<void(std::optional<JoinOutcome>)>;
  CancelToken token;
  std::mutex mutex;
  std::optional<JoinOutcome> outcome;
  std::vector<Joiner> joiners;

  // Records the end and wakes every joiner.
  void finish(std::exception_ptr error);
  // Adds a joiner; false (and the joiner not kept) once the task has ended.
  bool add_joiner(Joiner joiner);
};
// The debug form of an escaped exception: its message in double quotes, or "unknown exception".
std::string describe_exception(std::exception_ptr error);
}  // namespace detail

class TaskHandle {
 public:
  TaskHandle() = default;  // no task: finished() is true, join answers Completed at once

  bool valid() const { return state_ != nullptr; }
  bool finished() const;
  // Cancels the task's token.
  void cancel() const;
  Task<JoinOutcome> join() const;
  // None when the limit passed first.
  Task<std::optional<JoinOutcome>> join_for(std::chrono::steady_clock::duration limit) const;
  // None when `token` (the awaiting task's own) was cancelled first.
  Task<std::optional<JoinOutcome>> join_unless(const CancelToken& token) const;
  // For threads outside the runtime (never a runtime thread): waits on a condition.
  JoinOutcome blocking_join() const;

 private:
  template <class F>
  friend TaskHandle spawn_joinable(Runtime& runtime, F make);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  Task<std::optional<JoinOutcome>> wait(std::optional<std::chrono::steady_clock::duration> limit,
                                        const CancelToken* token) const;

  std::shared_ptr<detail::TaskState> state_;
};

// Starts the coroutine `make(token)` as a joinable task. `make` is called on a runtime thread. The token
// arguments of the helpers below are taken by reference: they must outlive the await (a task's own token does).
template <class F>
TaskHandle spawn_joinable(Runtime& runtime, F make) {
  static_assert(std::is_invocable_r_v<Task<void>, F, CancelToken>);
  auto state = std::make_shared<detail::TaskState>();
  boost::asio::co_spawn(
      runtime.executor(),
      [make = std::move(make), token = state->token]() mutable -> Task<void> { co_await make(token); },
      [state](std::exception_ptr error) { state->finish(error); });
  return TaskHandle(state);
}

// Waits `duration` on a timer; throws TaskCancelled when the token is (or becomes) cancelled.
Task<void> sleep_for(const CancelToken& token, std::chrono::steady_clock::duration duration);

// The lock, or none when the token is (or becomes) cancelled first; a cancelled waiter keeps its place in the
// arrival order only until then (a grant that arrives after the cancellation is passed on at once).
Task<std::optional<AsyncMutex::Guard>> lock_unless(AsyncMutex& mutex, const CancelToken& token);

// The next value of a channel (or receiving end); none once it is closed and drained; throws TaskCancelled when
// the token is (or becomes) cancelled, leaving queued values in place.
template <class Source>
auto receive(Source& source, const CancelToken& token) -> decltype(source.receive()) {
  token.throw_if_cancelled();
  auto wake = [&source] { source.interrupt_receivers(); };
  auto registration = token.on_cancel(wake);
  auto value = co_await source.receive_unless(token.flag());
  token.throw_if_cancelled();
  co_return value;
}

}  // namespace corvane::shell
