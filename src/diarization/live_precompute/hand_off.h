// The hand-off of a sealed recording's precompute to the meeting's diarization run, and FINALIZE_EXECUTOR, the
// one-at-a-time finalisation of staged sessions in the whole process.
//
// take_staged_diarization_result_cancellable (meeting folder, the run's cancel flag), blocking, on the run's
// blocking worker: removes the folder's sealed entry (none: nothing staged, answers none); waits for the worker to
// end and returns its error; refuses a degraded recording ("[diarization-staging] rejecting staged fast path for
// {} because {} queued chunk(s) were dropped", error "Staged diarization dropped {} chunk(s) under backlog
// pressure"); otherwise logs "[diarization-staging] drained sealed queue for {} with 0 dropped chunks;
// finalizing", joins the executor's waiting list (at 5 waiting the oldest is taken out of the list, with the
// warning "[diarization-staging] finalize queue at depth 5; evicting oldest pending meeting {} -> on-demand cold
// fallback on next open", and still finalises in its turn), waits for the permit in arrival order, finalises the
// session with the cancel flag as the engine's keep-going check and answers the engine's result or its error.
// A set cancel flag ends the wait for the worker (the worker is aborted) or for the permit with "Speaker
// diarization cancelled", and stops the finalisation at the engine's next check with the same text. Something
// thrown by the finalisation becomes "Staged diarization finalize task panicked: …". Folders are logged redacted.
//
// install_staged_take makes this the run's staged take (diarization/staged_take.h). Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "diarization/engine_flags.h"
#include "diarization/staged_take.h"
#include "shell/runtime.h"

namespace corvane::diarization::live_precompute {

class FinalizeQueueExecutor {
 public:
  static constexpr std::size_t PENDING_CAPACITY = 5;

  // Appends the folder to the waiting list; at capacity the oldest is taken out first and answered.
  std::optional<std::filesystem::path> submit(const std::filesystem::path& folder);
  // Removes the first entry equal to the folder, if any.
  void dequeue(const std::filesystem::path& folder);
  std::deque<std::filesystem::path> pending() const;

  // The single permit, in arrival order; none when `stop` (asked every 20 ms) said so first.
  std::optional<shell::AsyncMutex::Guard> acquire(const std::function<bool()>& stop);
  // Callers queued for the permit and not yet served.
  std::size_t waiting_for_permit() const { return waiting_.load(); }

 private:
  shell::AsyncMutex permit_;
  std::atomic<std::size_t> waiting_{0};
  mutable std::mutex mutex_;
  std::deque<std::filesystem::path> pending_;
};

FinalizeQueueExecutor& finalize_executor();

StagedTakeResult take_staged_diarization_result_cancellable(const std::filesystem::path& meeting_folder,
                                                            const CancelFlag& cancel);

void install_staged_take();

}  // namespace corvane::diarization::live_precompute
