// The two process-wide webhook counters that GET /health reports: events the webhook fan-out dropped and
// deliveries that failed. Both start at 0 with the process and only grow; the webhook delivery counts them.
// Read and increment with single atomic operations; the two need not agree with each other.
#pragma once

#include <atomic>
#include <cstdint>

namespace corvane::gateway {

inline std::atomic<std::uint64_t> DROPPED_WEBHOOK_EVENTS{0};
inline std::atomic<std::uint64_t> DELIVERIES_FAILED{0};

}  // namespace corvane::gateway
