// Where a run asks for the result the recording-time precompute staged for a meeting folder. The recording side
// installs its take here (exchange_staged_take); until one is installed there is never a staged result and every
// run takes the cold path.
//
// A take removes the folder's staged entry whatever happens next, and answers: nothing (no entry), the engine
// result, or an error text (the run logs it and goes cold). It may block while it finishes the recording's
// session, honouring the cancel flag; the run calls it on a blocking worker thread.
//
// The installed take is swapped under a mutex and called without it; any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "diarization/engine_flags.h"
#include "diarize_core/diarization_result.h"
#include "util/result.h"

namespace corvane::diarization {

using StagedTakeResult = util::Result<std::optional<diarize_core::DiarizationResult>>;
using StagedTake = std::function<StagedTakeResult(const std::filesystem::path& meeting_folder, const CancelFlag&)>;

// Installs `take` (empty: none) and hands back the one it replaces.
StagedTake exchange_staged_take(StagedTake take);

// The installed take's answer; nothing when none is installed.
StagedTakeResult take_staged_diarization_result(const std::filesystem::path& meeting_folder, const CancelFlag& cancel);

}  // namespace corvane::diarization
