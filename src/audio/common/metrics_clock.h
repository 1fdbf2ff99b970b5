// The clock of the reliability metrics: whole milliseconds since one process-wide monotonic origin, fixed on the
// first use of the clock. A stored time of 0 means "never", so every reading is at least 1. The stop-phase
// marks, the heartbeat, the gauges and the save ledger time their events on it, so their numbers compare.
//
// Thread-safe and lock-free after the first call.
#pragma once

#include <chrono>
#include <cstdint>

namespace corvane::audio::common {

// The origin instant (taken on the first call of either function).
std::chrono::steady_clock::time_point metrics_origin();

// Milliseconds since the origin, at least 1.
std::int64_t metrics_now_ms();

// The same for a given instant (instants before the origin read 1).
std::int64_t metrics_ms_at(std::chrono::steady_clock::time_point instant);

}  // namespace corvane::audio::common
