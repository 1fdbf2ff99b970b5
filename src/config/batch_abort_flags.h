// The process-wide flags that let a running batch job (an import or a retranscription) stop the speech engine's
// inference it started.
//
// The import and retranscription jobs arm the abort (`arm_batch_abort`) with their kind before their
// transcription loop and disarm it after the loop and when their task is dropped (`BatchAbortArming` does both).
// Their pause and cancel requests set the kind's own flags. An engine call made for a batch job passes that job's
// kind to `batch_abort_requested`; a call without a kind (live transcription, commands, parallel workers) is
// never stopped, so a recording that borrows a paused job's engine keeps every live chunk.
//
// Concurrency: every flag is a lock-free atomic; writers use release stores, the engines' abort callbacks acquire
// loads, so they may poll from any inference thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "config/batch_audio_slot.h"

namespace corvane::config {

// Set (release) with `CURRENT_BATCH_KIND` while a batch job's transcription loop runs.
inline std::atomic<bool> BATCH_TRANSCRIBE_ABORT_ARMED{false};
// 0 none, 1 import, 2 retranscription.
inline std::atomic<std::uint8_t> CURRENT_BATCH_KIND{0};

// The running import's pause and cancel requests.
inline std::atomic<bool> IMPORT_PAUSED{false};
inline std::atomic<bool> IMPORT_CANCELLED{false};
// Set by the import worker while it runs and until it has finished, also after a cancel.
inline std::atomic<bool> IMPORT_IN_PROGRESS{false};
// Set by the import worker once it has stopped in its pause wait (slot freed, engines unloaded); cleared when it
// leaves that wait.
inline std::atomic<bool> IMPORT_PARKED{false};
// The running retranscription's pause and cancel requests.
inline std::atomic<bool> RETRANSCRIPTION_PAUSED{false};
inline std::atomic<bool> RETRANSCRIPTION_CANCELLED{false};
// Set by the retranscription worker while it runs and until it has finished, also after a cancel.
inline std::atomic<bool> RETRANSCRIPTION_IN_PROGRESS{false};
// Set by the retranscription worker once it has stopped in its pause wait; cleared when it leaves that wait.
inline std::atomic<bool> RETRANSCRIPTION_PARKED{false};

// A cancelled worker still winding down: its cancel request and its in-progress flag both set.
inline bool import_draining() {
  return IMPORT_CANCELLED.load(std::memory_order_acquire) && IMPORT_IN_PROGRESS.load(std::memory_order_acquire);
}
inline bool retranscription_draining() {
  return RETRANSCRIPTION_CANCELLED.load(std::memory_order_acquire) &&
         RETRANSCRIPTION_IN_PROGRESS.load(std::memory_order_acquire);
}

// The four flags of one kind, as the batch-audio slot's environment reports them.
inline BatchJobFlags import_job_flags() {
  return {IMPORT_IN_PROGRESS.load(std::memory_order_acquire), IMPORT_CANCELLED.load(std::memory_order_acquire),
          IMPORT_PAUSED.load(std::memory_order_acquire), IMPORT_PARKED.load(std::memory_order_acquire)};
}
inline BatchJobFlags retranscription_job_flags() {
  return {RETRANSCRIPTION_IN_PROGRESS.load(std::memory_order_acquire),
          RETRANSCRIPTION_CANCELLED.load(std::memory_order_acquire),
          RETRANSCRIPTION_PAUSED.load(std::memory_order_acquire),
          RETRANSCRIPTION_PARKED.load(std::memory_order_acquire)};
}

constexpr std::uint8_t batch_kind_code(BatchAudioJob job) { return job == BatchAudioJob::Import ? 1 : 2; }

inline void arm_batch_abort(BatchAudioJob job) {
  CURRENT_BATCH_KIND.store(batch_kind_code(job), std::memory_order_release);
  BATCH_TRANSCRIBE_ABORT_ARMED.store(true, std::memory_order_release);
}

inline void disarm_batch_abort() {
  BATCH_TRANSCRIBE_ABORT_ARMED.store(false, std::memory_order_release);
  CURRENT_BATCH_KIND.store(0, std::memory_order_release);
}

// Whether an inference made for `job` should stop now: the abort is armed for that kind and the kind's pause or
// cancel flag is set. Calls without a kind answer false.
inline bool batch_abort_requested(std::optional<BatchAudioJob> job) {
  if (!job) return false;
  if (!BATCH_TRANSCRIBE_ABORT_ARMED.load(std::memory_order_acquire)) return false;
  if (CURRENT_BATCH_KIND.load(std::memory_order_acquire) != batch_kind_code(*job)) return false;
  if (*job == BatchAudioJob::Import) {
    return IMPORT_PAUSED.load(std::memory_order_acquire) || IMPORT_CANCELLED.load(std::memory_order_acquire);
  }
  return RETRANSCRIPTION_PAUSED.load(std::memory_order_acquire) ||
         RETRANSCRIPTION_CANCELLED.load(std::memory_order_acquire);
}

// Arms the abort for one job's transcription loop and disarms it when dropped (also when the job's task is
// dropped mid-loop).
class BatchAbortArming {
 public:
  explicit BatchAbortArming(BatchAudioJob job) { arm_batch_abort(job); }
  ~BatchAbortArming() { disarm_batch_abort(); }
  BatchAbortArming(const BatchAbortArming&) = delete;
  BatchAbortArming& operator=(const BatchAbortArming&) = delete;
};

}  // namespace corvane::config
