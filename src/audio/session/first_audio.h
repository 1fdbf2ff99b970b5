// A one-shot hook for the first system audio of a recording. The system track's capture thread calls `arrive()`
// when its first audio comes; `on_first_system_audio` stores a callback to run then (or runs it at once when
// audio already came). `reset()` (at the start and the stop of a recording) forgets the arrival and drops a
// pending callback without running it. The callback runs on the thread that calls `arrive()` (or
// `on_first_system_audio`), outside the lock.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

namespace corvane::audio::session {

class FirstAudio {
 public:
  void on_first_system_audio(std::function<void()> callback);
  // Marks the arrival and runs a pending callback (once).
  void arrive();
  bool arrived() const { return arrived_.load(); }
  void reset();

 private:
  std::atomic<bool> arrived_{false};
  std::mutex mutex_;
  std::optional<std::function<void()>> callback_;
};

}  // namespace corvane::audio::session
