// The process-wide registry of running diarizations: meeting id (compared exactly, no trimming or case folding)
// to the cancel flag of the one run in flight for it. The starter registers the meeting and hands the flag to
// the run; `request_cancellation` (the cancel command) sets it; the starter clears the registration with its own
// flag when the run ends, so a run that ends late never removes a newer run's entry.
//
// register_cancellation: a new clear flag, or "diarization already running for meeting {}" (the registered run
//   keeps its flag).
// clear_cancellation: removes the entry only when it holds this very flag (identity, not value); else nothing.
// request_cancellation: sets the registered flag; answers whether one was registered.
//
// One mutex guards the map, held only for a lookup, insert or removal; an exception while it is held cannot leave
// it unusable (nothing in the locked regions throws but allocation). Any thread.
#pragma once

#include <string>

#include "diarization/engine_flags.h"
#include "util/result.h"

namespace corvane::diarization {

util::Result<CancelFlag> register_cancellation(const std::string& meeting_id);
void clear_cancellation(const std::string& meeting_id, const CancelFlag& flag);
bool request_cancellation(const std::string& meeting_id);

}  // namespace corvane::diarization
