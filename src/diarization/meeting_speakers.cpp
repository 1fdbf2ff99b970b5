/*
 * Reads a meeting's speaker list, adds a speaker by hand and reassigns single transcript rows.
 * Each function is a chain of repository calls that ends at the first failure and puts the failed
 * step in front of the cause. Input checks come before the first write, so a refused request
 * leaves the database as it was.
 */
#include "diarization/meeting_speakers.h"

#include <fmt/format.h>

#include "database/meetings_repository.h"
#include "database/repository_sql.h"
#include "database/speakers_repository.h"
#include "database/transcripts_repository.h"
#include "diarization/diarization_switch.h"
#include "diarization/models.h"

namespace corvane::diarization {
namespace {

using Speakers = database::MeetingSpeakersRepository;

util::Status require_meeting_id(const std::string& meeting_id) {
  if (database::is_blank(meeting_id)) return util::fail("meetingId must not be empty");
  return util::ok();
}

}  // namespace

util::Result<MeetingSpeakersResponse> build_meeting_speakers_response(const database::Pool& pool,
                                                                      const std::string& meeting_id) {
  if (auto id = require_meeting_id(meeting_id); !id) return util::fail(id.error());
  auto rows = Speakers::list_by_meeting(pool, meeting_id);
  if (!rows) return util::fail("failed to list meeting speakers: " + rows.error());
  // With no stored speakers the default response is the answer, and the two queries below are
  // skipped.
  if (rows->empty()) return MeetingSpeakersResponse{};
  auto counts = Speakers::aggregate_counts_by_meeting(pool, meeting_id);
  if (!counts) return util::fail("failed to aggregate speaker counts: " + counts.error());
  auto profiles = Speakers::bound_profile_names(pool, meeting_id);
  if (!profiles) return util::fail("failed to read bound voice profiles: " + profiles.error());
  MeetingSpeakersResponse response;
  response.speakers = speaker_views(*rows, *counts, *profiles);
  // Taken from the built views and not from the rows: when speakers are stored but none is listed,
  // the flag is false, in step with the empty list.
  response.has_speaker_diarization = !response.speakers.empty();
  return response;
}

util::Result<MeetingSpeakerView> create_meeting_speaker_inner(const database::Pool& pool, const std::string& meeting_id,
                                                              const std::string& display_name) {
  if (auto enabled = ensure_diarization_effectively_enabled(); !enabled) return util::fail(enabled.error());
  if (auto id = require_meeting_id(meeting_id); !id) return util::fail(id.error());
  // From here on the validated name is used, not the raw argument, so the stored label is the form
  // that passed the check.
  auto name = database::validate_meeting_speaker_display_name(display_name);
  if (!name) return util::fail(name.error());
  auto order = Speakers::next_display_order(pool, meeting_id);
  if (!order) return util::fail("failed to compute display order: " + order.error());

  // One reading of the clock serves both stamps, so a new row has equal creation and update times.
  const std::string now = database::repo_sql::now_rfc3339();
  database::NewMeetingSpeaker speaker;
  speaker.meeting_id = meeting_id;
  speaker.display_order = *order;
  speaker.placeholder_label = *name;
  speaker.binding_source = std::string(binding_source_text(BindingSource::Manual));
  speaker.created_at = now;
  speaker.updated_at = now;
  auto id = Speakers::insert(pool, speaker);
  if (!id) return util::fail("failed to insert meeting speaker: " + id.error());
  // The answer is built from the row as stored, not from the record filled above. The outer result
  // tells of a failed query, the inner optional of a row that is not there.
  auto row = Speakers::get_by_id(pool, *id);
  if (!row) return util::fail("failed to fetch new speaker: " + row.error());
  if (!*row) return util::fail("newly-inserted speaker not found");
  // Zeros need no aggregate query here, because no transcript row has been assigned to the new id
  // yet.
  return to_view(**row, 0, 0.0);
}

util::Status set_segment_speaker(const database::Pool& pool, const std::string& meeting_id,
                                 const std::string& transcript_id, std::optional<std::int64_t> meeting_speaker_id) {
  if (auto id = require_meeting_id(meeting_id); !id) return id;
  if (auto enabled = ensure_diarization_effectively_enabled(); !enabled) return enabled;
  // Without an id the call clears the assignment, and there is no owner to check. With one, the
  // check keeps a row of this meeting from pointing at another meeting's speaker.
  if (meeting_speaker_id) {
    auto belongs = Speakers::belongs_to_meeting(pool, *meeting_speaker_id, meeting_id);
    if (!belongs) return util::fail("failed to validate segment speaker: " + belongs.error());
    if (!*belongs) return util::fail("speaker does not belong to this meeting");
  }
  auto changed =
      database::TranscriptsRepository::update_assigned_speaker(pool, meeting_id, transcript_id, meeting_speaker_id);
  if (!changed) return util::fail("failed to update segment speaker: " + changed.error());
  // An update that matches no row is not a query error, so the count is the only sign of a wrong
  // transcript id.
  if (*changed == 0) return util::fail(fmt::format("transcript {} not found in meeting {}", transcript_id, meeting_id));
  return util::ok();
}

}  // namespace corvane::diarization
