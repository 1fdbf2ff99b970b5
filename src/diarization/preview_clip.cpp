/*
 * Finds the audio file and the stored time window for playing one detected speaker. The speaker
 * key is checked first, then the folder and its audio are resolved, then the window is read, and
 * only then is the file granted to the web view. Failures up to the window end the call; a failed
 * grant does not.
 */
#include "diarization/preview_clip.h"

#include <fmt/format.h>

#include <algorithm>

#include "audio/common/meeting_metadata_lock.h"
#include "database/meetings_repository.h"
#include "database/speakers_repository.h"
#include "diarization/audio_input.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::diarization {
namespace {

constexpr std::string_view kLogTarget = "corvane::diarization::review_commands";
namespace fs = std::filesystem;
using Speakers = database::MeetingSpeakersRepository;

}  // namespace

util::Result<SpeakerPreviewClip> get_speaker_group_preview_clip(shell::AssetScope& scope, const database::Pool& pool,
                                                                const fs::path& recordings_root,
                                                                const std::string& meeting_id,
                                                                const std::string& cluster_key) {
  if (database::is_blank(meeting_id)) return util::fail("meetingId must not be empty");
  auto rows = Speakers::list_by_meeting(pool, meeting_id);
  if (!rows) return util::fail("failed to list meeting speakers: " + rows.error());
  // Looking the key up in the list gives an unknown cluster its own message, apart from that of a
  // known cluster without a window.
  if (std::none_of(rows->begin(), rows->end(),
                   [&](const database::MeetingSpeaker& s) { return s.source_cluster_key == cluster_key; })) {
    return util::fail(fmt::format("cluster {} not found for meeting {}", cluster_key, meeting_id));
  }

  auto stored = database::MeetingsRepository::get_meeting_folder_path(pool, meeting_id);
  if (!stored) return util::fail("failed to resolve meeting folder: " + stored.error());
  // The query succeeded but the meeting has no folder stored, which is told apart from a failed
  // query above.
  if (!*stored) return util::fail(fmt::format("no recording folder for meeting {}", meeting_id));
  auto folder = audio::common::resolve_meeting_folder(recordings_root, **stored, audio::common::FolderAccess::Read);
  if (!folder) return util::fail("failed to resolve meeting folder: " + folder.error());
  auto audio = resolve_meeting_audio_path(*folder);
  if (!audio) return util::fail("recording audio not found: " + audio.error());

  auto window = Speakers::preview_window(pool, meeting_id, cluster_key);
  if (!window) return util::fail("preview window query failed: " + window.error());
  if (!*window) return util::fail(fmt::format("no preview window available for cluster {}", cluster_key));

  // Granted only once audio and window are both known, so a request that fails earlier leaves the
  // asset scope unchanged.
  if (auto granted = shell::grant_meeting_file(scope, *audio, *folder, recordings_root); !granted) {
    CZ_WARN("preview clip: failed to add {} to asset scope: {}", util::redact_path(*audio),
            util::redact_paths_in_text(granted.error()));
  }
  // The native path may hold bytes that are not valid UTF-8, while the answer carries text, hence
  // the lossy conversion. Both bounds can be read because an absent window has already returned.
  return SpeakerPreviewClip{util::utf8_lossy(audio->native()), (*window)->start_seconds, (*window)->end_seconds};
}

}  // namespace corvane::diarization
