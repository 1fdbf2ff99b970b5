// What the Meetings API's command tables share: their area of the interface's command table (12), the shapes in
// which a command body receives the shell and the database state, and the two parameters every command reads by
// name: the registered database state ("state") and the optional caller token ("authToken").
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "database/app_state.h"
#include "shell/dispatcher.h"

namespace corvane::api {

inline constexpr int kArea = 12;

using AppStatePtr = std::shared_ptr<database::AppState>;
using ShellRef = std::reference_wrapper<shell::Shell>;
using OptText = std::optional<std::string>;

inline shell::StateParam<database::AppState> app_state() { return {"state"}; }
inline shell::OptArg<std::string> auth_token() { return {"authToken"}; }

}  // namespace corvane::api
