// The settings commands of the Meetings API (area 12): `api_save_transcript_config`, `api_get_transcript_config`,
// `api_get_transcript_api_key`, `api_save_model_config`, `api_get_model_config`, `api_get_api_key` and
// `api_delete_api_key`. Each is a task that needs the database state (refused with the dispatcher's "state not
// managed" text until it is registered), runs its body from api/settings.h on the runtime's blocking pool with
// the process-wide sealer, and answers compact JSON. The optional "authToken" argument is accepted and ignored.
#pragma once

#include <functional>
#include <vector>

#include "api/settings.h"
#include "shell/dispatcher.h"

namespace corvane::api {

struct SettingsCommandDeps {
  // Run after every successful model-settings save, with the shell whose runtime may carry the helper's stop;
  // empty: no helper to hand over.
  std::function<void(shell::Shell&)> helper_handover;
};

std::vector<shell::CommandEntry> settings_commands(SettingsCommandDeps deps = {});

}  // namespace corvane::api
