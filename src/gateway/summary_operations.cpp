/*
 * Holds the latest receipt of each summary operation in one function-local map behind a poisonable
 * mutex. A write goes through `record`, which stores the receipt and trims the map under the same
 * lock; `get` hands out a copy, so callers keep no reference into the map. `mark_superseded` is
 * built from these two.
 */
#include "gateway/summary_operations.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "util/poisonable_mutex.h"

namespace corvane::gateway::summary_operations {
namespace {

util::PoisonableMutex<ReceiptMap>& operations() {
  static util::PoisonableMutex<ReceiptMap> map;
  return map;
}

// The caller holds the lock. Age goes first, so the counts below see only what is left of it.
void evict(ReceiptMap& map, util::TimePoint now) {
  const util::TimePoint cutoff = now - TERMINAL_MAX_AGE;
  std::erase_if(map, [cutoff](const auto& entry) {
    const OperationReceipt& receipt = entry.second;
    if (!is_terminal(receipt.state)) return false;
    auto updated = util::parse_rfc3339(receipt.updated_at);
    // Strictly older: a receipt exactly 24 hours old stays. One whose time does not parse is not
    // removed for age and can go only by the size bounds.
    return updated && *updated < cutoff;
  });

  std::map<std::string, std::size_t> per_meeting;
  for (const auto& [id, receipt] : map) ++per_meeting[receipt.meeting_id];
  for (const auto& [meeting, count] : per_meeting) {
    // With 258 receipts in a meeting, up to 2 terminal ones go; fewer if the rest are active.
    if (count > MAX_PER_MEETING) drop_oldest_terminal(map, count - MAX_PER_MEETING, meeting);
  }
  if (map.size() > MAX_TOTAL) drop_oldest_terminal(map, map.size() - MAX_TOTAL, std::nullopt);
}

}  // namespace

std::string_view state_name(OperationState state) {
  switch (state) {
    case OperationState::Preparing: return "preparing";
    case OperationState::Running: return "running";
    case OperationState::Completed: return "completed";
    case OperationState::Failed: return "failed";
    case OperationState::Cancelled: return "cancelled";
    case OperationState::Superseded: return "superseded";
    case OperationState::Interrupted: return "interrupted";
  }
  // Reached only by a value outside the enum.
  return "running";
}

// Defined by exclusion: a state added to the enum counts as terminal, and so as removable, unless
// it is named here.
bool is_terminal(OperationState state) {
  return state != OperationState::Preparing && state != OperationState::Running;
}

// Takes no lock of its own. The candidates are copied out before erasing, so the loop over the map
// is finished when entries go.
void drop_oldest_terminal(ReceiptMap& map, std::size_t count, const std::optional<std::string>& meeting_id) {
  if (count == 0) return;
  std::vector<std::pair<std::string, std::string>> oldest;  // (updated_at, operation_id)
  for (const auto& [id, receipt] : map) {
    if (!is_terminal(receipt.state)) continue;
    if (meeting_id && receipt.meeting_id != *meeting_id) continue;
    oldest.emplace_back(receipt.updated_at, id);
  }
  std::sort(oldest.begin(), oldest.end());
  const std::size_t n = std::min(count, oldest.size());
  for (std::size_t i = 0; i < n; ++i) map.erase(oldest[i].second);
}

void record(OperationReceipt receipt, util::TimePoint now) {
  auto map = operations().lock();
  if (map.poisoned()) return;
  // Copied first, since the receipt that holds the id is moved into the map next.
  std::string key = receipt.operation_id;
  (*map)[std::move(key)] = std::move(receipt);
  evict(*map, now);
}

std::optional<OperationReceipt> get(std::string_view operation_id) {
  auto map = operations().lock();
  if (map.poisoned()) return std::nullopt;
  const auto found = map->find(operation_id);
  if (found == map->end()) return std::nullopt;
  return found->second;
}

void mark_superseded(std::string_view operation_id, util::TimePoint now) {
  auto held = get(operation_id);
  if (!held) return;
  held->state = OperationState::Superseded;
  held->updated_at = util::rfc3339(now, util::FractionDigits::Millis, true);
  record(std::move(*held), now);
}

void reset_for_tests() {
  operations().clear_poison();
  operations().lock()->clear();
}

void set_poisoned_for_tests(bool poisoned) {
  if (!poisoned) {
    operations().clear_poison();
    return;
  }
  try {
    // The exception destroys the guard while unwinding, which is what marks the mutex as poisoned.
    auto map = operations().lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace corvane::gateway::summary_operations
