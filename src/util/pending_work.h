// A count of work handed to other threads, so that whoever depends on its results can wait until it is all done
// (the stop of a recording waits for the transcript writes still queued on the blocking pool before it reads the
// transcript file).
//
// `enter` counts one piece of work and answers its token; the piece is done when the last copy of the token is
// dropped, wherever that happens. `wait_idle` blocks until nothing is counted or the limit has passed and answers
// whether everything was done. Thread-safe; the object must outlive every token.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace corvane::util {

class PendingWork {
 public:
  using Token = std::shared_ptr<void>;

  Token enter();
  bool wait_idle(std::chrono::milliseconds limit);
  std::size_t count() const;

 private:
  void leave();

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
};

}  // namespace corvane::util
