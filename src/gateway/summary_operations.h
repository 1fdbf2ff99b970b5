// What the gateway last knew of each summary operation (a regeneration followed by its operation id): the
// process-wide, in-memory map of `OperationReceipt`s keyed by operation id. Nothing is written to disk; the map
// is rebuilt on demand by the summary wait routes (routes/summary_wait.h) after a restart.
//
// Bounds, applied under the lock after every record: a terminal receipt whose `updated_at` is more than 24 hours
// old goes; a meeting holding more than 256 receipts loses its oldest terminal ones; more than 4,096 in all lose
// the oldest terminal ones of any meeting. "Oldest" orders by the `updated_at` text, ties by operation id. Active
// receipts ("preparing", "running") are never removed, so the counts may exceed the bounds while they run.
//
// Errors: none reach the caller. The map is a `util::PoisonableMutex`: after a holder failed while holding it,
// `record` and `mark_superseded` change nothing and `get` finds nothing. Concurrency: every operation holds the
// one mutex for its whole (short) run; no database work or waiting happens under it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/time_format.h"

namespace corvane::gateway::summary_operations {

enum class OperationState { Preparing, Running, Completed, Failed, Cancelled, Superseded, Interrupted };
std::string_view state_name(OperationState state);
bool is_terminal(OperationState state);

struct OperationReceipt {
  std::string operation_id;
  std::string meeting_id;
  std::string created_at;
  std::string updated_at;  // RFC 3339; compared as text by the size bounds
  std::optional<std::string> run_id;
  std::optional<std::string> error;
  bool content_available = false;
  OperationState state = OperationState::Running;
  bool operator==(const OperationReceipt&) const = default;
};

inline constexpr std::size_t MAX_PER_MEETING = 256;
inline constexpr std::size_t MAX_TOTAL = 4096;
inline constexpr auto TERMINAL_MAX_AGE = std::chrono::hours(24);

using ReceiptMap = std::map<std::string, OperationReceipt, std::less<>>;

// Inserts or replaces the receipt under its id, then applies the bounds with `now` as the current UTC time.
void record(OperationReceipt receipt, util::TimePoint now = util::now_utc());
// A copy of the receipt held for the id.
std::optional<OperationReceipt> get(std::string_view operation_id);
// The held receipt recorded again as "superseded", `updated_at` now (milliseconds, "Z"); nothing without one.
void mark_superseded(std::string_view operation_id, util::TimePoint now = util::now_utc());

// Removes up to `count` terminal receipts (of `meeting_id` when given), oldest first.
void drop_oldest_terminal(ReceiptMap& map, std::size_t count, const std::optional<std::string>& meeting_id);

// Tests: empties the map and clears a poisoned mark; poisons the map as a failing holder would, or clears the
// mark and keeps the map.
void reset_for_tests();
void set_poisoned_for_tests(bool poisoned);

}  // namespace corvane::gateway::summary_operations
