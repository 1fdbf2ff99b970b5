// The speaker review's entries of the interface's command table (area 14): `get_meeting_speakers`,
// `create_meeting_speaker`, `set_segment_speaker`, `commit_meeting_speaker_changes`, `apply_meeting_speaker_tags`,
// `mark_speaker_reviewed`, `get_speaker_review_state` and `get_speaker_group_preview_clip`. Each is a task that
// needs the database state (refused with the dispatcher's "state not managed" text until it is registered), runs
// its blocking body (diarization/meeting_speakers.h, speaker_review_commit.h, review_state.h, preview_clip.h) on
// the runtime's blocking pool and answers compact JSON: a record, or null. Errors are message texts, except the
// commit's, which is the record {"code": ...}. The recordings root is read from the shell's stores at each call.
#pragma once

#include <functional>
#include <vector>

#include "diarization/speaker_review_commit.h"
#include "shell/dispatcher.h"

namespace corvane::diarization {

struct ReviewCommandDeps {
  // The job table of the shell's job manager; empty while the job system has none.
  std::function<std::vector<JobTableEntry>(shell::Shell&)> job_table;
};

std::vector<shell::CommandEntry> review_commands(ReviewCommandDeps deps = {});

}  // namespace corvane::diarization
