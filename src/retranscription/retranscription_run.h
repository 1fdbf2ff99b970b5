// The retranscription run: a saved meeting's audio transcribed again, its rows replaced (or, from a span start,
// completed) and its folder's files rewritten.
//
// In order: the meeting folder (`resolve_retranscription_folder`), its audio file (`find_audio_file`), the batch
// stages with the retranscription's bands (decode, 16 kHz conversion, speech detection); a span run keeps only
// the speech from its start on (`segments_from`); `ensure_speech_to_transcribe`; a span run without speech keeps
// every row and ends (`span_kept_result`). Then "transcribing" 25 "Loading transcription engine...", the engine
// of the resolved provider (model default from the stored settings for the local engines, "whisper-large-v3-turbo"
// for groq, "whisper-1" otherwise; a remote key is required for openai and groq, a stored base URL for
// openai-compatible), the units and the unit loop ("{provider} transcription failed on segment {}: {}"), a last
// pause wait; no text and no span start fails with "Retranscription produced no transcript text. Existing
// transcripts were preserved.". "saving" 80: the label snapshot, the rows in one transaction
// (row_replacement.h), the reset-edits count, the folder's files (meeting_files.h), the speaker step
// (speaker_step.h; its error ends the run), the hand-label restore, for a whole run the interrupted notice marked
// dismissed (only on an 'interrupted' row, an earlier mark kept), and "complete" 100 "Retranscription complete".
// The result's `segments_count` is the number of rows written: every new segment for a whole run, the added rows
// for a span run; its `folder_copy_unwritten` says when the folder's files could not be written.
//
// Every error before the transaction leaves rows and files as they were. The run never touches
// RETRANSCRIPTION_IN_PROGRESS or the batch-audio slot: its starter holds them. Asynchronous on the context's
// runtime; file and database work runs on its blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/pool.h"
#include "import/batch_stages.h"
#include "import/diarization_calls.h"
#include "import/engines.h"
#include "retranscription/retranscription_start.h"
#include "shell/shell.h"

namespace corvane::retranscription {

inline constexpr std::string_view NO_SPEECH = "No speech detected in audio file";
inline constexpr std::string_view NO_TRANSCRIPT_TEXT =
    "Retranscription produced no transcript text. Existing transcripts were preserved.";

// What one run works with. `run.emit` is replaced by the run's own progress (emit_progress of its meeting, scope
// and job).
struct RetranscriptionRunContext {
  shell::Shell* shell = nullptr;
  import::BatchRun run;
  database::Pool pool;
  std::filesystem::path recordings_root;
  std::shared_ptr<import::EngineSources> engines;
  std::shared_ptr<import::DiarizationCalls> diarization;  // none: no speaker identification
};

shell::Task<util::Result<RetranscriptionResult>> run_retranscription(RetranscriptionRunContext context,
                                                                     std::optional<std::string> job_id,
                                                                     std::string scope_id,
                                                                     RetranscriptionRequest request,
                                                                     ResolvedProvider provider,
                                                                     util::DiarizationAttemptKind attempt);

// The folder of `folder_path` (relative: under the root; "..", or outside the root after links, refused) for
// writing. The meeting must have a row ("Meeting {id} not found"); the folder must be the one its row names, or,
// for a row that names none, one that no other meeting's row names; else "Meeting folder does not belong to
// meeting {id}". Blocking.
util::Result<std::filesystem::path> resolve_retranscription_folder(const database::Pool& pool,
                                                                   const std::filesystem::path& recordings_root,
                                                                   const std::string& meeting_id,
                                                                   std::string_view folder_path);

// Nothing, or "No speech detected in audio file": no segment, and no span start or one at or after the duration.
util::Status ensure_speech_to_transcribe(std::size_t segment_count, std::optional<double> span_start_s,
                                         double duration_seconds);

// The run over the shell's state: its database, recordings root, engines and diarization service, read when the
// run starts ("App state not available" without a database).
RetranscriptionRun retranscription_run_for_shell(shell::Shell& shell);

}  // namespace corvane::retranscription
