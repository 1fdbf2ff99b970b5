// The host's side of a summary regeneration: the run the route prepared is handed to the summary job (the
// application's own background summary, SummaryService::process_transcript_background) under a fresh process id,
// with a registration cell at 0 that the job fills when it registers, and beside it the route's supervisor
// (`supervise_summary_task`), which waits for the job. Both are tasks on the shell's runtime; nothing waits for
// the summary itself.
//
// Errors: internal "app state is not available" while the application has no database state.
// Concurrency: any number of runs may start at once; a second run of one meeting supersedes the first through the
// summary service's registration and the row's attempt fence.
#pragma once

#include <functional>

#include "database/pool.h"
#include "gateway/error.h"
#include "gateway/host.h"
#include "shell/shell.h"
#include "shell/task_handle.h"
#include "summary/summary_service.h"

namespace corvane::gateway {

// The summary job of a run; empty: SummaryService::process_transcript_background.
using SummaryJob = std::function<shell::Task<void>(shell::Shell&, database::Pool, summary::SummaryRunInput)>;

// Starts the job and its supervisor and answers the supervisor's handle (the program lets it run; tests join it).
GwResult<shell::TaskHandle> start_summary_regeneration(shell::Shell& app, RegenerateSummaryRun run,
                                                       const SummaryJob& job = {});

}  // namespace corvane::gateway
