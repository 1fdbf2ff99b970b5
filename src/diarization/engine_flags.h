// The process-wide flags around a diarization engine run, and the cancel flag a run is handed.
//
//   CancelFlag               one run's stop request: shared by its starter, the run and the engine's keep-going
//                            check; set with a plain store, read without waiting, never cleared.
//   DIARIZATION_PAUSED       set by the diarization job while it is paused, cleared on resume; a pausable engine
//                            run parks at its next chunk boundary while it is set.
//   DIARIZATION_PARKED       set by the parked engine run for as long as it waits, cleared when it goes on; the job
//                            watches it to know the engine has stopped.
//   DIARIZATION_JOB_RUNNING  set by the diarization job while its engine run is active; the job's wait for parking
//                            gives up when it is clear.
// The job clears all three when its run ends. Written with release, read with acquire ordering; any thread.
#pragma once

#include <atomic>
#include <memory>

namespace corvane::diarization {

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }
// A null flag is never set.
inline bool cancel_requested(const CancelFlag& cancel) { return cancel && cancel->load(); }

inline std::atomic<bool> DIARIZATION_PAUSED{false};
inline std::atomic<bool> DIARIZATION_PARKED{false};
inline std::atomic<bool> DIARIZATION_JOB_RUNNING{false};

}  // namespace corvane::diarization
