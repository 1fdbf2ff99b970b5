// Puts the speaker labels of a meeting's last diarization back onto transcript rows that were replaced without a
// new run (a transcript save, the end of a diarization job, an import or a retranscription): the rows are planned
// against the speaker segments of `diarization.json` and stored through persist_diarization, so every speaker
// keeps its id and the rows keep (and split rows pass on) their hand assignments. No engine, no profile matching,
// no file written.
//
// reattribute_from_diarization_artifact (after a save or a job) reads the folder's artifact itself, whatever
// audio it came from, and plans the meeting's STORED engine speakers (rows with a cluster key; local id = the
// row's id), each with everything it had: label, order, bound profile, binding source and embedding. It answers
// the rows attributed after the write (detected or assigned speaker) and all the meeting's rows, zeros when there
// was nothing to do:
//   no file: `artifact_present` false, nothing logged; unreadable or unparsable file, or no `diarized_segments`:
//   a warning; no stored engine speaker, or no row: nothing logged.
// It logs "[diarization-reattribute] meeting={} attributed={}/{} orphan_clusters={}" and names at most 10
// unattributed rows, earliest start first.
//
// reattribute_from_locked_artifact (import, retranscription) takes an artifact the caller loaded through
// try_load_locked_artifact and plans its speakers (local id = position in the list). A speaker whose key the
// meeting has stored keeps that row's label, bound profile and binding source: the artifact holds the engine's
// labels and no bindings, and the audio is unchanged, so the user's naming still holds. No segments, no speakers
// or no rows give the zero outcome without writing.
//
// Errors: "<context>: <cause>" for a failed speaker list or row load, the database's or persistence's own text
// otherwise; a failed write leaves the database as it was. A failed count after the write is an error although
// the write stands. Blocking (callers run them on a worker thread); no lock of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "database/pool.h"
#include "diarization/artifact.h"
#include "diarization/models.h"
#include "util/result.h"

namespace corvane::diarization::service {

struct ReattributeOutcome {
  std::size_t rows_updated = 0;  // equal to attributed
  std::size_t attributed = 0;    // the meeting's rows with a detected or assigned speaker, after the write
  std::size_t total = 0;         // the meeting's rows, after the write
  bool artifact_present = true;

  bool operator==(const ReattributeOutcome&) const = default;
};

util::Result<ReattributeOutcome> reattribute_from_diarization_artifact(const database::Pool& pool,
                                                                       const std::string& meeting_id,
                                                                       const std::filesystem::path& meeting_folder);

util::Result<ReattributeOutcome> reattribute_from_locked_artifact(const database::Pool& pool,
                                                                  const std::string& meeting_id,
                                                                  const DiarizationArtifact& artifact);

// The artifact's speakers as the locked variant plans them before it looks at the stored ones: in list order,
// local id = position (the entry's own local id is not used), the entry's key, label, order, embedding and bound
// profile, binding "auto", match state "no_match".
std::vector<PlannedMeetingSpeaker> locked_artifact_speakers(const DiarizationArtifact& artifact);

// The transcript save's post-save hook over `pool`: reattribute_from_diarization_artifact for the meeting and its
// absolute folder, answering the attributed-row count.
using PostSaveHook =
    std::function<util::Result<std::int64_t>(const std::string& meeting_id, const std::filesystem::path& folder)>;
PostSaveHook post_save_reattribution(database::Pool pool);

}  // namespace corvane::diarization::service
