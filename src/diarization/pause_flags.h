// The process-wide pause flags of the batch diarization engine run. The diarization job raises DIARIZATION_PAUSED
// on a pause and clears it on resume; while it is set the engine's keep-going check parks the engine at a chunk
// boundary and sets DIARIZATION_PARKED until it goes on. The job manager's park watcher reads the parked flag.
//
// Concurrency: lock-free atomics; writers use release stores, readers acquire loads.
#pragma once

#include <atomic>

namespace corvane::diarization {

inline std::atomic<bool> DIARIZATION_PAUSED{false};
inline std::atomic<bool> DIARIZATION_PARKED{false};

}  // namespace corvane::diarization
