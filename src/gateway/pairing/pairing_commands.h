// The user's decisions on pairing requests (Settings > Integrations) and the timer that tells the page when the
// pairing window closes:
//   - `approve_pairing` ("pairingId", "scopes"): grants a pending request a subset of the scopes it asked for
//     ("delete" never: it is loopback-only), mints a switched-off device consumer with a network-reach token
//     valid 90 days, records the approval and stages the raw token for the device's next poll (120 s);
//   - `deny_pairing` ("pairingId"): refuses a pending request;
//   - `list_pending_pairings`: the pending, unexpired requests newest first; [] while the window is closed;
//   - `schedule_pairing_window_refresh`: after a delay, "integrations-pairing-window" with a null payload.
// The commands answer null (the list: its array) or one error text; none of them sends an interface event. An
// approval or denial changes a request only while it is still "pending" (guarded statements): the loser of a
// race between two decisions fails, and a losing approval revokes the token and the consumer it minted.
//
// Concurrency: the database work runs on the blocking pool; decisions on one request may run at once.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "gateway/pairing/pairing_store.h"
#include "shell/dispatcher.h"
#include "util/result.h"

namespace corvane::gateway {

// How long the credential of a paired device lives.
inline constexpr std::chrono::hours PAIRED_CREDENTIAL_LIFETIME{24 * 90};

// ---- The steps of a decision, each run on a blocking worker ----

// The refusal of a scope list to grant (before the request is read): "delete", or a name that is no scope.
std::optional<std::string> grant_refusal(const std::vector<std::string>& scope_names);
// The request while it is "pending": "failed to load pairing request: {}", "pairing request not found",
// "pairing request is not pending (status: {})".
util::Result<pairing_store::PairingRow> read_pending_request(const database::Pool& pool, std::string_view id);
// Grants `row` (read as pending) the scopes: "scope not requested: {}", then mints, records and stages. Fails
// with "pairing request was already approved by a concurrent request" when the request was settled meanwhile,
// after revoking what it minted.
util::Status grant_pairing(const database::Pool& pool, const pairing_store::PairingRow& row,
                           const std::vector<std::string>& scope_names);
// Denies the request while it is still "pending"; otherwise the not-pending text with the status read again.
util::Status record_pairing_denial(const database::Pool& pool, std::string_view id);

// ---- The commands ----

shell::Task<util::Status> approve_pairing(shell::Shell& shell, std::string pairing_id,
                                          std::vector<std::string> scope_names);
shell::Task<util::Status> deny_pairing(shell::Shell& shell, std::string pairing_id);
shell::Task<util::Result<std::vector<pairing_store::PairingSummary>>> list_pending_pairings(shell::Shell& shell);

// Spawns a detached task that sleeps `delay` (a negative one counts as zero), then emits the window event; it is
// never cancelled and never looks at the window.
void schedule_pairing_window_refresh(shell::Shell& shell, std::chrono::nanoseconds delay);

std::vector<shell::CommandEntry> pairing_commands();

}  // namespace corvane::gateway
