// The engine and door commands of Settings > Integrations, as the dispatcher lists them:
//   restart_integrations_engine                 → the API state of a fresh snapshot
//   set_api_enabled {"enabled"}                 → {"api"}; switching off tears the listeners down, on starts them
//   set_lan_enabled {"enabled"}                 → the snapshot's doors; restarts a serving gateway whose LAN
//                                                 listener must change (refused while an upload is processed)
//   set_deeplink_enabled, set_webhooks_enabled {"enabled"}, set_door_off {"door": "lan"|"webhooks", "off"},
//   set_webhook_local_targets {"targets"}       → the snapshot's doors, after the door announcement
//   undo_integrations_change {"undoToken"}      → {"api", "doors"}
// Each runs the one frame: the application state (else db "the app database is not available yet"), the switch of
// door_switches.h on the settings file under CONFIG_WRITE_LOCK, then, with the lock released, engine control
// (runtime_commands.h), the door announcement and a fresh snapshot. Errors reach the page as the
// `IntegrationsError` object. Tasks on the shell's runtime.
#pragma once

#include <vector>

#include "shell/dispatcher.h"

namespace corvane::gateway {

std::vector<shell::CommandEntry> switch_commands();

}  // namespace corvane::gateway
