// The scoped worker threads of one batch run. Each worker runs on a named thread (util::spawn_named_thread)
// and ends with a DiarizeResult; an exception leaving it becomes the error "diarization worker failed: {what}".
// The group joins every thread it started before it goes, so no worker outlives the run, also on early returns.
//
// Errors: a thread that cannot be started comes back from start() with the system's text. One owner thread
// starts and joins; the workers share nothing through the group.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "diarize_core/error.h"

namespace corvane::diarize_core {

class WorkerGroup {
 public:
  using Body = std::function<DiarizeResult<void>()>;

  WorkerGroup() = default;
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup() { join(); }

  // Starts `body`; what it captured is released on its thread as soon as it returns.
  DiarizeResult<void> start(const std::string& name, Body body);

  // Waits for every started worker; their results in start order (each at most once: later calls answer only
  // the workers started since).
  std::vector<DiarizeResult<void>> join();

 private:
  std::vector<std::thread> threads_;
  std::deque<DiarizeResult<void>> results_;  // a deque keeps each worker's slot in place as others are added
  std::size_t joined_ = 0;
};

}  // namespace corvane::diarize_core
