// The one way to start a diarization job: checks the meeting id, refuses a re-run that conflicts with a live
// diarization of the meeting, finds the meeting's folder (made absolute under the recordings root), builds the
// DiarizationJob and enqueues it. The interface's three diarization commands and the gateway end here.
//
// Answers the job id: the new job's, or that of the live diarization job of the meeting that the manager kept
// (its de-duplication). Refusals, in order, as plain texts: INVALID_MEETING_ID (empty, over 64 bytes, or any byte
// outside A-Z a-z 0-9 "-" "_"); DIARIZATION_CONFLICT (rerun only, checked before the lookup and again by the
// conflict-checked enqueue); APP_STATE_UNAVAILABLE; FOLDER_LOOKUP_FAILED (a database error or a folder value that
// is not text, with a warning); FOLDER_MISSING (no such meeting, or no folder). Nothing is written before the
// enqueue, and the disk is not looked at: the job itself finds a missing folder.
//
// A task on the shell's runtime; the folder lookup runs on the blocking pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "jobs/diarization_job.h"
#include "jobs/manager.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::jobs {

inline constexpr std::string_view INVALID_MEETING_ID = "invalid meetingId";
inline constexpr std::string_view APP_STATE_UNAVAILABLE = "AppState unavailable; cannot resolve meeting folder";
inline constexpr std::string_view FOLDER_LOOKUP_FAILED = "Couldn't load this meeting's recording. Please try again.";

bool is_valid_meeting_id(std::string_view meeting_id);

// What a diarization job is built with besides its order: the service (empty: the program's batch run).
struct DiarizationJobDeps {
  DiarizationService service;
};

shell::Task<util::Result<std::string>> submit_diarization(shell::Shell& shell, std::shared_ptr<JobManager> manager,
                                                          std::string meeting_id,
                                                          std::optional<std::uint64_t> requested_speaker_count,
                                                          JobOrigin origin, DiarizationAttemptKind attempt,
                                                          DiarizationJobDeps deps = {});

}  // namespace corvane::jobs
