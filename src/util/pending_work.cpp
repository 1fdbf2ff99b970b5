#include "util/pending_work.h"

namespace corvane::util {

PendingWork::Token PendingWork::enter() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  // The token holds no object of its own: its deleter is what marks the piece done.
  return Token(static_cast<void*>(this), [](void* self) { static_cast<PendingWork*>(self)->leave(); });
}

void PendingWork::leave() {
  std::lock_guard lock(mutex_);
  if (count_ > 0 && --count_ == 0) idle_.notify_all();
}

bool PendingWork::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return count_ == 0; });
}

std::size_t PendingWork::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace corvane::util
