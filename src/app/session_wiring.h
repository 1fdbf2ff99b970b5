// Connects the session owner to the parts of the process that read it or that it reaches: the crash-evidence
// mark (whether a recording is live), the batch-audio slot (phase word, start release, transfer flag), the
// destructive-operations gate of imports and repairs, the deleted-meeting check of the transcripts repository,
// the runtime heartbeat (armed at a start, granted its grace at a stop), the stop sequence with its database
// step (the meeting row finalised from its folder), and the pill hidden after every stop that ends the recording. Run once at start-up before anything
// can start a recording; calling it again is harmless.
#pragma once

namespace corvane::app {

void install_session_owner();

}  // namespace corvane::app
