// A condition-variable wait that a caller's stop check can end: a run waiting for the precompute worker's end or
// for the finalisation permit. Nobody signals the check (it reads a cancel flag), so the wait looks at it every
// 20 ms between wake-ups.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace corvane::diarization::live_precompute {

inline constexpr std::chrono::milliseconds STOP_CHECK_STEP{20};

// Waits on `cv` (with `lock` held) until `ready()` holds; false when `stop` (may be empty) answered true first.
// `ready` is checked before `stop`, so a wait whose condition already holds succeeds even once stopped.
template <class Ready>
bool wait_unless_stopped(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Ready&& ready,
                         const std::function<bool()>& stop) {
  while (!ready()) {
    if (stop && stop()) return false;
    cv.wait_for(lock, STOP_CHECK_STEP);
  }
  return true;
}

}  // namespace corvane::diarization::live_precompute
