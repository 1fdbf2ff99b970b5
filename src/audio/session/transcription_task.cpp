/*
 * Stores a task's one result and passes it to its waiters, with callbacks and the abort hook run
 * after the mutex is let go, so they may call the handle again.
 */
#include "audio/session/transcription_task.h"

namespace corvane::audio::session {

void TranscriptionTask::finish(util::Status result) {
  std::vector<std::function<void(const util::Status&)>> callbacks;
  {
    std::lock_guard lock(mutex_);
    if (result_) return;
    result_ = std::move(result);
    callbacks.swap(callbacks_);
  }
  // Read without the lock: once set, `result_` is not written again.
  for (auto& callback : callbacks) callback(*result_);
}

void TranscriptionTask::on_end(std::function<void(const util::Status&)> callback) {
  std::unique_lock lock(mutex_);
  if (!result_) {
    callbacks_.push_back(std::move(callback));
    return;
  }
  auto result = *result_;
  lock.unlock();
  callback(result);
}

void TranscriptionTask::abort() {
  std::function<void()> abort;
  {
    std::lock_guard lock(mutex_);
    // An abort after the end still marks the handle, but skips the hook.
    if (aborted_ || result_) {
      aborted_ = true;
      return;
    }
    aborted_ = true;
    abort = abort_;
  }
  if (abort) abort();
}

bool TranscriptionTask::ended() const {
  std::lock_guard lock(mutex_);
  return result_.has_value();
}

bool TranscriptionTask::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

}  // namespace corvane::audio::session
