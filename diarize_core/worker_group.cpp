/*
 * Runs each body on its own thread and stores its outcome in a slot reserved before the thread
 * starts. The worker writes through a reference to that slot, and join reads it only after joining
 * the thread, so no lock is needed.
 */
#include "diarize_core/worker_group.h"

#include <exception>
#include <utility>

#include "util/thread_name.h"

namespace corvane::diarize_core {

DiarizeResult<void> WorkerGroup::start(const std::string& name, Body body) {
  DiarizeResult<void>& slot = results_.emplace_back();
  auto thread = util::spawn_named_thread(name, [&slot, body = std::move(body)]() mutable {
    Body run = std::move(body);
    try {
      slot = run();
    } catch (const std::exception& e) {
      slot = diarize_fail(std::string("diarization worker failed: ") + e.what());
    } catch (...) {
      slot = diarize_fail("diarization worker failed: unknown exception");
    }
  });
  if (!thread) {
    // Removes the unused slot, because join pairs threads_ and results_ by index.
    results_.pop_back();
    return diarize_fail("diarization worker could not be started: " + thread.error());
  }
  threads_.push_back(std::move(*thread));
  return {};
}

std::vector<DiarizeResult<void>> WorkerGroup::join() {
  std::vector<DiarizeResult<void>> out;
  for (; joined_ < threads_.size(); ++joined_) {
    if (threads_[joined_].joinable()) threads_[joined_].join();
    out.push_back(std::move(results_[joined_]));
  }
  return out;
}

}  // namespace corvane::diarize_core
