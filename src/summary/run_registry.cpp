/*
 * Maps each meeting to its newest run under one lock. A run registers first, asks is_still_active
 * before it stores a result and calls cleanup at the end. Entries are matched by id, so a late
 * cleanup from a superseded run leaves its successor's entry alone.
 */
#include "summary/run_registry.h"

#include <stdexcept>

#include "util/log.h"

namespace corvane::summary {
namespace {

constexpr std::string_view kLogTarget = "corvane::summary::service";

}  // namespace

RunRegistration RunRegistry::register_run(std::string_view meeting_id) {
  // The id is taken before the lock, so a caller gets one even when the map is poisoned. Ids are
  // only compared for equality, as concurrent callers may store them out of order.
  RunRegistration registration{next_id_.fetch_add(1), shell::CancelToken{}};
  auto entries = entries_.lock();
  if (entries.poisoned()) return registration;
  auto [slot, inserted] = entries->try_emplace(std::string(meeting_id));
  if (!inserted) {
    CZ_WARN("Cancelling previous in-flight summary for meeting {} (duplicate api_process_transcript call)",
            meeting_id);
    // Fired before the assignment below overwrites the registry's handle on the older run. If run
    // 1 is stored and run 2 registers, token 1 is cancelled and the slot then holds 2.
    slot->second.token.cancel();
  }
  slot->second = Entry{registration.id, registration.token};
  CZ_DEBUG("Registered cancellation token #{} for meeting: {}", registration.id, meeting_id);
  return registration;
}

void RunRegistry::cleanup(std::string_view meeting_id, std::uint64_t registration_id) {
  auto entries = entries_.lock();
  if (entries.poisoned()) return;
  auto found = entries->find(std::string(meeting_id));
  if (found != entries->end() && found->second.id == registration_id) {
    entries->erase(found);
    CZ_INFO("Cleaned up cancellation token #{} for meeting: {}", registration_id, meeting_id);
    return;
  }
  CZ_DEBUG("Skipping cleanup of cancellation token #{} for meeting {} (superseded by a newer registration)",
           registration_id, meeting_id);
}

bool RunRegistry::cancel(std::string_view meeting_id) {
  auto entries = entries_.lock();
  if (entries.poisoned()) return false;
  auto found = entries->find(std::string(meeting_id));
  if (found == entries->end()) {
    CZ_DEBUG("No active summary to cancel for meeting: {}", meeting_id);
    return false;
  }
  CZ_INFO("Cancelling summary generation for meeting: {}", meeting_id);
  found->second.token.cancel();
  return true;
}

bool RunRegistry::is_generating(std::string_view meeting_id) {
  auto entries = entries_.lock();
  return !entries.poisoned() && entries->contains(std::string(meeting_id));
}

bool RunRegistry::is_still_active(std::string_view meeting_id, std::uint64_t registration_id) {
  auto entries = entries_.lock();
  if (entries.poisoned()) return false;
  auto found = entries->find(std::string(meeting_id));
  return found == entries->end() || found->second.id == registration_id;
}

void RunRegistry::poison_for_testing() {
  try {
    // The guard must be alive when the exception is thrown, since unwinding while the lock is held
    // is what poisons it.
    auto entries = entries_.lock();
    throw std::runtime_error("poisoned for testing");
  } catch (const std::runtime_error&) {
  }
}

RunRegistry& cancellation_registry() {
  static RunRegistry registry;
  return registry;
}

}  // namespace corvane::summary
