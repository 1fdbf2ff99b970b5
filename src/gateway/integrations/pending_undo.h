// The one pending undo of the Automation API switch (PENDING_UNDO_TOKEN): the settings values the last successful
// `set_api_enabled` changed, a random token the page shows with its "undo" offer, and the instant after which the
// offer lapses (the switch plus 8 seconds). Held in memory only, empty at start-up; a new switch replaces it whole.
//
// Errors: `matching_undo` refuses with invalid_input "There is nothing to undo any more." (none pending), "That
// undo is no longer the pending one." (another token; the pending one stays) or "That undo has expired." (the
// pending one is dropped); an expiry equal to the given time is still valid.
// Concurrency: one mutex, held only for the test, the replacement or the copy; never across a wait.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/integrations/integrations_error.h"
#include "gateway/integrations/snapshot.h"
#include "util/time_format.h"

namespace corvane::gateway {

inline constexpr std::chrono::seconds UNDO_WINDOW{8};

// The settings values before the switch.
struct UndoValues {
  bool api_enabled = false;
  bool lan_off = false;
  bool webhooks_off = false;
  bool operator==(const UndoValues&) const = default;
};

struct PendingUndo {
  std::string token;  // a random version 4 UUID, lower case
  util::TimePoint expires_at;
  UndoValues saved;
};

// Stores a new pending undo expiring UNDO_WINDOW after `now` over whatever was pending; answers it.
PendingUndo replace_pending_undo(UndoValues saved, util::TimePoint now);

// Tests `token` against the pending undo at `now`; with `consume`, an accepted token empties the slot.
std::expected<UndoValues, IntegrationsError> matching_undo(std::string_view token, util::TimePoint now, bool consume);

// The pending undo as the snapshot shows it (expiry as RFC 3339, +00:00) while it has not expired at `now`;
// an expired one is dropped and none is answered.
std::optional<snapshot::UndoToken> snapshot_undo(util::TimePoint now);

// Empties the slot (tests only: a run of the application starts with none).
void clear_pending_undo_for_tests();

}  // namespace corvane::gateway
