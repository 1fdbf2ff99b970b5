/*
 * Stores the cleaned title in the meeting's row first and carries it into the folder afterwards.
 * From the row update on, nothing is returned as an error: a failure is logged, or handed back as
 * a note beside renamed = true. The metadata write also decides the last step, which either marks
 * the title stale or catches up on what was marked before.
 */
#include "audio/common/meeting_rename.h"

#include "audio/common/folder_copy.h"
#include "audio/common/speaker_labels.h"
#include "audio/recording/metadata_writer.h"
#include "audio/session/meeting_name.h"
#include "database/meetings_repository.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::common {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::meeting_rename";

}  // namespace

util::Result<Renamed> rename_meeting(const database::Pool& pool, const std::filesystem::path& recordings_root,
                                     const std::string& meeting_id, std::string_view title) {
  const std::string cleaned = session::clean_meeting_name(title);
  auto changed = database::MeetingsRepository::update_meeting_title(pool, meeting_id, cleaned);
  if (!changed) return util::fail(changed.error());
  // The update matched no row, so no folder is looked up and renamed keeps its default, false.
  if (!*changed) return Renamed{};
  // A meeting without a folder (or one outside the root) has no metadata to follow the row.
  auto folder = get_meeting_folder(pool, recordings_root, meeting_id, FolderAccess::Write);
  if (!folder) return Renamed{true, std::nullopt};
  // The cleaned text is written, not the raw title, so row and file agree.
  auto written = recording::metadata_writer::update(*folder, [&](util::Json& object) { object["meeting_name"] = cleaned; });
  if (!written) {
    CZ_WARN("Meeting {} renamed, but its metadata.json keeps the old name: {}", meeting_id,
            util::redact_paths_in_text(written.error()));
    // A failed marking is only logged, because the caller gets the note about the unwritten copy
    // either way.
    if (auto marked = mark_title_stale(pool, meeting_id); !marked) {
      CZ_WARN("Meeting {}: the stale title of its folder could not be marked: {}", meeting_id, marked.error());
    }
    return Renamed{true, folder_copy_unwritten(written.error())};
  }
  // The folder takes writes again: what an earlier failure left unwritten follows.
  if (auto rewritten = rewrite_stale_folder_copy(pool, *folder, meeting_id); !rewritten) {
    CZ_WARN("Meeting {}: its folder's copy is still not written: {}", meeting_id,
            util::redact_paths_in_text(rewritten.error()));
  }
  return Renamed{true, std::nullopt};
}

}  // namespace corvane::audio::common
