// Which summary run is the live one for each meeting, and how to stop it. A run registers when it starts and
// gets a registration id and a cancellation token; a second registration for the same meeting fires the first
// run's token and takes its place. The registry is how a run is cancelled from outside, how readers learn that a
// run is in flight, and the fence a run passes before a terminal write: only the run whose id is registered (or
// any run once nothing is registered) may write.
//
// Ids come from a lock-free counter that starts at 1 and is never reused; meeting ids are compared exactly.
// No operation fails or touches the database. Concurrency: one mutex held only for the map operation, its log
// line and (register, cancel) the token's cancellation, which only wakes waiters; safe from any thread or task.
// When a holder failed abnormally the mutex stays poisoned: register then hands out id and token without storing
// them, cancel and is-generating answer false, cleanup does nothing and the fence answers false, so fenced writes
// are skipped rather than trusting a half-changed map.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shell/task_handle.h"
#include "util/poisonable_mutex.h"

namespace corvane::summary {

struct RunRegistration {
  std::uint64_t id = 0;
  shell::CancelToken token;
};

class RunRegistry {
 public:
  RunRegistration register_run(std::string_view meeting_id);
  // Removes the meeting's entry only when it still carries `registration_id`.
  void cleanup(std::string_view meeting_id, std::uint64_t registration_id);
  // Fires the entry's token and keeps the entry (the run cleans up); false when none is registered.
  bool cancel(std::string_view meeting_id);
  bool is_generating(std::string_view meeting_id);
  // True when the entry carries `registration_id` or there is no entry.
  bool is_still_active(std::string_view meeting_id, std::uint64_t registration_id);

  // Leaves the mutex poisoned, as a holder that failed would.
  void poison_for_testing();

 private:
  struct Entry {
    std::uint64_t id = 0;
    shell::CancelToken token;
  };
  using Map = std::unordered_map<std::string, Entry>;
  std::atomic<std::uint64_t> next_id_{1};
  util::PoisonableMutex<Map> entries_;
};

// The process-wide registry (`CANCELLATION_REGISTRY`), created on first use.
RunRegistry& cancellation_registry();

}  // namespace corvane::summary
