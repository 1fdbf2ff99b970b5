/*
 * Runs work on a named thread and lets a caller wait for it up to a deadline, after which the
 * thread is detached. The thread is paired with a shared future that becomes ready when the work
 * ends; waits go to that future, because std::thread has no timed join. The other entry points are
 * a start followed by a bounded wait or by dropping the handle.
 */
#include "util/let_go.h"

#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "util/log.h"
#include "util/thread_name.h"

namespace corvane::util {
namespace {
constexpr std::string_view kLogTarget = "corvane::util::let_go";
}

// Kept behind a pointer so that BoundedThread can move although a mutex cannot. An empty `thread`
// means a join has taken it.
struct BoundedThread::Held {
  mutable std::mutex mutex;
  std::optional<std::thread> thread;
  std::shared_future<void> done;

  ~Held() {
    // Destroying a joinable std::thread would end the process through std::terminate.
    if (thread && thread->joinable()) thread->detach();
  }
};

Result<BoundedThread> BoundedThread::start(std::string_view name, std::function<void()> work) {
  // The promise is the thread's own (the rule in the header): it outlives whoever waits on its future.
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> ended = done->get_future().share();
  auto started = spawn_named_thread(name, [done, work = std::move(work)] {
    try {
      work();
    } catch (const std::exception& e) {
      CZ_ERROR("thread {} ended by an exception: {}", current_thread_name(), e.what());
    } catch (...) {
      CZ_ERROR("thread {} ended by an unknown exception", current_thread_name());
    }
    // Reached after a caught exception too, so a join answering true means the work ended, not
    // that it succeeded.
    done->set_value();
  });
  if (!started) return fail(started.error());
  BoundedThread bounded;
  bounded.held_ = std::make_unique<Held>();
  bounded.held_->thread.emplace(std::move(*started));
  bounded.held_->done = std::move(ended);
  return bounded;
}

BoundedThread::BoundedThread() = default;
BoundedThread::BoundedThread(BoundedThread&&) noexcept = default;
BoundedThread& BoundedThread::operator=(BoundedThread&&) noexcept = default;
BoundedThread::~BoundedThread() = default;

bool BoundedThread::running() const {
  if (!held_) return false;
  std::lock_guard lock(held_->mutex);
  return held_->thread.has_value();
}

bool BoundedThread::finished() const {
  if (!held_) return true;
  std::lock_guard lock(held_->mutex);
  return !held_->thread || held_->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

bool BoundedThread::join_within(std::chrono::milliseconds limit) {
  return join_until(std::chrono::steady_clock::now() + limit);
}

bool BoundedThread::join_until(std::chrono::steady_clock::time_point deadline) {
  if (!held_) return true;
  std::optional<std::thread> taken;
  std::shared_future<void> done;
  {
    std::lock_guard lock(held_->mutex);
    // The swap under the lock gives the thread to one caller; the wait runs unlocked, so running()
    // and finished() do not block meanwhile. A second joiner gets true at once, even while the
    // first still waits.
    taken.swap(held_->thread);
    done = held_->done;
  }
  if (!taken) return true;
  if (done.wait_until(deadline) == std::future_status::ready) {
    taken->join();
    return true;
  }
  taken->detach();
  return false;
}

bool run_bounded(std::string_view name, std::function<void()> work, std::chrono::milliseconds limit) {
  auto thread = BoundedThread::start(name, std::move(work));
  if (!thread) {
    CZ_ERROR("thread {} could not start: {}", name, thread.error());
    return false;
  }
  return thread->join_within(limit);
}

Status let_go(std::string_view name, std::function<void()> work) {
  auto thread = BoundedThread::start(name, std::move(work));
  if (!thread) return fail(thread.error());
  return ok();  // the handle goes here, letting the thread go
}

}  // namespace corvane::util
