/*
 * Decides whether a webhook may subscribe to an event by searching one fixed table;
 * required_scopes_for puts the requested names through required_scope in turn, so both give the
 * same answer for a name.
 */
#include "gateway/webhooks/scope_gate.h"

#include <algorithm>
#include <array>

namespace corvane::gateway::webhooks::scope_gate {

namespace {
// A name missing from this table makes required_scopes_for refuse the whole list that contains it.
constexpr auto READ_EVENTS = std::to_array<std::string_view>({
    "job.submitted",       "job.paused",         "job.resumed",          "job.cancelled",
    "job.completed",       "job.failed",         "job.removed",          "summary.completed",
    "summary.failed",      "transcript.updated", "meeting.created",      "recording.started",
    "recording.paused",    "recording.resumed",  "recording.stopped",    "recording.stop_failed",
    "recording.error",     "recording.failed",
});
}  // namespace

std::optional<Scope> required_scope(std::string_view event) {
  if (std::find(READ_EVENTS.begin(), READ_EVENTS.end(), event) != READ_EVENTS.end()) return Scope::Read;
  return std::nullopt;
}

std::expected<std::vector<Scope>, std::string> required_scopes_for(const std::vector<std::string>& events) {
  std::vector<Scope> scopes;
  scopes.reserve(events.size());
  for (const auto& event : events) {
    auto scope = required_scope(event);
    if (!scope) return std::unexpected(event);
    // Duplicates are kept, so the same event named twice gives two entries.
    scopes.push_back(*scope);
  }
  return scopes;
}

}  // namespace corvane::gateway::webhooks::scope_gate
