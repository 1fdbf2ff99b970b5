/*
 * Runs a stored callback at most once, choosing it under the mutex and calling it after the
 * unlock.
 */
#include "audio/session/first_audio.h"

namespace corvane::audio::session {

void FirstAudio::on_first_system_audio(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!arrived_.load()) {
      callback_ = std::move(callback);
      return;
    }
  }
  callback();
}

void FirstAudio::arrive() {
  std::optional<std::function<void()>> run;
  {
    std::lock_guard lock(mutex_);
    if (arrived_.exchange(true)) return;
    run.swap(callback_);
  }
  if (run && *run) (*run)();
}

void FirstAudio::reset() {
  // Declared before the lock, so it is destroyed after the unlock and the callback's captures are
  // freed outside the mutex.
  std::optional<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  arrived_.store(false);
  dropped.swap(callback_);
}

}  // namespace corvane::audio::session
