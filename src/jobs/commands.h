// The interface's job-list and housekeeping commands: `jobs_list`, `jobs_dismiss`, `jobs_clear_completed`,
// `jobs_force_remove`, `jobs_reconcile_orphans` and `jobs_has_local_whisper_active`. Each runs as a task on the
// JobManager from the shell's managed state; none has an error of its own (an unknown id is a silent no-op
// answered with null). Only `jobs_force_remove` emits an event ("job-removed").
#pragma once

#include <vector>

#include "shell/dispatcher.h"

namespace corvane::jobs {

std::vector<shell::CommandEntry> job_list_commands();

}  // namespace corvane::jobs
