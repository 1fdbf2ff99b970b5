// Which gateway events a webhook may subscribe to, and the scope each requires. The subscribable names are the
// job, summary, transcript, meeting and recording events ("job.completed", "recording.stop_failed", …), all of
// scope `read`; every other name, "webhook.test" included, is unknown. Names are compared exactly (case and
// length). Pure lookups: no configuration, no state.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/auth/scope.h"

namespace corvane::gateway::webhooks::scope_gate {

// The scope the event requires; none for a name that cannot be subscribed to.
std::optional<Scope> required_scope(std::string_view event);

// The required scopes in the order of `events`; the first unknown name as the error (the names after it are not
// looked at).
std::expected<std::vector<Scope>, std::string> required_scopes_for(const std::vector<std::string>& events);

}  // namespace corvane::gateway::webhooks::scope_gate
