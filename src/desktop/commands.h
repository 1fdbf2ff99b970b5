// The interface's commands of the desktop shell integration: the tray's onboarding refresh, the forced quit,
// the onboarding record, the log console (which follows the file `log_file` names at each call), the global hot
// key and the floating recording pill.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "shell/dispatcher.h"
#include "util/result.h"

namespace corvane::desktop {

std::vector<shell::CommandEntry> desktop_commands(std::function<util::Result<std::filesystem::path>()> log_file);

}  // namespace corvane::desktop
