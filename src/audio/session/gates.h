// The update-install gate: whether an update may be installed now. Blocked while a recording starts, runs or
// stops, while the owner is Poisoned, and during the Settling period after a stop; allowed from the first
// microsecond at or after the Settling deadline.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "audio/session/session_owner.h"
#include "shell/dispatcher.h"
#include "util/json.h"

namespace corvane::audio::session {

inline constexpr std::string_view INSTALL_BLOCKED_REASON = "Install after your recording ends.";

struct InstallGate {
  bool ok = true;
  std::optional<std::string> reason;
  bool operator==(const InstallGate&) const = default;
};
// {"ok":..,"reason":..}
util::OrderedJson to_json(const InstallGate& gate);

InstallGate can_install_update(const SessionOwner& owner, Instant now);

// can_install_update (immediate) on the process-wide owner.
shell::CommandEntry can_install_update_command();

}  // namespace corvane::audio::session
