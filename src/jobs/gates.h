// The two gates that hold background jobs back, read without locks: the recording gate (a recording is starting,
// capturing or stopping, by the session owner's phase word as the batch-audio slot's environment reports it;
// Settling does not count) and the summary gate (a built-in summary is generating).
#pragma once

#include <atomic>

#include "config/batch_audio_slot.h"
#include "jobs/job_manager_base.h"

namespace corvane::jobs {

inline bool recording_gate_closed() {
  auto env = config::batch_audio_slot().environment();
  const std::uint32_t word = env ? env->phase_word() : 0;
  return (word & config::CAPTURE_LIVE_FLAG) != 0 || (word & config::START_CLAIM_FLAG) != 0 ||
         (word & config::PHASE_CODE_MASK) == config::PHASE_STOPPING;
}

inline bool summary_gate_closed() { return BUILTIN_SUMMARY_GENERATING.load(std::memory_order_acquire); }

}  // namespace corvane::jobs
