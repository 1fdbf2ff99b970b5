// The import run: one audio or video file becomes a new meeting.
//
// In order: the source check; "copying" 5 "Creating meeting folder...", the pause wait, a new meeting folder under
// the recordings root named from the title and the minute (creation is exclusive, so a second import of the same
// title in the same minute gets a folder of its own), armed for removal; "copying" 10 "Copying audio file...",
// the source copied owner-only as audio.<ext> ("Failed to copy audio file: {}") and, for mp4, mkv and webm, its
// video stream stripped; the batch stages (decode, conversion, speech detection, planning; "import-warning" when
// no speech was found, the run goes on); the engine and the unit loop; the pause wait, "saving" 80 "Creating
// meeting...", and the meetings row with its transcript rows in one BEGIN IMMEDIATE transaction ("DB error: {}",
// "Failed to start transaction: {}", "Failed to create meeting: {}", "Failed to insert transcript: {}", "Failed to
// commit transaction: {}"). After the commit the folder stays, the job records the meeting id, "saving" 80
// "Writing transcript files..." writes the folder's files, speaker identification runs when its gate is on
// (import_speakers.h), and "complete" 100 "Import complete" ends the run.
//
// Before the commit every early end (error, cancel, the task dropped) removes the folder and leaves no row. The
// run never touches IMPORT_IN_PROGRESS or the batch-audio slot: its starter holds them. Asynchronous on the
// context's runtime; copies, the strip and the database work run on its blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "audio/session/cells.h"
#include "database/pool.h"
#include "import/batch_stages.h"
#include "import/diarization_calls.h"
#include "import/engines.h"
#include "import/import_start.h"
#include "jobs/manager.h"
#include "shell/shell.h"

namespace corvane::import {

inline constexpr std::string_view NO_SPEECH_WARNING = "No speech detected in audio file";
inline constexpr std::string_view NO_SPEECH_DETAILS =
    "The file was imported successfully, but VAD did not detect any speech. The meeting was created but contains no "
    "transcripts.";

// What one run works with. `run.emit` is replaced by the run's own progress (emit_progress of its job and scope).
struct ImportRunContext {
  shell::Shell* shell = nullptr;
  BatchRun run;
  database::Pool pool;
  std::filesystem::path recordings_root;
  audio::session::Cells* cells = nullptr;
  std::shared_ptr<EngineSources> engines;
  std::shared_ptr<DiarizationCalls> diarization;
  std::shared_ptr<jobs::JobManager> manager;  // none: the meeting id is stored nowhere
};

shell::Task<util::Result<ImportResult>> run_import(ImportRunContext context, std::optional<std::string> job_id,
                                                   std::string scope_id, ImportRequest request,
                                                   util::DiarizationAttemptKind attempt);

// The run over the shell's state: its database, recordings root, session cells, engines, diarization service and
// job manager, read when the run starts ("App state not available" without a database).
ImportRun import_run_for_shell(shell::Shell& shell);

}  // namespace corvane::import
