#include "shell/task_handle.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

namespace corvane::shell {

// ---------------------------------------------------------------------------------------------------------------
// CancelToken

struct CancelToken::Registration::Shared {
  std::weak_ptr<CancelToken::Shared> token;
};

CancelToken::CancelToken() : shared_(std::make_shared<Shared>()) {}

CancelToken::Shared::~Shared() {
  auto owner = parent.lock();
  // A cancelled parent has already taken its callbacks out (and may be running them on this very thread, holding
  // its lock): there is nothing left to remove.
  if (!owner || owner->cancelled.load()) return;
  std::lock_guard lock(owner->mutex);
  owner->callbacks.erase(parent_id);
}

CancelToken CancelToken::child() const {
  CancelToken made;
  std::lock_guard lock(shared_->mutex);
  if (shared_->cancelled.load()) {
    made.shared_->cancelled.store(true);
    return made;
  }
  const std::uint64_t id = shared_->next_id++;
  std::weak_ptr<Shared> weak = made.shared_;
  shared_->callbacks.emplace(id, [weak] {
    if (auto alive = weak.lock()) CancelToken(std::move(alive)).cancel();
  });
  made.shared_->parent = shared_;
  made.shared_->parent_id = id;
  return made;
}

void CancelToken::cancel() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->cancelled.exchange(true)) return;
  auto callbacks = std::move(shared_->callbacks);
  shared_->callbacks.clear();
  for (auto& [id, callback] : callbacks) callback();
}

CancelToken::Registration CancelToken::on_cancel(std::function<void()> callback) const {
  Registration registration;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->cancelled.load()) {
      registration.id_ = shared_->next_id++;
      shared_->callbacks.emplace(registration.id_, std::move(callback));
      registration.shared_ = std::make_shared<Registration::Shared>();
      registration.shared_->token = shared_;
      return registration;
    }
  }
  callback();
  return registration;
}

CancelToken::Registration::Registration(Registration&& other) noexcept
    : shared_(std::move(other.shared_)), id_(std::exchange(other.id_, 0)) {}

CancelToken::Registration::~Registration() {
  if (!shared_) return;
  if (auto token = shared_->token.lock()) {
    std::lock_guard lock(token->mutex);
    token->callbacks.erase(id_);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Task state

namespace detail {

std::string describe_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return "\"" + std::string(e.what()) + "\"";
  } catch (...) {
    return "unknown exception";
  }
}

namespace {
bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const TaskCancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}
}  // namespace

void TaskState::finish(std::exception_ptr error) {
  std::vector<Joiner> wake;
  JoinOutcome result;
  if (error) {
    if (is_cancellation(error)) {
      result.end = JoinOutcome::End::Cancelled;
    } else {
      result.end = JoinOutcome::End::Panicked;
      result.failure = describe_exception(error);
    }
  }
  {
    std::lock_guard lock(mutex);
    outcome = result;
    wake.swap(joiners);
  }
  for (auto& joiner : wake) joiner(result);
}

bool TaskState::add_joiner(Joiner joiner) {
  std::lock_guard lock(mutex);
  if (outcome) return false;
  joiners.push_back(std::move(joiner));
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------------------
// TaskHandle

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->outcome.has_value();
}

void TaskHandle::cancel() const {
  if (state_) state_->token.cancel();
}

namespace {
// Resumes an awaiting task once, with the first answer given (the task's end, a time limit, a cancellation).
template <class Handler>
struct OnceResume {
  explicit OnceResume(Handler h) : handler(std::move(h)) {}
  std::mutex mutex;
  std::optional<Handler> handler;

  template <class... Args>
  void fire(Args... args) {
    std::shared_ptr<Handler> taken;
    {
      std::lock_guard lock(mutex);
      if (!handler) return;
      taken = std::make_shared<Handler>(std::move(*handler));
      handler.reset();
    }
    auto executor = boost::asio::get_associated_executor(*taken);
    boost::asio::post(executor, [taken, args...]() mutable { (*taken)(std::move(args)...); });
  }
};

// A token's wake-up for a waiting task. It must not own the task: the token may live in the task's own frame
// (or outlive the runtime), and a strong hold would make a cycle that keeps a frame whose wait the runtime
// dropped at its teardown, leaked or destroyed later against a runtime already gone. The wait's other wake-ups
// (its timer, the lock's queue) hold the task, and the runtime drops those with their waits.
template <class Once, class... Args>
std::function<void()> wake_weakly(const std::shared_ptr<Once>& once, Args... args) {
  return [weak = std::weak_ptr<Once>(once), args...] {
    if (auto alive = weak.lock()) alive->fire(args...);
  };
}

// The cancel registration of one wait. The awaiting task may resume on another thread before the initiation has
// returned (a token cancelled just now wakes it from inside `set`), and with it goes the frame that holds the
// initiation and its captures. So the registration lives here, not in the task's frame, and every initiation
// first copies what it needs (this, the token, its timer) onto its own stack; the resumed task empties it.
struct WaitRegistration {
  std::mutex mutex;
  bool cleared = false;
  std::optional<CancelToken::Registration> registration;

  void set(const CancelToken& token, std::function<void()> callback) {
    std::lock_guard lock(mutex);
    if (cleared) return;
    registration.emplace(token.on_cancel(std::move(callback)));
  }
  void clear() {
    std::optional<CancelToken::Registration> dropped;
    std::lock_guard lock(mutex);
    cleared = true;
    if (registration) dropped.emplace(std::move(*registration));
    registration.reset();
  }
};
}  // namespace

Task<std::optional<JoinOutcome>> TaskHandle::wait(std::optional<std::chrono::steady_clock::duration> limit,
                                                  const CancelToken* token) const {
  if (!state_) co_return JoinOutcome{};
  auto state = state_;
  auto executor = co_await boost::asio::this_coro::executor;
  std::shared_ptr<boost::asio::steady_timer> timer;
  if (limit) timer = std::make_shared<boost::asio::steady_timer>(executor, *limit);
  auto registration = std::make_shared<WaitRegistration>();
  auto initiation = [state_ = state, timer_ = timer, token_ = token, registration_ = registration](auto handler) {
    // Off the frame first (see `WaitRegistration`): the task may resume before this returns.
    auto state = state_;
    auto timer = timer_;
    auto registration = registration_;
    std::optional<CancelToken> token;
    if (token_) token = *token_;
    auto once = std::make_shared<OnceResume<decltype(handler)>>(std::move(handler));
    auto fire = [once](std::optional<JoinOutcome> outcome) { once->fire(std::move(outcome)); };
    if (token) registration->set(*token, wake_weakly(once, std::optional<JoinOutcome>()));
    if (!state->add_joiner(fire)) {
      std::optional<JoinOutcome> ended;
      {
        std::lock_guard lock(state->mutex);
        ended = state->outcome;
      }
      fire(ended);
      return;
    }
    if (timer) timer->async_wait([fire](const boost::system::error_code&) { fire(std::nullopt); });
  };
  auto outcome = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                      void(std::optional<JoinOutcome>)>(
      std::move(initiation), boost::asio::use_awaitable);
  registration->clear();
  if (timer) timer->cancel();
  co_return outcome;
}

Task<JoinOutcome> TaskHandle::join() const {
  auto outcome = co_await wait(std::nullopt, nullptr);
  co_return outcome.value_or(JoinOutcome{});
}

Task<std::optional<JoinOutcome>> TaskHandle::join_for(std::chrono::steady_clock::duration limit) const {
  return wait(limit, nullptr);
}

Task<std::optional<JoinOutcome>> TaskHandle::join_unless(const CancelToken& token) const {
  return wait(std::nullopt, &token);
}

JoinOutcome TaskHandle::blocking_join() const {
  if (!state_) return {};
  auto done = std::make_shared<std::promise<JoinOutcome>>();
  auto future = done->get_future();
  auto joiner = [done](std::optional<JoinOutcome> outcome) { done->set_value(outcome.value_or(JoinOutcome{})); };
  if (!state_->add_joiner(joiner)) {
    std::lock_guard lock(state_->mutex);
    return *state_->outcome;
  }
  return future.get();
}

// ---------------------------------------------------------------------------------------------------------------

Task<std::optional<AsyncMutex::Guard>> lock_unless(AsyncMutex& mutex, const CancelToken& token) {
  if (token.cancelled()) co_return std::nullopt;
  using Shared = std::shared_ptr<AsyncMutex::Guard>;
  auto registration = std::make_shared<WaitRegistration>();
  auto initiation = [&mutex_ = mutex, &token_ = token, registration_ = registration](auto handler) {
    // Off the frame first (see `WaitRegistration`): the task may resume before this returns.
    AsyncMutex& mutex = mutex_;
    const CancelToken token = token_;
    auto registration = registration_;
    auto once = std::make_shared<OnceResume<decltype(handler)>>(std::move(handler));
    registration->set(token, wake_weakly(once, Shared()));
    // A grant that finds the waiter already answered drops its guard here, which passes the lock on.
    mutex.lock_then(
        [once](AsyncMutex::Guard guard) { once->fire(std::make_shared<AsyncMutex::Guard>(std::move(guard))); });
  };
  Shared granted = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Shared)>(
      std::move(initiation), boost::asio::use_awaitable);
  registration->clear();
  if (!granted) co_return std::nullopt;
  co_return std::move(*granted);
}

Task<void> sleep_for(const CancelToken& token, std::chrono::steady_clock::duration duration) {
  token.throw_if_cancelled();
  auto executor = co_await boost::asio::this_coro::executor;
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, duration);
  auto registration = std::make_shared<WaitRegistration>();
  auto initiation = [timer_ = timer, &token_ = token, registration_ = registration](auto handler) {
    // Off the frame first (see `WaitRegistration`): the task may resume before this returns.
    auto timer = timer_;
    const CancelToken token = token_;
    auto registration = registration_;
    auto once = std::make_shared<OnceResume<decltype(handler)>>(std::move(handler));
    timer->async_wait([once](const boost::system::error_code&) { once->fire(); });
    registration->set(token, wake_weakly(once));  // last: a cancelled token resumes the task in here
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(std::move(initiation),
                                                                                    boost::asio::use_awaitable);
  registration->clear();
  timer->cancel();
  token.throw_if_cancelled();
}

}  // namespace corvane::shell
