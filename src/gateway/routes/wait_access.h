// Access of a server-sent wait, captured when it begins and checked again while it runs: a wait may stay open
// for an hour, long after its request passed authentication. `WaitAuthorization::capture` records the gateway
// generation that accepted the wait and the request's bearer credential; `reauthorize` re-reads the switch, the
// runtime slot and the token's rows and answers the first reason that access has ended, in this order:
//
//   "gateway_disabled"      the API switch is off (only when a database is held)
//   "generation_changed"    the runtime that accepted the wait is gone or replaced by a later start
//   "credential_invalid"    the token no longer validates (unknown, revoked, expired, or the look-up failed)
//   "scope_narrowed"        its scopes no longer satisfy a read (none, or only "delete")
//   "meeting_out_of_scope"  a meeting event (or the summary wait's meeting) outside the token's meeting scope;
//                           without a meeting id the scope must be unrestricted; an unreadable scope holds nothing
//   "consumer_disabled"     the token's client is switched off or revoked (a token without a client passes)
//
// A request without a usable credential skips the token checks. A successful validation bumps the token's last
// use. Never fails: every database fault becomes a reason (or, for the client look-up, the refusal it answers).
//
// Concurrency: the record is immutable and shared by its wait's task; the database work runs on the blocking
// pool of the application the dependencies hold; the runtime slot is locked only for the comparison.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/lifecycle/deps.h"
#include "gateway/events/wait_clock.h"
#include "gateway/server/http_message.h"
#include "shell/runtime.h"

namespace corvane::gateway::wait {

enum class AccessEnded {
  GatewayDisabled,
  GenerationChanged,
  CredentialInvalid,
  ScopeNarrowed,
  MeetingOutOfScope,
  ConsumerDisabled,
};
std::string_view reason_text(AccessEnded reason);

inline constexpr std::chrono::seconds RECHECK_INTERVAL{5};

struct WaitAuthorization {
  bool runtime_present = false;
  std::uint64_t generation = 0;
  std::optional<std::string> credential;  // the bearer token text
  std::chrono::seconds recheck_interval = RECHECK_INTERVAL;
  std::shared_ptr<GatewayDeps> deps;  // the database; none skips the switch check and the token checks
  std::shared_ptr<const events::WaitClock> clock;

  static WaitAuthorization capture(std::shared_ptr<GatewayDeps> deps, const http::request_header<>& head,
                                   std::shared_ptr<const events::WaitClock> clock);

  // The job and recording waits': the meeting check applies to meeting events only (by the event's name).
  shell::Task<std::optional<AccessEnded>> reauthorize(std::string event_name,
                                                      std::optional<std::string> resource_id) const;
  // The summary waits': the meeting check always applies, to `meeting_id`.
  shell::Task<std::optional<AccessEnded>> reauthorize_meeting(std::string meeting_id) const;

 private:
  shell::Task<std::optional<AccessEnded>> check(bool meeting_check, std::optional<std::string> meeting_id) const;
};

// The closing frame's data: {"reason": text}.
std::string access_ended_data(AccessEnded reason);

}  // namespace corvane::gateway::wait
