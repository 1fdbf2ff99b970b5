// The live transcription task as the stop sequence sees it: a handle that tells when the task has ended (and
// whether it ended with an error) and that can abort it. The live worker creates one per recording and installs
// it in the session owner's transcription-task slot (`SessionOwner::install_transcription_task`); the stop takes
// it out and waits on it for the drain.
//
// Thread-safe: `finish` is called once by the worker (a second call is ignored), `on_end` and `abort` from any
// thread. `on_end` callbacks run once, on the finishing thread, or at once when the task has already ended.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "util/result.h"

namespace corvane::audio::session {

class TranscriptionTask {
 public:
  // `abort` stops the worker (it should then call `finish`); unset: aborting only marks the handle.
  explicit TranscriptionTask(std::function<void()> abort = {}) : abort_(std::move(abort)) {}

  // The worker's end: ok, or the error it ended with ("cancelled" after an abort).
  void finish(util::Status result);
  void on_end(std::function<void(const util::Status&)> callback);
  void abort();
  bool ended() const;
  bool aborted() const;

 private:
  mutable std::mutex mutex_;
  std::function<void()> abort_;
  std::optional<util::Status> result_;
  std::vector<std::function<void(const util::Status&)>> callbacks_;
  bool aborted_ = false;
};

}  // namespace corvane::audio::session
