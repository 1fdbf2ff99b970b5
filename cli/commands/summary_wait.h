// summary wait: block until a summary regeneration (its operation id is what summary regenerate shows with
// --json) ends, through the shared event wait (commands/wait.h). The gateway waits at most 60 seconds on this
// route, so a longer wait timeout is cut to 60 and the request deadline follows the cut value. Answers the exit
// code; blocking, on the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "commands/client_context.h"
#include "commands/wait.h"
#include "output/output.h"

namespace corvane::cli::commands::summary_wait {

int wait(const ClientContext& context, const output::OutputFlags& flags, const std::string& meeting_id,
         const std::string& operation_id, std::uint64_t wait_timeout, const wait::Fetch& fetch = client::get_text);

}  // namespace corvane::cli::commands::summary_wait
