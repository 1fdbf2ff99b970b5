// The speaker-identification step of an import, after its commit and its folder files.
//
// Starts a diarization analytics attempt (source import, the job's attempt kind), reports "diarizing" 80
// "Identifying speakers..." and waits after the commit (a cancel there takes the meeting back out and ends the
// run). A locked artifact in the folder re-attributes the rows without running the engine ("import locked
// reattribute"; a failure sends "diarization-degraded" "reattribute_failed"). Otherwise the cold path: the stage
// forwarder over a channel of 8, then, again after every pause, the post-commit wait, a new pause bridge and a
// fresh diarization ("import cold diarization"). Its failure under a cancel takes the meeting back out
// (`cleanup_committed_import`) and ends with "Import cancelled" or the clean-up's error; under a pause it runs
// again; any other failure sends "diarization_failed" and the import still succeeds. The attempt is finished once
// on every path. Asynchronous on the run's runtime; every reference must outlive the await.
#pragma once

#include <vector>

#include "import/batch_stages.h"
#include "import/diarization_calls.h"
#include "import/import_folder.h"
#include "speech/types.h"
#include "util/result.h"
#include "util/usage_properties.h"

namespace corvane::import {

inline constexpr std::string_view IMPORT_REATTRIBUTE_FAILED = "reattribute_failed";
inline constexpr std::string_view IMPORT_DIARIZATION_FAILED = "diarization_failed";

shell::Task<util::Status> identify_import_speakers(const BatchRun& run, DiarizationCalls& calls,
                                                   CommittedImport meeting, std::vector<speech::WordTiming> words,
                                                   util::DiarizationAttemptKind attempt);

}  // namespace corvane::import
