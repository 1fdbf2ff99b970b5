/*
 * Carries one import from a source file to a saved meeting in a single coroutine that awaits its
 * steps in turn and hands file copies and database work to a blocking pool. The copied audio
 * becomes units, the units become segments and words, and these become the records behind both the
 * database rows and the folder's files. A folder guard and an unfinished-import record cover the
 * time until the commit and are released right after it. The words live on past the commit for
 * speaker identification.
 */
#include "import/import_run.h"

#include <exception>
#include <utility>

#include "audio/common/transcription_audio.h"
#include "audio/recording/meeting_folder.h"
#include "audio/session/facade.h"
#include "audio/session/session_owner.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "database/repository_sql.h"
#include "database/transcripts_repository.h"
#include "import/import_folder.h"
#include "import/import_speakers.h"
#include "import/source_check.h"
#include "import/unfinished_imports.h"
#include "import/unit_loop.h"
#include "import/video_strip.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_path.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace corvane::import {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::import::run";

// Rethrows the exception being handled to read its text, so it may be called only from inside a
// catch block: with no exception in flight, `throw;` ends the program.
std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The meetings row and its transcript rows in one BEGIN IMMEDIATE transaction; nothing stays on any failure.
util::Status save_meeting(const database::Pool& pool, const std::string& meeting_id, const std::string& title,
                          const std::string& folder_path, const std::vector<database::TranscriptSegment>& records) {
  // The connection is declared before the transaction, so on each early return the transaction is
  // destroyed first, while its connection is still held.
  auto conn = pool.acquire();
  if (!conn) return util::fail("DB error: " + conn.error().text());
  auto tx = database::Transaction::begin(conn->get(), database::Transaction::Mode::Immediate);
  if (!tx) return util::fail("Failed to start transaction: " + tx.error().text());
  // One timestamp is bound to ?3 and fills two columns, so a new meeting has equal created_at and
  // updated_at.
  const std::string now = database::repo_sql::now_rfc3339();
  if (auto created = database::repo_sql::execute(
          tx->connection(),
          "INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?1, ?2, ?3, ?3, ?4)",
          {meeting_id, title, now, folder_path});
      !created) {
    return util::fail("Failed to create meeting: " + created.error());
  }
  // These pointers refer into `records`, which must stay unchanged until the insert returns. With
  // no records the insert is skipped and the meeting row is committed alone.
  std::vector<const database::TranscriptSegment*> rows;
  rows.reserve(records.size());
  for (const auto& record : records) rows.push_back(&record);
  if (!rows.empty()) {
    if (auto inserted = database::TranscriptsRepository::insert_segment_rows(
            tx->connection(), meeting_id, rows, database::TranscriptsRepository::RowForm::Kept);
        !inserted) {
      return util::fail("Failed to insert transcript: " + inserted.error());
    }
  }
  if (auto committed = tx->commit(); !committed) {
    return util::fail("Failed to commit transaction: " + committed.error().text());
  }
  return util::ok();
}

std::string shown_field(const std::optional<std::string>& value) { return value ? *value : std::string("None"); }

}  // namespace

// The shell, runtime, profile and engines in `ctx` are dereferenced without a test and must be
// set; `ctx.diarization` and `ctx.manager` may be empty, and their steps are then skipped.
shell::Task<util::Result<ImportResult>> run_import(ImportRunContext ctx, std::optional<std::string> job_id,
                                                   std::string scope_id, ImportRequest request,
                                                   util::DiarizationAttemptKind attempt) {
  shell::Shell& shell = *ctx.shell;
  // Set before the first report, so that all progress carries this run's ids. The ids are copied
  // into the callback, but the shell is held by reference and has to outlive the run.
  ctx.run.emit = [&shell, job_id, scope_id](std::string_view stage, std::uint32_t percent, std::string_view message) {
    emit_progress(shell, job_id, scope_id, stage, percent, message);
  };
  const BatchRun& run = ctx.run;
  shell::Runtime& runtime = *run.runtime;
  const fs::path source(request.source_path);

  auto check = [source] { return validate_source_file_for_import(source); };
  auto checked = co_await runtime.spawn_blocking(std::move(check));
  if (!checked) co_return std::unexpected(checked.error());
  const std::string extension = checked->extension;
  if (!request.provider) request.provider = std::string(LOCAL_WHISPER);
  CZ_INFO("Starting import (title_chars={}) with language {}, model {}, provider {}",
          util::utf8_scalar_count(request.title), shown_field(request.language), shown_field(request.model),
          shown_field(request.provider));

  run.report("copying", 5, "Creating meeting folder...");
  if (auto waited = co_await run.wait(); !waited) co_return std::unexpected(waited.error());
  auto folder = audio::recording::create_meeting_folder(ctx.recordings_root, request.title, false);
  if (!folder) co_return std::unexpected(folder.error());
  // The id is fixed before any audio lands, so a launch after a kill can tell whether the rows were committed.
  const std::string meeting_id = "meeting-" + util::random_uuid_v4();
  // Declared before the folder guard so that it ends after it and sees whether the folder went.
  UnfinishedImportRecord record(shell.stores(),
                                UnfinishedImport{*folder, meeting_id, util::utf8_lossy(source.filename().native())});
  ImportFolderCleanupGuard cleanup(*folder, ctx.recordings_root);

  run.report("copying", 10, "Copying audio file...");
  const std::string audio_name = "audio." + extension;
  const fs::path copy = *folder / audio_name;
  // A placeholder that lets the result be declared outside the try block: a finished copy
  // overwrites it, and an exception returns before it is read.
  util::Result<std::uintmax_t> copied = util::fail("");
  try {
    auto copying = [source, copy] { return util::copy_file_private(source, copy, false); };
    copied = co_await runtime.spawn_blocking(std::move(copying));
  } catch (...) {
    co_return util::fail("Copy task join error: " + describe_current_exception());
  }
  if (!copied) co_return util::fail("Failed to copy audio file: " + copied.error());
  CZ_INFO("Copied audio to: {}", util::redact_path(copy));
  // Stripping is best effort: an exception is logged as a warning and the run goes on with the
  // same path.
  if (should_strip_video_stream_for_import(extension)) {
    try {
      auto strip = [copy, extension] { strip_video_stream_for_import(copy, extension); };
      co_await runtime.spawn_blocking(std::move(strip));
    } catch (...) {
      CZ_WARN("Video strip task failed: {}", describe_current_exception());
    }
  }

  auto staging = run_audio_stages(run, copy);
  auto planned = co_await std::move(staging);
  if (!planned) co_return std::unexpected(planned.error());
  if (planned->speech_segments == 0) {
    CZ_WARN("No speech detected in audio");
    util::OrderedJson warning;
    warning["warning"] = NO_SPEECH_WARNING;
    warning["details"] = NO_SPEECH_DETAILS;
    (void)shell.emit(IMPORT_WARNING_EVENT, warning);
  }

  // Provider and model are copied, since the request is still used below. The prepared result also
  // carries the diarization gate, which is thus settled before transcription but read only after
  // the commit.
  ImportEngineRequest engine_request{request.provider, request.model};
  auto preparing = prepare_import_engine(*run.profile, *ctx.engines, std::move(engine_request), planned->units.size());
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error());
  UnitLoopOptions options{request.language, {}, {}};
  // The callback refers to the plan in this frame, so `planned` has to stay alive until
  // transcription has ended. Without a samples file the option stays empty.
  if (planned->samples_file) {
    options.samples_of = [&planned = *planned](std::size_t index) { return unit_samples(planned, index); };
  }
  auto transcribing = transcribe_units(run, planned->units, prepared->engine, std::move(options));
  auto transcribed = co_await std::move(transcribing);
  if (!transcribed) co_return std::unexpected(transcribed.error());

  // The last wait before the commit: a cancel here is undone by the folder guard, while a later
  // one must also take rows out of the database.
  if (auto waited = co_await run.wait(); !waited) co_return std::unexpected(waited.error());
  run.report("saving", 80, "Creating meeting...");
  // The same records go to the database and to the folder's files, so the two agree. The words
  // stay in `transcribed`, because speaker identification takes them over later.
  const auto grouped = audio::common::group_words_by_segment(transcribed->segments, transcribed->words);
  const auto records = audio::common::create_transcript_segments_with_words(transcribed->segments, grouped);
  const std::string folder_path = util::relativize_meeting_folder(*folder, ctx.recordings_root);
  auto save = [&] { return save_meeting(ctx.pool, meeting_id, request.title, folder_path, records); };
  auto saved = co_await runtime.spawn_blocking(std::move(save));
  if (!saved) co_return std::unexpected(saved.error());
  CZ_INFO("Created meeting '{}' with {} transcripts", meeting_id, records.size());

  // The rows now exist, so the folder must stay. Disarming before the next suspension keeps a task
  // dropped there from deleting the folder of a committed meeting.
  cleanup.disarm();
  record.committed();
  // Stored before the files and the speaker step, so the job already knows its meeting if one of
  // those fails.
  if (job_id && ctx.manager) {
    auto storing = ctx.manager->set_meeting_id(*job_id, meeting_id);
    co_await std::move(storing);
  }
  run.report("saving", 80, "Writing transcript files...");
  const double duration = planned->duration_seconds;
  auto write = [&] { write_import_artifacts(*folder, meeting_id, request.title, audio_name, duration, "import", records); };
  co_await runtime.spawn_blocking(std::move(write));

  if (!prepared->diarization_enabled || !ctx.diarization) {
    CZ_INFO("Import: speaker diarization disabled for {}; skipping speaker identification", meeting_id);
  } else {
    CommittedImport committed{.pool = ctx.pool, .cells = ctx.cells, .meeting_id = meeting_id, .folder = *folder,
                              .recordings_root = ctx.recordings_root};
    // The last use of the words, so they are moved. A failed identification comes back as success;
    // an error here means a failed wait, a cancel or a failed undo of the commit, and it ends the
    // run.
    auto identifying = identify_import_speakers(run, *ctx.diarization, std::move(committed),
                                                std::move(transcribed->words), attempt);
    auto speakers = co_await std::move(identifying);
    if (!speakers) co_return std::unexpected(speakers.error());
  }

  run.report("complete", 100, "Import complete");
  co_return ImportResult{meeting_id, request.title, records.size(), duration};
}

// `sh` lives in the closure and not in the coroutine frame, so the returned function object must
// outlive a task it has started; `run_and_report_import` does this by holding it as a parameter.
ImportRun import_run_for_shell(shell::Shell& shell) {
  shell::Shell* sh = &shell;
  return [sh](std::optional<std::string> job_id, std::string scope_id, ImportRequest request,
              util::DiarizationAttemptKind attempt) -> shell::Task<util::Result<ImportResult>> {
    auto app = sh->state().try_get<database::AppState>();
    if (!app) co_return util::fail("App state not available");
    ImportRunContext ctx;
    ctx.shell = sh;
    ctx.run = batch_run_for_shell(*sh, import_profile(), {}, true);
    ctx.pool = app->database_manager.pool();
    ctx.recordings_root = config::get_recordings_root(sh->stores());
    ctx.cells = &audio::session::owner().cells();
    ctx.engines = shell_engine_sources(*sh);
    ctx.diarization = service_diarization_calls(*sh, ctx.pool);
    ctx.manager = sh->state().try_get<jobs::JobManager>();
    auto running = run_import(std::move(ctx), std::move(job_id), std::move(scope_id), std::move(request), attempt);
    co_return co_await std::move(running);
  };
}

}  // namespace corvane::import
