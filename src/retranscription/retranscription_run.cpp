/*
 * Runs one retranscription as a coroutine, from locating the folder to the final report, with
 * database and file work sent to blocking threads. The audio is split into speech segments,
 * transcribed, and turned into records that replace the meeting's rows; the folder files, speaker
 * identification and the restore of hand-given labels follow in that order. The label snapshot
 * must be taken before the replacement and restored after identification. A run with a span start
 * handles only the later part of the audio and can end early with the rows kept.
 * retranscription_run_for_shell supplies the context from the application's state.
 */
#include "retranscription/retranscription_run.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "audio/common/meeting_metadata_lock.h"
#include "audio/common/meeting_row_query.h"
#include "audio/common/transcription_audio.h"
#include "audio/recording/truth_session.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "database/repository_sql.h"
#include "import/unit_loop.h"
#include "retranscription/hand_labels.h"
#include "retranscription/meeting_files.h"
#include "retranscription/row_replacement.h"
#include "retranscription/span_rules.h"
#include "retranscription/speaker_step.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/path_within.h"
#include "util/utf8.h"

namespace corvane::retranscription {
namespace {

namespace fs = std::filesystem;
namespace sql = database::repo_sql;
constexpr std::string_view kLogTarget = "corvane::retranscription::run";

// For the log only: "en" is shown as Some("en"), so an absent value can be told from an empty
// text.
std::string shown(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

// The meeting's stored folder text: an empty list without a row, a list holding none for a row without a folder.
util::Result<std::vector<std::optional<std::string>>> stored_folder(const database::Pool& pool,
                                                                    const std::string& meeting_id) {
  return audio::common::query_meeting_text(pool, "SELECT folder_path FROM meetings WHERE id = ?", meeting_id);
}

// Whether a row other than the meeting's own names `folder` (after resolving it under the root).
util::Result<bool> named_by_another_meeting(const database::Pool& pool, const fs::path& recordings_root,
                                            const std::string& meeting_id, const fs::path& folder) {
  auto rows = sql::with_connection(pool, [&](database::Connection& c) {
    // Rows without a folder are left out in SQL, since they cannot claim one.
    return sql::query<std::string>(
        c, "SELECT folder_path FROM meetings WHERE id != ? AND folder_path IS NOT NULL AND folder_path != ''",
        {meeting_id}, [](const sql::Stmt& s) { return s.text("folder_path"); });
  });
  if (!rows) return util::fail(rows.error());
  // Both sides are compared in canonical form, so two spellings of one directory count as the same
  // folder.
  const fs::path wanted = util::canonical_form(folder);
  for (const auto& stored : *rows) {
    auto other = audio::common::resolve_meeting_folder(recordings_root, stored, audio::common::FolderAccess::Read);
    // A stored path that does not resolve under the root is skipped and does not block the folder.
    if (other && util::canonical_form(*other) == wanted) return true;
  }
  return false;
}

// Marks the interrupted notice of an 'interrupted' meeting dismissed, keeping an earlier mark.
util::Status dismiss_interrupted_notice(const database::Pool& pool, const std::string& meeting_id) {
  return sql::with_connection(pool, [&](database::Connection& c) -> util::Status {
    // COALESCE keeps the first dismissal time when the run is repeated. The status condition makes
    // this a no-op for other meetings, and a change of zero rows is still success.
    auto changed = sql::execute(c,
                                "UPDATE meetings SET interrupted_dismissed_at = COALESCE(interrupted_dismissed_at, ?) "
                                "WHERE id = ? AND status = 'interrupted'",
                                {sql::now_rfc3339(), meeting_id});
    if (!changed) return util::fail(changed.error());
    return util::ok();
  });
}

// The ending of a span run that added nothing: it reports completion and answers zero written rows
// and zero dropped labels, since no row or label was touched.
RetranscriptionResult span_kept_result(const import::BatchRun& run, const RetranscriptionRequest& request,
                                       const ResolvedProvider& provider, double duration) {
  CZ_INFO("Span retranscription of {} found no new speech; every row kept", request.meeting_id);
  run.report("complete", 100, "Retranscription complete");
  return RetranscriptionResult{request.meeting_id, request.language, provider.id, 0, duration, 0};
}

import::EngineRules retranscription_engine_rules() {
  import::EngineRules rules;
  rules.local_model = [](import::EngineSources& sources, std::string_view engine) {
    return import::configured_local_model(sources, engine);
  };
  rules.whisper_load_failed = "Failed to load Whisper model '{}': {}";
  rules.parakeet_load_failed = "Failed to load Parakeet model '{}': {}";
  rules.missing_base_url = "No base URL configured for openai-compatible provider";
  rules.compatible_model_from_settings = false;
  rules.reset_whisper_after_load = true;
  return rules;
}

// The work runs on another thread, yet the callers' lambdas capture locals by reference. That
// holds because each call is awaited at once, which keeps the coroutine frame and its locals alive
// until the work is done. Do not start one and let the frame go on or end.
template <class F>
auto blocking(const import::BatchRun& run, F work) {
  return run.runtime->spawn_blocking(std::move(work));
}

}  // namespace

// Accepts the requested folder only if it resolves under the root and matches the meeting's stored
// one, or if the meeting has none stored and no other row names it. The folder is resolved for
// writing because the run writes its files there; stored paths are resolved for reading, as they
// are only compared.
util::Result<fs::path> resolve_retranscription_folder(const database::Pool& pool, const fs::path& recordings_root,
                                                      const std::string& meeting_id, std::string_view folder_path) {
  auto folder = audio::common::resolve_meeting_folder(recordings_root, folder_path, audio::common::FolderAccess::Write);
  if (!folder) return util::fail(folder.error());
  auto stored = stored_folder(pool, meeting_id);
  if (!stored) return util::fail(stored.error());
  // An empty list means no such meeting, whereas a list holding none means a meeting without a
  // folder, which is handled below.
  if (stored->empty()) return util::fail(fmt::format("Meeting {} not found", meeting_id));
  const std::string not_ours = fmt::format("Meeting folder does not belong to meeting {}", meeting_id);
  const std::optional<std::string>& own_text = stored->front();
  // A blank stored text is treated like a missing one.
  if (!own_text || util::utf8_trim(*own_text).empty()) {
    // A row without a folder (an older edition's import) may take a folder, but never one another meeting owns.
    auto taken = named_by_another_meeting(pool, recordings_root, meeting_id, *folder);
    if (!taken) return util::fail(taken.error());
    if (*taken) return util::fail(not_ours);
    return folder;
  }
  auto own = audio::common::resolve_meeting_folder(recordings_root, *own_text, audio::common::FolderAccess::Read);
  // A stored path that no longer resolves is refused as well, since ownership cannot be shown.
  if (!own || util::canonical_form(*own) != util::canonical_form(*folder)) return util::fail(not_ours);
  return folder;
}

// Decides whether a run without segments may go on. A span that starts inside the audio may,
// because silence after that point is a valid finding: start 600 of 1800 seconds passes, start
// 1800 of 1800 fails, as does a run without a span.
util::Status ensure_speech_to_transcribe(std::size_t segment_count, std::optional<double> span_start_s,
                                         double duration_seconds) {
  if (segment_count > 0) return util::ok();
  if (span_start_s && *span_start_s < duration_seconds) return util::ok();
  CZ_WARN("No speech detected in audio");
  return util::fail(std::string(NO_SPEECH));
}

// The parameters are taken by value so that they live in the coroutine frame; references to the
// caller's objects could dangle after the first suspension. The references made below point into
// these copies.
shell::Task<util::Result<RetranscriptionResult>> run_retranscription(RetranscriptionRunContext ctx,
                                                                     std::optional<std::string> job_id,
                                                                     std::string scope_id,
                                                                     RetranscriptionRequest request,
                                                                     ResolvedProvider provider,
                                                                     util::DiarizationAttemptKind attempt) {
  shell::Shell& shell = *ctx.shell;
  // The ids are copied into the callback and the shell is held by reference, so the shell must
  // outlive each use of the callback. It is set before the first report, as later steps reach it
  // through `run`.
  ctx.run.emit = [&shell, meeting_id = request.meeting_id, job_id, scope_id](
                     std::string_view stage, std::uint32_t percent, std::string_view message) {
    emit_progress(shell, meeting_id, scope_id, job_id, stage, percent, message);
  };
  const import::BatchRun& run = ctx.run;
  const std::string& meeting_id = request.meeting_id;
  const std::optional<double> span = request.span_start_s;

  // Opening: the folder must be this meeting's, inside the recordings root, before anything is read from it.
  auto located = co_await blocking(run, [&]() -> util::Result<std::pair<fs::path, fs::path>> {
    auto folder = resolve_retranscription_folder(ctx.pool, ctx.recordings_root, meeting_id, request.meeting_folder_path);
    if (!folder) return util::fail(folder.error());
    auto audio = audio::recording::find_audio_file(*folder);
    // Paths are redacted here because this text becomes the run's error.
    if (!audio) return util::fail(util::redact_paths_in_text(audio.error()));
    return std::pair{std::move(*folder), std::move(*audio)};
  });
  if (!located) co_return util::fail(located.error());
  const fs::path folder = std::move(located->first);
  const fs::path audio_path = std::move(located->second);
  const std::string audio_name = [&] {
    const std::string name = audio_path.filename().string();
    // The name ends up in JSON, which needs valid UTF-8, so an empty or undecodable name is
    // replaced by a fixed one.
    return name.empty() || !util::is_valid_utf8(name) ? std::string("audio.mp4") : name;
  }();
  CZ_INFO("Starting retranscription for meeting {} with language {}, model {}, provider {}, span_start_s {}",
          meeting_id, shown(request.language), shown(request.model), shown(std::optional<std::string>(provider.id)),
          span ? fmt::format("Some({})", *span) : std::string("None"));

  auto detecting = import::detect_speech_stages(run, audio_path);
  auto detected = co_await std::move(detecting);
  if (!detected) co_return util::fail(detected.error());
  // Cut down before the speech check, so that the check and the engine preparation count only the
  // segments of the span.
  if (span) detected->segments = segments_from(std::move(detected->segments), *span);
  // Copied out now because `detected` is moved from when the units are planned, and the duration
  // is needed up to the result.
  const double duration = detected->duration_seconds;
  if (auto speech = ensure_speech_to_transcribe(detected->segments.size(), span, duration); !speech) {
    co_return util::fail(speech.error());
  }
  const RetranscribedFiles files{folder, meeting_id, audio_name, provider.id, duration};
  // Only a span run can get here without segments. It ends before an engine is loaded.
  if (span && detected->segments.empty()) {
    co_await blocking(run, [&] { keep_every_row(files); });
    co_return span_kept_result(run, request, provider, duration);
  }

  run.report("transcribing", run.profile->units_found, "Loading transcription engine...");
  auto preparing = import::prepare_import_engine(*run.profile, *ctx.engines, {provider.id, request.model},
                                                 detected->segments.size(), retranscription_engine_rules());
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return util::fail(prepared.error());
  // Read once and used for both identification and the label restore, so the two steps agree even
  // if the setting changes during the run.
  const bool gate = prepared->diarization_enabled;
  // Consumes `detected`; its segments must not be read after this line.
  const auto planned = import::plan_detected_units(run, std::move(*detected));
  import::UnitLoopOptions options;
  options.language = request.language;
  options.unit_failed = [id = provider.id](std::size_t unit, std::string_view error) {
    return fmt::format("{} transcription failed on segment {}: {}", id, unit, error);
  };
  auto transcribing = import::transcribe_units(run, planned.units, prepared->engine, std::move(options));
  auto transcribed = co_await std::move(transcribing);
  if (!transcribed) co_return util::fail(transcribed.error());
  // The last wait before the rows change: a failure here returns with neither snapshot nor
  // replacement done.
  if (auto waited = co_await run.wait(); !waited) co_return util::fail(waited.error());
  // A full run without text stops here, so the existing rows are not replaced by nothing. A span
  // run goes on and leaves the decision to the replacement step.
  if (transcribed->segments.empty() && !span) co_return util::fail(std::string(NO_TRANSCRIPT_TEXT));

  run.report("saving", 80, "Saving transcripts...");
  // The words are only read here; they are moved into the speaker step later, so the grouping has
  // to come first.
  const auto grouped = audio::common::group_words_by_segment(transcribed->segments, transcribed->words);
  const auto records = audio::common::create_transcript_segments_with_words(transcribed->segments, grouped);
  // Must precede the replacement, which removes the rows the snapshot is built from. A failed
  // snapshot costs the hand-given labels but not the run: the empty snapshot makes the restore do
  // nothing.
  auto snapshot = co_await blocking(run, [&] {
    auto taken = snapshot_speaker_labels(ctx.pool, meeting_id);
    if (taken) return std::move(*taken);
    CZ_WARN("[LABEL_REMAP] snapshot failed ({}); renamed labels will not be preserved", taken.error());
    return SpeakerLabelSnapshot{};
  });
  auto replacement = co_await blocking(run, [&] { return replace_rows_or_keep_span(span, ctx.pool, files, records); });
  if (!replacement) co_return util::fail(replacement.error());
  // Points into `replacement`, which therefore has to stay alive to the end. The other alternative
  // means the span's rows were kept, and the run ends as if no speech had been found.
  auto* replaced = std::get_if<ReplacedRows>(&*replacement);
  if (!replaced) co_return span_kept_result(run, request, provider, duration);
  track_speaker_edits_reset(replaced->reset_assignment_count);
  CZ_INFO("Updated {} transcripts for meeting {} in transaction", span ? replaced->inserted.size() : records.size(),
          meeting_id);

  // A full run writes its records as they are; a span run combines the segments saved from the
  // file with the rows just inserted. Only the saved segments are moved out, because `inserted` is
  // counted again for the result.
  const auto rows = span ? span_transcript_rows(std::move(replaced->saved_file_segments), replaced->inserted) : records;
  // A text here means the files could not be written. The rows are already saved, so the run
  // continues and passes the text on in its result.
  const auto folder_copy_unwritten =
      co_await blocking(run, [&] { return write_retranscription_files(ctx.pool, files, rows, run.emit); });

  if (gate && ctx.diarization) {
    // A span run passes no word timings, since those at hand cover only the span and not the whole
    // meeting.
    SpeakerStepInput input{meeting_id, folder, span ? std::vector<speech::WordTiming>{} : std::move(transcribed->words),
                           span.has_value(), gate, attempt};
    auto identifying = run_speaker_identification_step({run, ctx.pool, *ctx.diarization, snapshot}, std::move(input));
    // The error ends the run after the rows and files were written, so they stay. The restore
    // below is not reached; the step was given the snapshot for that reason.
    if (auto speakers = co_await std::move(identifying); !speakers) co_return util::fail(speakers.error());
  } else {
    CZ_INFO("Retranscription: speaker diarization disabled for {}; skipping speaker identification", meeting_id);
  }

  // Runs after identification because old labels are matched against the new speakers' embeddings,
  // which do not exist before it. With the gate off it changes nothing.
  const LabelRestore restored =
      co_await blocking(run, [&] { return restore_retranscription_hand_labels(meeting_id, ctx.pool, snapshot, gate); });
  // Only a full run settles the interrupted notice; a span run leaves it as it is. Failing to do
  // so is logged and does not undo a finished transcription.
  if (!span) {
    auto dismissed = co_await blocking(run, [&] { return dismiss_interrupted_notice(ctx.pool, meeting_id); });
    if (!dismissed) {
      CZ_WARN("Retranscription: could not resolve the interrupted notice of {}: {}", meeting_id, dismissed.error());
    }
  }
  run.report("complete", 100, "Retranscription complete");
  // A span run keeps the saved rows; it reports the rows it added, not every segment it transcribed.
  const std::size_t written = span ? replaced->inserted.size() : records.size();
  co_return RetranscriptionResult{meeting_id, request.language, provider.id, written, duration, restored.dropped,
                                  folder_copy_unwritten};
}

// The returned function keeps a bare pointer to the shell, so the shell must outlive it and its
// running tasks.
RetranscriptionRun retranscription_run_for_shell(shell::Shell& shell) {
  shell::Shell* sh = &shell;
  // This lambda is itself a coroutine: `sh` is stored in the function object and not in the
  // coroutine frame, so that object must stay alive while the body still reads it. The arguments
  // come by value and live in the frame.
  return [sh](std::optional<std::string> job_id, std::string scope_id, RetranscriptionRequest request,
              ResolvedProvider provider,
              util::DiarizationAttemptKind attempt) -> shell::Task<util::Result<RetranscriptionResult>> {
    // Looked up when a run starts and not when the function is built, so a run started without the
    // state fails with an error.
    auto app = sh->state().try_get<database::AppState>();
    if (!app) co_return util::fail("App state not available");
    RetranscriptionRunContext ctx;
    ctx.shell = sh;
    ctx.run = import::batch_run_for_shell(*sh, import::retranscription_profile(), {});
    ctx.pool = app->database_manager.pool();
    ctx.recordings_root = config::get_recordings_root(sh->stores());
    ctx.engines = import::shell_engine_sources(*sh);
    ctx.diarization = import::service_diarization_calls(*sh, ctx.pool);
    // The context is complete except for the progress callback, which run_retranscription sets
    // itself because it depends on the job's ids.
    auto running = run_retranscription(std::move(ctx), std::move(job_id), std::move(scope_id), std::move(request),
                                       std::move(provider), attempt);
    co_return co_await std::move(running);
  };
}

}  // namespace corvane::retranscription
