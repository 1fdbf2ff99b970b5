// A meeting's speakers on the review screen: the list with how much each speaks, speakers a person adds when
// diarization missed somebody, and the correction of single transcript rows. The bodies of
// `get_meeting_speakers`, `create_meeting_speaker` and `set_segment_speaker`.
//
// - build_meeting_speakers_response: only speakers that own at least one transcript row (as their assigned
//   speaker, else their detected one) are listed, in display order then id; `hasSpeakerDiarization` says whether
//   any is. Errors: "meetingId must not be empty", "failed to list meeting speakers: {}", "failed to aggregate
//   speaker counts: {}", "failed to read bound voice profiles: {}".
// - create_meeting_speaker_inner: a speaker without a cluster key (so diarization never touches it), binding
//   "manual", the trimmed name, the next display order; it is listed once a row is assigned to it. Errors, in
//   this order: the switch (diarization/diarization_switch.h, checked before anything is read), "meetingId must
//   not be empty", the name ("display name cannot be empty", "display name too long (max 100 characters)"),
//   "failed to compute display order: {}", "failed to insert meeting speaker: {}", "failed to fetch new speaker:
//   {}", "newly-inserted speaker not found" (the row stays inserted).
// - set_segment_speaker: sets the row's human assignment, or clears it with none (the row is back on its
//   detected speaker). Errors, in this order: "meetingId must not be empty", the switch (also for clearing),
//   "failed to validate segment speaker: {}", "speaker does not belong to this meeting", "failed to update
//   segment speaker: {}", and "transcript {} not found in meeting {}" when no row of the meeting has that id (a
//   row just split into children must not look assigned).
//
// Blocking (queries; the switch reads a settings file): run on a worker thread. Separate statements on the pool,
// no transaction; no state, no events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "database/pool.h"
#include "diarization/speaker_records.h"
#include "util/result.h"

namespace corvane::diarization {

util::Result<MeetingSpeakersResponse> build_meeting_speakers_response(const database::Pool& pool,
                                                                      const std::string& meeting_id);

util::Result<MeetingSpeakerView> create_meeting_speaker_inner(const database::Pool& pool, const std::string& meeting_id,
                                                              const std::string& display_name);

util::Status set_segment_speaker(const database::Pool& pool, const std::string& meeting_id,
                                 const std::string& transcript_id, std::optional<std::int64_t> meeting_speaker_id);

}  // namespace corvane::diarization
