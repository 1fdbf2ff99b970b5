// The loaders the meeting routes share (the read routes here, the edit and regeneration routes beside them):
// one meeting with its transcript, refused while the live recording holds it; its summary with the status a
// client should see; its transcript as the API writes it, each segment with its speaker's display name; and the
// scope step of every single-meeting route.
//
// Display name of a segment: its speaker id is the assigned id when present, else the detected id, -1 counting
// as none (an assigned -1 does not fall back); the meeting speaker with that id gives its label as stored when
// the label is not blank; otherwise "mic" reads "Host" and "system" reads "Guest" (exact); otherwise none.
//
// Summary display status: the converted status lower-cased; "pending" or "processing" without a result and
// without a summary run in flight reads "idle" (a run the application lost on restart).
//
// Errors: `GatewayError` values — 404 for a missing meeting (or one outside the caller's scope), 409
// "recording_in_progress" for the meeting being recorded, 500 with the database's text for a failed statement.
// Concurrency: everything here blocks on the database; call it from the blocking pool. Each statement borrows
// its own pooled connection, so a concurrent edit can land between the meeting, its speakers and its summary.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "database/meetings_repository.h"
#include "database/pool.h"
#include "gateway/error.h"
#include "gateway/routes/state.h"
#include "gateway/types/responses.h"

namespace corvane::gateway {

inline constexpr std::string_view RECORDING_IN_PROGRESS_CODE = "recording_in_progress";
inline constexpr std::string_view RECORDING_IN_PROGRESS_MESSAGE =
    "recording in progress; the transcript is available after recording.stopped";
GatewayError recording_in_progress();

// The scope step: nothing when the caller's scope holds the id; 404 when it does not or cannot be read (a
// meeting the caller may not see looks like one that does not exist).
GwResult<void> visible_or_not_found(const database::Pool& pool, std::string_view token_id,
                                    std::string_view meeting_id);

// The meeting with its transcript rows. A missing meeting is 404, or 409 while it is the meeting the recording
// records (its row may not exist yet).
GwResult<database::MeetingDetails> load_meeting(const GatewayState& state, const std::string& meeting_id);

// `load_meeting`, then 409 while the live session holds the meeting and its stored status is "recording". A
// "recording" row that no live session holds (left by an interrupted recording) loads normally.
GwResult<database::MeetingDetails> load_meeting_content(const GatewayState& state, const std::string& meeting_id);

// 409 when the meeting's stored status is exactly "recording" and the live session holds it.
GwResult<void> refuse_if_recording(const GatewayState& state, const database::MeetingDetails& details);

// The meeting's summary with its display status; none when it has no summary row (whether or not the meeting
// exists).
GwResult<std::optional<SummaryDto>> load_summary(const GatewayState& state, const std::string& meeting_id);

// The speaker id of the display-name rule, and the rule itself over the meeting's labels (speaker id → label).
std::optional<std::int64_t> segment_speaker_id(const database::MeetingTranscript& segment);
std::optional<std::string> speaker_display_name(const database::MeetingTranscript& segment,
                                                const std::map<std::int64_t, std::string>& labels);

// The transcript reply with display names; the meeting's speakers are read only when a segment has a speaker id.
// The segments are moved out of `details` (a long meeting's words are not copied).
GwResult<TranscriptResponse> build_transcript_response(const database::Pool& pool, database::MeetingDetails details);

// Every segment's text in transcript order, joined with a line feed ("" without segments).
std::string build_transcript_text(const database::MeetingDetails& details);

}  // namespace corvane::gateway
