/*
 * Decides from the owner's phase whether an update may be installed, and offers the answer as a
 * command that returns JSON.
 */
#include "audio/session/gates.h"

#include "audio/session/facade.h"

namespace corvane::audio::session {

util::OrderedJson to_json(const InstallGate& gate) {
  util::OrderedJson out = util::OrderedJson::object();
  out["ok"] = gate.ok;
  // The key is present in both cases, as null when nothing blocks the install.
  out["reason"] = gate.reason ? util::OrderedJson(*gate.reason) : util::OrderedJson(nullptr);
  return out;
}

InstallGate can_install_update(const SessionOwner& o, Instant now) {
  auto code = o.phase_at(now);
  // phase_is_busy leaves Settling out, so it needs its own test.
  if (phase_is_busy(code) || code == PhaseCode::Settling) return {false, std::string(INSTALL_BLOCKED_REASON)};
  return {true, std::nullopt};
}

shell::CommandEntry can_install_update_command() {
  return shell::command("can_install_update", shell::CommandMode::Immediate, 6, [] {
    return to_json(can_install_update(owner(), std::chrono::steady_clock::now()));
  });
}

}  // namespace corvane::audio::session
