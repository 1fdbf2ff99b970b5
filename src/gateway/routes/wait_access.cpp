/*
 * Records the conditions under which a wait was accepted and later tests them against the live
 * state. The switch and the runtime slot are compared first, on the waiting task; the token's
 * checks need the database and go to the blocking pool as a single job. The two public re-checks
 * only decide whether a meeting is tested and which one, then pass on to the shared check.
 */
#include "gateway/routes/wait_access.h"

#include "gateway/auth/auth.h"
#include "gateway/auth/consumer_store.h"
#include "gateway/events/envelope.h"
#include "gateway/auth/meeting_scope.h"
#include "gateway/lifecycle/runtime.h"
#include "gateway/auth/scope.h"
#include "gateway/integrations/switches.h"
#include "gateway/auth/token_store.h"
#include "util/json.h"

namespace corvane::gateway::wait {

std::string_view reason_text(AccessEnded reason) {
  switch (reason) {
    case AccessEnded::GatewayDisabled: return "gateway_disabled";
    case AccessEnded::GenerationChanged: return "generation_changed";
    case AccessEnded::CredentialInvalid: return "credential_invalid";
    case AccessEnded::ScopeNarrowed: return "scope_narrowed";
    case AccessEnded::MeetingOutOfScope: return "meeting_out_of_scope";
    case AccessEnded::ConsumerDisabled: return "consumer_disabled";
  }
  return "credential_invalid";
}

std::string access_ended_data(AccessEnded reason) {
  util::Json data = util::Json::object();
  data["reason"] = std::string(reason_text(reason));
  return util::to_compact(data);
}

WaitAuthorization WaitAuthorization::capture(std::shared_ptr<GatewayDeps> deps, const http::request_header<>& head,
                                             std::shared_ptr<const events::WaitClock> clock) {
  WaitAuthorization record;
  // With an empty slot, runtime_present stays false and check() later skips the generation test.
  with_gateway_runtime([&record](RuntimeSlot& slot) {
    if (!slot) return;
    record.runtime_present = true;
    record.generation = slot->generation();
  });
  record.credential = auth::extract_bearer_token(head);
  record.deps = std::move(deps);
  // A null clock is replaced here, because the token check later calls it without testing.
  record.clock = clock ? std::move(clock) : events::system_wait_clock();
  return record;
}

shell::Task<std::optional<AccessEnded>> WaitAuthorization::reauthorize(std::string event_name,
                                                                       std::optional<std::string> resource_id) const {
  // For an event of another kind the id is still passed on, but check() does not read it.
  const bool meeting_event = events::resource_kind_for(event_name) == "meeting";
  auto checking = check(meeting_event, std::move(resource_id));
  co_return co_await std::move(checking);
}

shell::Task<std::optional<AccessEnded>> WaitAuthorization::reauthorize_meeting(std::string meeting_id) const {
  auto checking = check(true, std::move(meeting_id));
  co_return co_await std::move(checking);
}

shell::Task<std::optional<AccessEnded>> WaitAuthorization::check(bool meeting_check,
                                                                 std::optional<std::string> meeting_id) const {
  if (deps && !GATEWAY_ENABLED.load()) co_return AccessEnded::GatewayDisabled;
  if (runtime_present) {
    // An emptied slot and a newer runtime both fail: a wait accepted under generation 3 ends once
    // the slot holds 4. Only the bool leaves the callback, so the slot is not held across the
    // await below.
    const bool same = with_gateway_runtime([this](RuntimeSlot& slot) {
      return slot && slot->generation() == generation;
    });
    if (!same) co_return AccessEnded::GenerationChanged;
  }
  // Without a token or a database there is nothing more to read again, so access stands.
  if (!credential || !deps) co_return std::nullopt;

  // The work runs on another thread, so it owns copies of all it needs and does not capture this.
  auto work = [deps = deps, raw = *credential, clock = clock, meeting_check,
               meeting_id = std::move(meeting_id)]() -> std::optional<AccessEnded> {
    const database::Pool& pool = deps->pool();
    // Comes first because the scope, meeting and client checks below all read the token it
    // returns.
    auto token = token_store::validate(pool, raw, [clock] { return clock->utc_now(); });
    if (!token) return AccessEnded::CredentialInvalid;
    if (!scope_satisfied(scopes_lenient(token->scope_names), Scope::Read)) return AccessEnded::ScopeNarrowed;
    if (meeting_check) {
      auto scope = meeting_scope::scope_for_token(pool, token->id);
      const bool inside = scope && (meeting_id ? scope->contains(*meeting_id) : scope->all);
      if (!inside) return AccessEnded::MeetingOutOfScope;
    }
    if (consumer_store::allow_for_token(pool, token->id) == consumer_store::Allow::Blocked) {
      return AccessEnded::ConsumerDisabled;
    }
    return std::nullopt;
  };
  auto pending = deps->app().runtime().spawn_blocking(std::move(work));
  co_return co_await std::move(pending);
}

}  // namespace corvane::gateway::wait
