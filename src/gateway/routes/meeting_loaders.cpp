/*
 * Reads one meeting, its summary and its speakers from the database and turns failed or empty
 * reads into the `GatewayError` values the handlers return. The loaders take no token and check no
 * scope, so a handler has to settle that first, for example with `visible_or_not_found`.
 * `load_meeting_content` chains the row lookup and the recording guard; the details it returns can
 * then be moved into `build_transcript_response`, which resolves all names with one speaker query.
 * Two answers also depend on state outside the database: the active recording and a running
 * summary.
 */
#include "gateway/routes/meeting_loaders.h"

#include <utility>

#include "audio/session/facade.h"
#include "database/speakers_repository.h"
#include "database/summary_processes_repository.h"
#include "gateway/auth/meeting_scope.h"
#include "summary/commands.h"
#include "summary/summary_service.h"
#include "util/utf8.h"

namespace corvane::gateway {

// Both 409 paths, the row not yet written and the row held by the live session, build their error
// here, so a client sees the same code and text for either.
GatewayError recording_in_progress() {
  return GatewayError::conflict_coded(std::string(RECORDING_IN_PROGRESS_CODE),
                                      std::string(RECORDING_IN_PROGRESS_MESSAGE));
}

GwResult<void> visible_or_not_found(const database::Pool& pool, std::string_view token_id,
                                    std::string_view meeting_id) {
  auto scope = meeting_scope::scope_for_token(pool, token_id);
  if (!scope || !scope->contains(meeting_id)) return std::unexpected(GatewayError::not_found());
  return {};
}

GwResult<database::MeetingDetails> load_meeting(const GatewayState& state, const std::string& meeting_id) {
  auto meeting = database::MeetingsRepository::get_meeting(state.deps->pool(), meeting_id);
  if (!meeting) return std::unexpected(GatewayError::internal(meeting.error()));
  // Two layers are unwrapped: the outer one says whether the statement ran, the inner one whether
  // a row exists. The meeting is moved out, so its transcript rows are not copied.
  if (*meeting) return std::move(**meeting);
  // A recording's meetings row is written a moment after its id is minted; until then the id names a meeting
  // that exists for the user.
  if (audio::session::get_active_meeting_id() == meeting_id) return std::unexpected(recording_in_progress());
  return std::unexpected(GatewayError::not_found());
}

GwResult<void> refuse_if_recording(const GatewayState& state, const database::MeetingDetails& details) {
  // The stored status is tested first, so the live session is asked only about rows marked
  // "recording".
  if (details.status == "recording" && state.deps->recording().holds_live_session(details.id)) {
    return std::unexpected(recording_in_progress());
  }
  return {};
}

GwResult<database::MeetingDetails> load_meeting_content(const GatewayState& state, const std::string& meeting_id) {
  auto details = load_meeting(state, meeting_id);
  if (!details) return details;
  if (auto live = refuse_if_recording(state, *details); !live) return std::unexpected(std::move(live.error()));
  return details;
}

GwResult<std::optional<SummaryDto>> load_summary(const GatewayState& state, const std::string& meeting_id) {
  auto row = database::SummaryProcessesRepository::get_summary_data(state.deps->pool(), meeting_id);
  if (!row) return std::unexpected(GatewayError::internal(row.error().text()));
  // No row is a success holding an empty optional, not an error; the caller decides what it means,
  // as `overwrite_summary` does by answering 404.
  if (!*row) return std::optional<SummaryDto>();
  SummaryDto dto = summary_dto(**row);
  const bool in_flight = summary::SummaryService::is_summary_generating(meeting_id);
  dto.status = summary::resolve_summary_display_status(util::utf8_to_lower(dto.status), dto.result.has_value(),
                                                       in_flight);
  return std::optional<SummaryDto>(std::move(dto));
}

std::optional<std::int64_t> segment_speaker_id(const database::MeetingTranscript& segment) {
  // The choice goes by presence alone and -1 is tested afterwards: assigned -1 with detected 7
  // gives none, not 7.
  const auto id = segment.assigned_meeting_speaker_id ? segment.assigned_meeting_speaker_id
                                                      : segment.detected_meeting_speaker_id;
  if (!id || *id == -1) return std::nullopt;
  return id;
}

std::optional<std::string> speaker_display_name(const database::MeetingTranscript& segment,
                                                const std::map<std::int64_t, std::string>& labels) {
  // An id without a label, or with a blank one, falls through to the source names below: id 4
  // labelled "  " on a "mic" segment gives "Host". Trimming only decides blankness; the label is
  // returned untrimmed.
  if (const auto id = segment_speaker_id(segment)) {
    const auto label = labels.find(*id);
    if (label != labels.end() && !util::utf8_trim(label->second).empty()) return label->second;
  }
  if (segment.speaker == "mic") return std::string("Host");
  if (segment.speaker == "system") return std::string("Guest");
  return std::nullopt;
}

GwResult<TranscriptResponse> build_transcript_response(const database::Pool& pool, database::MeetingDetails details) {
  // `details` is moved from here on, so the id and the segments are read from `response`.
  TranscriptResponse response = transcript_response(std::move(details));
  std::map<std::int64_t, std::string> labels;
  bool any_speaker_id = false;
  for (const auto& segment : response.segments) any_speaker_id = any_speaker_id || segment_speaker_id(segment.segment);
  if (any_speaker_id) {
    auto read = database::MeetingSpeakersRepository::display_names_by_meeting(pool, response.meeting_id);
    if (!read) return std::unexpected(GatewayError::internal(read.error()));
    labels = std::move(*read);
  }
  // Runs with an empty map too, because "mic" and "system" need no label.
  for (auto& segment : response.segments) segment.speaker_display_name = speaker_display_name(segment.segment, labels);
  return response;
}

std::string build_transcript_text(const database::MeetingDetails& details) {
  std::string text;
  for (std::size_t i = 0; i < details.transcripts.size(); ++i) {
    // The line feed goes before every segment but the first, so none trails; an empty segment
    // keeps its line: "a", "", "b" gives "a\n\nb".
    if (i > 0) text += '\n';
    text += details.transcripts[i].text;
  }
  return text;
}

}  // namespace corvane::gateway
