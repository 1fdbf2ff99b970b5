// Notices that the launch repair has for the user, shown as toasts once the notification manager that the
// start-up task builds is in its slot: each interrupted import whose folder the repair removed gets one toast
// naming its file (import/unfinished_imports.h). The wait for the manager is bounded; a notice that cannot be
// shown (no manager in time, notifications off) is logged, and is not shown again: its record is already gone.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace corvane::app {

inline constexpr std::string_view INTERRUPTED_IMPORT_TITLE = "Import interrupted";
inline constexpr std::chrono::seconds NOTICE_MANAGER_WAIT{30};

// Starts a task on the shell's runtime that shows one toast per file; returns at once.
void tell_interrupted_imports(shell::Shell& shell, std::vector<std::string> source_files);

}  // namespace corvane::app
