// The retranscription's entry of the interface's command table (area 19):
//   start_retranscription_command ("meetingId", "meetingFolderPath", "force" required; "language", "model",
//                                  "provider", "displayTitle", "spanStartS")
//       the retranscription enqueued as a job (retranscription_start.h):
//       {"meeting_id", "message": "Retranscription enqueued", "jobId"} or the refusal
#pragma once

#include <vector>

#include "retranscription/retranscription_start.h"
#include "shell/dispatcher.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::retranscription {

shell::Task<util::Result<util::OrderedJson>> start_retranscription_command(shell::Shell& shell,
                                                                           RetranscriptionRequest request, bool force);

std::vector<shell::CommandEntry> retranscription_commands();

}  // namespace corvane::retranscription
