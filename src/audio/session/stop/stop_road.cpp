#include "audio/session/stop/stop_road.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "audio/common/transcript_gap.h"
#include "audio/recording/save_ledger.h"
#include "audio/session/facade.h"
#include "audio/session/recording_manager.h"
#include "audio/session/stop/held_finish.h"
#include "audio/session/stop/stop_hold.h"
#include "audio/session/transcription_task.h"
#include "config/feature_flags.h"
#include "config/recording_preferences.h"
#include "util/force_quit.h"
#include "util/meeting_folder_path.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/time_format.h"

namespace corvane::audio::session {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::session::stop_road";

using util::OrderedJson;
using Clock = std::chrono::steady_clock;

void emit(shell::Shell& shell, std::string_view event, const OrderedJson& payload) {
  (void)shell.emit(event, payload);
}

void progress(shell::Shell& shell, std::string_view stage, std::string_view message, int percent) {
  emit(shell, "recording-shutdown-progress", shutdown_progress(stage, message, percent));
}

void mark_phase(std::uint8_t phase) { stop_phase::mark(phase); }

shell::Task<bool> timer_wait(std::chrono::milliseconds duration, const CancellationToken& cancel) {
  const auto deadline = Clock::now() + duration;
  while (!cancel.is_cancelled()) {
    auto now = Clock::now();
    if (now >= deadline) co_return true;
    auto step = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100));
    co_await shell::sleep_for(step);
  }
  co_return false;
}

// One value per way a bounded wait can end; the first sent wins.
enum class End : std::uint8_t { Done = 0, Cancelled = 1, TimedOut = 2 };
using EndChannel = shell::Channel<End>;

// Sends TimedOut on `ends` once `limit` elapsed, unless `stop` is cancelled first.
void arm_limit(shell::Shell& shell, const StopRoadServices& services, std::chrono::milliseconds limit,
               std::shared_ptr<EndChannel> ends, CancellationToken stop) {
  auto wait = services.wait;
  shell.runtime().spawn_task([wait, limit, ends, stop]() -> shell::Task<void> {
    auto pending = wait(limit, stop);
    if (co_await std::move(pending)) ends->send(End::TimedOut);
  });
}

// The first end sent on `ends`, or TimedOut once `limit` elapsed.
shell::Task<End> first_end(shell::Shell& shell, const StopRoadServices& services, std::chrono::milliseconds limit,
                           std::shared_ptr<EndChannel> ends) {
  CancellationToken limit_stop;
  arm_limit(shell, services, limit, ends, limit_stop);
  auto receiving = ends->receive();
  auto end = (co_await std::move(receiving)).value_or(End::Done);
  limit_stop.cancel();
  co_return end;
}

}  // namespace

std::chrono::seconds drain_limit(std::uint64_t queued) {
  const auto per_chunk = DRAIN_PER_CHUNK.count();
  const auto max_chunks = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / per_chunk);
  const auto scaled = std::chrono::seconds(static_cast<std::int64_t>(std::min(queued, max_chunks)) * per_chunk);
  return std::max(scaled, DRAIN_MIN_LIMIT);
}

std::string drain_timeout_message(std::chrono::seconds limit) {
  return fmt::format(
      "Transcription processing timed out after {} minutes. Please check system resources and try again.",
      limit.count() / 60);
}

OrderedJson shutdown_progress(std::string_view stage, std::string_view message, int progress) {
  OrderedJson out = OrderedJson::object();
  out["stage"] = std::string(stage);
  out["message"] = std::string(message);
  out["progress"] = progress;
  return out;
}

std::string classify_device_type(std::string_view device_name) {
  std::string lower(device_name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // "bluez" besides the product words: PulseAudio and PipeWire name Bluetooth devices after the BlueZ stack
  // ("bluez_input.…", "bluez_output.…"). "bt " needs its blank so a model number such as "BT-100" stays wired.
  for (std::string_view word : {"bluetooth", "airpods", "beats", "headphones", "bt ", "wireless", "bluez"}) {
    if (lower.find(word) != std::string::npos) return "Bluetooth";
  }
  return "Wired";
}

// What one stop carries from step to step.
struct StopRoad::Carried {
  std::shared_ptr<RecordingManager> manager;
  std::optional<RecordingSettingsSnapshot> snapshot;
  std::optional<std::string> meeting_id;
  std::optional<common::LoggedGap> gap;
  std::optional<std::filesystem::path> folder;
  std::optional<std::string> meeting_name;
  bool auto_save = false;
  bool core_finalize = true;
  bool audio_not_saved = false;
  // The stop's own "audio_not_saved" reached the window (not when the held audio's notice stands in its place).
  bool not_saved_raised = false;
  // A quit's stop before anything was captured: no audio, no recorded part, no transcript.
  bool nothing_recorded = false;
  std::string audio_save = "off";
  // The live transcript list, shared with the listener's writes still queued at the save.
  std::optional<recording::TranscriptSink> transcripts;
  // The saver whose final save failed for want of space, with the audio it still holds.
  std::unique_ptr<recording::RecordingSaver> held_saver;
};

StopRoad::StopRoad(SessionOwner& owner, StopRoadServices services) : owner_(owner), services_(std::move(services)) {
  if (!services_.wait) services_.wait = timer_wait;
  if (!services_.chunks_queued) services_.chunks_queued = [] { return std::uint64_t{0}; };
  if (!services_.chunks_completed) services_.chunks_completed = [] { return std::uint64_t{0}; };
  if (!services_.core_finalize) services_.core_finalize = [] {
    return config::feature_flags::load().effective.get_bool(config::feature_flags::FlagName::CoreFinalize);
  };
  if (!services_.recordings_root) services_.recordings_root = [](shell::Shell& shell) {
    return config::get_recordings_root(shell.stores());
  };
  if (!services_.save_loss_report) services_.save_loss_report = []() -> std::optional<SaveLossReport> {
    auto report = recording::last_report();
    if (!report) return std::nullopt;
    return recording::notice_view(*report);
  };
}

std::function<shell::Task<util::Result<StopOutcome>>(shell::Shell&, std::filesystem::path)> StopRoad::sequence() {
  return [this](shell::Shell& shell, std::filesystem::path path) { return stop_recording(shell, std::move(path)); };
}

shell::Task<util::Result<StopOutcome>> StopRoad::stop_recording(shell::Shell& shell, std::filesystem::path) {
  CZ_INFO("Starting optimized recording shutdown - ensuring ALL transcript chunks are preserved");
  StopRelease release(owner_);
  if (!capture_live(owner_.phase_word())) {
    if (services_.clear_detection_rearm) services_.clear_detection_rearm();
    auto pending = stop_when_not_recording(owner_, std::move(release), services_.track_noop_stop);
    auto outcome = co_await std::move(pending);
    co_return outcome;
  }

  mark_phase(stop_phase::GuardAcquired);
  mark_phase(stop_phase::OverlayHide);
  emit(shell, "recording-stopping-started", OrderedJson(true));
  progress(shell, "stopping_audio", "Stopping audio capture...", 20);
  mark_phase(stop_phase::StoppingStarted);

  Carried carried;
  carried.manager = owner_.take_manager();
  // Should this stop outlast the exit's wait, the exit keeps what its saver still buffers.
  stop_hold().hold_manager(carried.manager);
  mark_phase(stop_phase::ManagerTaken);
  if (carried.manager) carried.snapshot = carried.manager->state()->get_settings_snapshot();
  if (carried.snapshot) {
    CZ_INFO("[snapshot] Using locked snapshot for stop: provider='{}', diarization_enabled={}, captured_at={}",
            carried.snapshot->provider, carried.snapshot->diarization_enabled,
            util::rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(carried.snapshot->captured_at)));
  } else {
    CZ_WARN("[snapshot] No settings snapshot found at stop time - will fall back to live API read");
  }
  CZ_INFO("Releasing the capture flag in the session owner");
  owner_.submit(command::CaptureReleased{}, Clock::now());
  mark_phase(stop_phase::IsRecordingFalse);

  // A force quit transcribes nothing more: the live worker stops before the flush below hands it the last chunk,
  // so that no inference holds the stop, or the exit after it.
  if (util::FORCE_QUIT_REQUESTED.load()) owner_.abort_transcription_task();
  auto shutting = shut_down_capture(shell, carried);
  co_await std::move(shutting);

  carried.meeting_id = owner_.cells().active_meeting_id();
  progress(shell, "processing_transcripts", "Processing remaining transcript chunks...", 40);
  mark_phase(stop_phase::DrainStarted);
  auto draining = drain(shell, carried);
  co_await std::move(draining);
  mark_phase(stop_phase::DrainDone);

  auto unloading = unload_model(carried, shell);
  co_await std::move(unloading);
  mark_phase(stop_phase::ModelUnloaded);

  if (carried.manager) {
    const auto& state = *carried.manager->state();
    MeetingEndedMetrics metrics;
    metrics.total_duration_s = state.get_recording_duration().value_or(0.0);
    if (auto frozen = state.active_duration_at_stop()) metrics.active_duration_s = frozen->first;
    else metrics.active_duration_s = state.get_active_recording_duration().value_or(0.0);
    metrics.pause_duration_s = state.get_total_pause_duration();
    metrics.chunks_processed = state.get_stats().chunks_sent;
    metrics.live_segments = carried.manager->saver().get_transcript_segments().size();
    metrics.had_fatal_error = state.has_fatal_error();
    if (carried.snapshot) metrics.provider = carried.snapshot->provider;
    if (auto mic = state.get_microphone_device()) metrics.mic_device_type = classify_device_type(mic->name);
    if (auto sys = state.get_system_device()) metrics.system_device_type = classify_device_type(sys->name);
    CZ_INFO("Collecting metrics for meeting end");
    if (services_.report_meeting_ended) {
      auto report = services_.report_meeting_ended;
      shell.runtime().spawn([report, metrics, &shell] { report(shell, metrics); });
    }
  }
  mark_phase(stop_phase::MetricsDone);
  progress(shell, "finalizing", "Finalizing recording and cleaning up resources...", 90);

  auto saving = save(shell, carried);
  co_await std::move(saving);
  mark_phase(stop_phase::SaveDone);

  auto handing = hand_over(shell, carried);
  co_await std::move(handing);
  stop_hold().clear();

  owner_.cells().clear_active_meeting_id();
  if (services_.update_tray_menu) {
    auto refresh = services_.update_tray_menu;
    shell.runtime().spawn([refresh, &shell] { refresh(shell); });
  }
  release.release();
  mark_phase(stop_phase::GuardDropped);
  OrderedJson finished = OrderedJson::object();
  finished["meetingId"] = carried.meeting_id ? OrderedJson(*carried.meeting_id) : OrderedJson(nullptr);
  emit(shell, "recording-stopping-finished", finished);
  mark_phase(stop_phase::StoppingFinished);
  stop_phase::emit_timing();
  CZ_INFO("Recording stopped successfully");
  co_return StopOutcome::stopped();
}

shell::Task<void> StopRoad::shut_down_capture(shell::Shell& shell, Carried& carried) {
  if (!carried.manager) {
    CZ_WARN("No recording manager found to stop");
  } else {
    CZ_INFO("Using FORCE FLUSH to eliminate pipeline accumulation delays");
    auto manager = carried.manager;
    auto stopping = shell.runtime().spawn_blocking([manager] { manager->stop_streams_and_force_flush(); });
    co_await std::move(stopping);
  }
  CZ_INFO("Audio streams stopped successfully - no more chunks will be created");
  if (carried.manager) {
    if (auto recorder = carried.manager->take_live_diarization()) {
      if (const auto& folder = carried.manager->saver().meeting_folder()) recorder->set_meeting_folder(*folder);
      CZ_INFO("[diarization-staging] sealing live precompute recorder after pipeline flush");
      recorder->seal();
    }
  }
  mark_phase(stop_phase::DiarizationSealed);
}

shell::Task<void> StopRoad::drain(shell::Shell& shell, Carried& carried) {
  auto task = owner_.take_transcription_task();
  if (!task) {
    CZ_INFO("No transcription task found to wait for");
    co_return;
  }
  auto token = transcription_drain::begin();
  // A force quit does not wait for transcripts (a quit asked for after this begin ends the drain itself): the
  // chunks left count as ended by the user, as when the person ends the wait.
  if (util::FORCE_QUIT_REQUESTED.load()) token.cancel();

  CancellationToken ticker_stop;
  {
    auto wait = services_.wait;
    shell::Shell* sh = &shell;
    const auto began = Clock::now();
    shell.runtime().spawn_task([wait, ticker_stop, sh, began, token]() -> shell::Task<void> {
      for (;;) {
        auto pending = wait(DRAIN_TICK, ticker_stop);
        if (!co_await std::move(pending)) co_return;
        // A quit signal leaves live transcription a short while only: the session manager's kill would
        // otherwise come before the save below.
        if (!token.is_cancelled() && transcription_drain::past_quit_bound(began, Clock::now())) {
          CZ_WARN("Quit signal: live transcription had {} s; ending the wait for it",
                  transcription_drain::QUIT_DRAIN_LIMIT.count());
          token.cancel();
        }
        auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
        auto payload = shutdown_progress("processing_transcripts",
                                         fmt::format("Processing transcripts... ({}s elapsed)", elapsed), 40);
        payload["detailed"] = true;
        payload["elapsed_seconds"] = elapsed;
        emit(*sh, "recording-shutdown-progress", payload);
      }
    });
  }

  const std::uint64_t queued = services_.chunks_queued();
  const auto limit = drain_limit(queued);
  CZ_INFO("Waiting for transcription with dynamic timeout: {}s ({} chunks × 30s, min 600s)", limit.count(), queued);
  auto ends = std::make_shared<EndChannel>();
  auto result = std::make_shared<util::Status>(util::ok());
  token.on_cancel([ends] { ends->send(End::Cancelled); });
  task->on_end([ends, result](const util::Status& status) {
    *result = status;
    ends->send(End::Done);
  });
  auto ending = first_end(shell, services_, limit, ends);
  const End end = co_await std::move(ending);
  transcription_drain::finish();

  auto left_untranscribed = [&](std::string reason) {
    const std::uint64_t completed = services_.chunks_completed();
    auto spans = owner_.cells().take_dispatched_spans();
    // The pipeline notes every speech chunk it hands over; those the worker never took (a force quit stops it
    // before the flush hands over the speech still open) count as well.
    const std::uint64_t queued_now = std::max<std::uint64_t>(services_.chunks_queued(), spans.size());
    if (reason == "timed_out") {
      owner_.cells().note_incomplete_chunks(queued_now > completed ? queued_now - completed : 0);
    } else {
      (void)transcription_drain::note_ended_by_user(owner_.cells(), queued_now, completed);
    }
    if (auto gap = common::untranscribed_tail(spans, completed)) carried.gap = common::logged(*gap, std::move(reason));
  };

  switch (end) {
    case End::Done:
      if (*result) {
        CZ_INFO("Transcription task completed (see worker accounting log for emitted vs completed)");
      } else {
        CZ_WARN("Transcription task completed with error: {}", result->error());
      }
      break;
    case End::TimedOut: {
      CZ_ERROR("TIMEOUT: Transcription did not complete in {} seconds ({} chunks)", limit.count(), queued);
      left_untranscribed("timed_out");
      CZ_ERROR("This may indicate a database deadlock or system resource exhaustion");
      OrderedJson payload = OrderedJson::object();
      payload["message"] = drain_timeout_message(limit);
      emit(shell, "transcription-timeout-error", payload);
      // A task left running after its stop would go on feeding the next recording's counters and rows.
      task->abort();
      break;
    }
    case End::Cancelled:
      left_untranscribed("ended_by_user");
      task->abort();
      break;
  }
  ticker_stop.cancel();
}

shell::Task<std::optional<std::string>> StopRoad::unload_provider(const Carried& carried, shell::Shell& shell) {
  if (carried.snapshot) {
    CZ_INFO("[snapshot] Using locked provider '{}' for model unload (ignores any mid-recording toggle)",
            carried.snapshot->provider);
    co_return carried.snapshot->provider;
  }
  if (!services_.configured_provider) co_return std::nullopt;
  // The read may sit behind a locked database; the stop gives it CONFIG_READ_LIMIT and goes on without it.
  auto ends = std::make_shared<EndChannel>();
  auto read = std::make_shared<util::Result<std::optional<std::string>>>(std::nullopt);
  auto reader = services_.configured_provider;
  shell::Shell* sh = &shell;
  shell.runtime().spawn_task([reader, sh, ends, read]() -> shell::Task<void> {
    auto reading = reader(*sh);
    *read = co_await std::move(reading);
    ends->send(End::Done);
  });
  auto ending = first_end(shell, services_, CONFIG_READ_LIMIT, ends);
  const End end = co_await std::move(ending);
  if (end == End::TimedOut) {
    CZ_WARN("Timeout getting transcript config (fallback read) - database may be locked");
    co_return std::nullopt;
  }
  if (!*read) {
    CZ_WARN("Failed to get transcript config (fallback read): {}", read->error());
    co_return std::nullopt;
  }
  co_return **read;
}

shell::Task<void> StopRoad::unload_model(const Carried& carried, shell::Shell& shell) {
  progress(shell, "unloading_model", "Unloading speech recognition model...", 70);
  // The unload waits for an inference still running; after a force quit or a quit signal the process ends and
  // frees the model.
  if (util::FORCE_QUIT_REQUESTED.load() || transcription_drain::quit_bound_since()) {
    CZ_INFO("Force quit: the transcription model is left to the exit");
    co_return;
  }
  CZ_INFO("All transcript chunks processed. Now safely unloading transcription model...");
  auto choosing = unload_provider(carried, shell);
  const std::optional<std::string> provider = co_await std::move(choosing);
  const bool parakeet = provider && *provider == "parakeet";
  const std::string_view name = parakeet ? "Parakeet" : "Whisper";
  CZ_INFO("Unloading {} model...", name);
  auto& source = parakeet ? services_.parakeet : services_.whisper;
  std::optional<EngineUnload> engine;
  if (source) engine = source();
  if (!engine) {
    CZ_WARN("No {} engine found to unload model", name);
    co_return;
  }
  std::string model = "unknown";
  if (engine->current_model) {
    auto reading = engine->current_model();
    std::optional<std::string> current = co_await std::move(reading);
    if (current) model = std::move(*current);
  }
  CZ_INFO("Current {} model before unload: '{}'", name, model);
  bool unloaded = false;
  if (engine->unload) {
    auto unloading = engine->unload();
    unloaded = co_await std::move(unloading);
  }
  if (unloaded) {
    CZ_INFO("{} model '{}' unloaded successfully", name, model);
  } else {
    CZ_WARN("Failed to unload {} model '{}'", name, model);
  }
}

shell::Task<void> StopRoad::save(shell::Shell& shell, Carried& carried) {
  carried.core_finalize = services_.core_finalize();
  mark_phase(stop_phase::SaveStarted);
  if (!carried.manager) {
    CZ_INFO("No recording manager available for cleanup");
    carried.audio_save = "off";
    co_return;
  }
  CZ_INFO("Performing final cleanup and saving recording data");
  auto manager = carried.manager;
  carried.folder = manager->saver().meeting_folder();
  carried.meeting_name = manager->saver().meeting_name();
  carried.auto_save = manager->auto_save();
  carried.transcripts = manager->saver().transcript_sink();
  if (carried.gap && carried.folder) stop_hold().hold_gap(*carried.folder, *carried.gap);

  auto ends = std::make_shared<EndChannel>();
  auto saved = std::make_shared<util::Status>(util::ok());
  // Read with the save, on its blocking thread: whether the folder holds a part the audio can be made from (a
  // failed save's to rebuild from; none at all when nothing was captured).
  auto holds_parts = std::make_shared<bool>(false);
  shell.runtime().spawn_blocking_detached([manager, ends, saved, holds_parts] {
    *saved = manager->save_recording_only();
    *holds_parts = manager->saver().holds_recorded_parts();
    ends->send(End::Done);
  });
  auto ending = first_end(shell, services_, services_.save_limit, ends);
  const End end = co_await std::move(ending);
  // From here the saver is dropped or handed on: the exit has nothing of it to keep.
  stop_hold().release_manager();

  StopSaveOutcome outcome;
  if (end == End::TimedOut) {
    CZ_ERROR("TIMEOUT: Recording save did not complete in 5 minutes");
    CZ_ERROR("File I/O may be blocked on slow disk - continuing shutdown anyway");
    outcome.kind = StopSaveOutcome::Kind::TimedOut;
    if (services_.abandon_save) services_.abandon_save(*manager);
  } else if (!*saved) {
    CZ_WARN("Error during recording cleanup (transcripts preserved): {}", saved->error());
    outcome.kind = StopSaveOutcome::Kind::Failed;
    // Written means the folder holds something the audio can be made from (a saved checkpoint, a raw track); a
    // folder with metadata and transcripts only tells the person that no audio was saved.
    outcome.folder_written = carried.folder.has_value() && *holds_parts;
  } else {
    CZ_INFO("Recording data saved successfully during cleanup");
    mark_phase(stop_phase::AudioFinalized);
    // A quit in the recording's first moments: the saver had no audio to merge ("No audio checkpoints"), the folder
    // holds no part and no segment was transcribed. Such a meeting is not kept, as an exit before its stop
    // would not have kept it either.
    const bool quitting = util::FORCE_QUIT_REQUESTED.load() || transcription_drain::quit_bound_since().has_value();
    carried.nothing_recorded = quitting && !*holds_parts && !manager->saver().mixed_written() &&
                               manager->saver().get_transcript_segments().empty();
    if (carried.nothing_recorded) CZ_INFO("[STOP] nothing was recorded before the quit; the meeting is not kept");
  }

  std::optional<SaveLossReport> report;
  if (carried.auto_save && carried.folder && outcome.kind != StopSaveOutcome::Kind::TimedOut) {
    report = services_.save_loss_report();
  }
  const bool rebuild = services_.rebuild_next_launch ? services_.rebuild_next_launch() : carried.core_finalize;
  auto notice = stop_save_notice(carried.auto_save, outcome, report, rebuild);
  if (!carried.auto_save) carried.audio_save = "off";
  else if (outcome.kind != StopSaveOutcome::Kind::Saved) carried.audio_save = "not_saved";
  else if (notice && notice->code == "audio_saved_partially") carried.audio_save = "partial";
  else carried.audio_save = "saved";
  // A full disk: the audio the saver still holds outlives the recording until it can be written.
  const bool held = end != End::TimedOut && manager->saver().final_save_held();
  if (notice) {
    carried.audio_not_saved = notice->code == NOTICE_AUDIO_NOT_SAVED;
    // While the mix's audio waits for room its notice alone speaks for the meeting: it is saved while the program
    // runs, not rebuilt at the next launch (the row stays 'interrupted' until then all the same).
    if (carried.audio_not_saved && held && manager->saver().final_audio_held()) {
      CZ_INFO("[NOTICE] code={} not raised: the audio waits for room", NOTICE_AUDIO_NOT_SAVED);
    } else {
      carried.not_saved_raised =
          emit_recording_notice(shell, notice_limiter(), *notice, std::chrono::steady_clock::now()) &&
          carried.audio_not_saved;
    }
  }
  if (held) carried.held_saver = manager->take_saver();

  // The manager's release blocks (threads, encoders); a timed-out save still holds it and releases it last.
  carried.manager.reset();
  auto dropping = shell.runtime().spawn_blocking([m = std::move(manager)]() mutable { m.reset(); });
  if (end != End::TimedOut) co_await std::move(dropping);
}

shell::Task<void> StopRoad::hand_over(shell::Shell& shell, Carried& carried) {
  // The exit writes the gap itself when it ended its wait for this stop first.
  if (carried.gap && carried.folder && stop_hold().claim_gap_for_stop()) {
    auto folder = *carried.folder;
    auto gap = *carried.gap;
    auto id = carried.meeting_id.value_or("none");
    auto at = util::rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
    auto persisting = shell.runtime().spawn_blocking([folder, gap, at] { return common::persist(folder, gap, at); });
    auto persisted = co_await std::move(persisting);
    if (!persisted) {
      CZ_WARN("[TX_GAP] not persisted ({})", util::redact_paths_in_text(persisted.error()));
    } else if (!*persisted) {
      CZ_WARN("[TX_GAP] not persisted (no metadata.json)");
    } else {
      CZ_INFO("[TX_GAP] persisted meeting_id={} start_s={:.2} end_s={:.2} reason={}", id, gap.gap.start_s,
              gap.gap.end_s, gap.reason);
    }
  }

  if (auto listener = owner_.take_transcript_listener()) {
    shell.listeners().unlisten(*listener);
    CZ_INFO("Unregistered transcript-update event listener");
  }
  if (services_.detection_stop_tracking) services_.detection_stop_tracking();
  owner_.cells().bind_detection_origin(std::nullopt);
  CZ_INFO("Cleared meeting detection tracking state");

  const bool both = carried.folder && carried.meeting_name;
  CZ_INFO("Preparing recording metadata for frontend save");
  CZ_INFO("Folder path: {}", both ? util::redact_path(*carried.folder) : std::string("None"));
  CZ_INFO("Meeting name chars: {}", both ? carried.meeting_name->size() : 0);
  CZ_INFO("Database row is written by finalize_at_stop below; the frontend save replaces only the transcript rows");
  progress(shell, "complete",
           carried.audio_not_saved ? "Recording stopped. The audio file could not be saved."
                                   : "Recording stopped successfully",
           100);

  const std::uint64_t incomplete = owner_.cells().incomplete_chunks();
  owner_.cells().reset_incomplete_chunks();
  const OrderedJson meeting_id = carried.meeting_id ? OrderedJson(*carried.meeting_id) : OrderedJson(nullptr);
  OrderedJson incomplete_payload = OrderedJson::object();
  incomplete_payload["meetingId"] = meeting_id;
  incomplete_payload["incompleteChunks"] = incomplete;
  emit(shell, "recording-transcript-incomplete", incomplete_payload);

  OrderedJson stopped = OrderedJson::object();
  stopped["message"] = "Recording stopped - frontend will save after all transcripts received";
  stopped["folder_path"] = both ? OrderedJson(carried.folder->string()) : OrderedJson(nullptr);
  stopped["meeting_name"] = both ? OrderedJson(*carried.meeting_name) : OrderedJson(nullptr);
  stopped["snapshot_diarization"] = carried.snapshot ? carried.snapshot->diarization_enabled : false;
  stopped["audio_save"] = carried.audio_save;
  if (auto sent = shell.emit("recording-stopped", stopped); !sent) {
    CZ_WARN("[STOP] recording-stopped emit failed: {}", sent.error());
  }
  mark_phase(stop_phase::StoppedEmitted);

  // The exit took this stop over and abandoned its save: the row is not finalised from a folder the save never
  // completed, but left 'recording' for the next launch's repair, which rebuilds the audio the exit wrote.
  const bool taken_over = stop_hold().taken_over();
  if (taken_over) {
    CZ_WARN("[FINALIZE] the exit took over this stop; meeting {} is left for the next launch's repair",
            carried.meeting_id.value_or("none"));
  }
  if (carried.meeting_id && !taken_over) {
    // Transcript updates that arrived before the listener went may still be on their way to the file that the
    // finalisation reads.
    auto& writes = owner_.transcript_writes();
    if (writes.count() > 0) {
      CZ_INFO("Waiting for {} queued transcript write(s) before finalising", writes.count());
      auto waiting = shell.runtime().spawn_blocking([&writes] { return writes.wait_idle(TRANSCRIPT_WRITES_LIMIT); });
      if (!co_await std::move(waiting)) {
        CZ_WARN("Transcript writes still running after {} s; finalising with the file as it is",
                TRANSCRIPT_WRITES_LIMIT.count() / 1000);
      }
    }
    StopFinalization f;
    f.meeting_id = *carried.meeting_id;
    f.folder = carried.folder;
    if (carried.folder) {
      f.stored_folder = util::relativize_meeting_folder(*carried.folder, services_.recordings_root(shell));
    }
    f.status = carried.audio_not_saved ? "interrupted" : "completed";
    f.core_finalize = carried.core_finalize;
    f.nothing_recorded = carried.nothing_recorded;
    if (carried.transcripts) {
      for (const auto& segment : recording::get_transcript_segments(*carried.transcripts->segments)) {
        f.live_segments.push_back(recording::to_stored(segment));
      }
    }
    auto finalize = services_.finalize;
    if (!finalize) finalize = [](shell::Shell&, const StopFinalization& f) {
      CZ_WARN("[FINALIZE] no database step installed; the meeting row of {} is left as it is", f.meeting_id);
    };
    auto finalizing = shell.runtime().spawn_blocking([finalize, &shell, f] { finalize(shell, f); });
    co_await std::move(finalizing);
    bool transcripts_owed = false;
    if (auto write = services_.write_transcripts_from_rows; write && !f.nothing_recorded) {
      auto writing = shell.runtime().spawn_blocking([write, &shell, f] { return write(shell, f); });
      if (auto written = co_await std::move(writing); !written) {
        CZ_WARN("[FINALIZE] the transcript files of {} lag the rows ({})", f.meeting_id,
                util::redact_paths_in_text(written.error()));
        transcripts_owed = true;
      }
    }
    if (carried.held_saver || transcripts_owed) {
      HeldFinishServices held;
      held.wait = services_.wait;
      held.finalize = services_.finalize;
      held.write_transcripts_from_rows = services_.write_transcripts_from_rows;
      held.interval = services_.held_retry_interval;
      held.display_title = services_.display_title;
      hold_finish(shell, HeldFinish{std::move(carried.held_saver), f, transcripts_owed, carried.not_saved_raised},
                  std::move(held));
    }
  }
  mark_phase(stop_phase::DbSeeded);
}

namespace {
std::mutex g_road_mutex;
std::shared_ptr<StopRoad> g_road;
}  // namespace

std::shared_ptr<StopRoad> stop_road() {
  std::lock_guard lock(g_road_mutex);
  if (!g_road) g_road = std::make_shared<StopRoad>(owner());
  return g_road;
}

void install_stop_road(StopRoadServices services, StopServices facade) {
  if (!services.update_tray_menu) services.update_tray_menu = facade.update_tray_menu;
  if (!services.track_noop_stop) services.track_noop_stop = facade.track_noop_stop;
  auto road = std::make_shared<StopRoad>(owner(), std::move(services));
  {
    std::lock_guard lock(g_road_mutex);
    g_road = road;
  }
  // The facade keeps the road alive through its sequence.
  facade.stop_sequence = [road](shell::Shell& shell, std::filesystem::path path) {
    return road->stop_recording(shell, std::move(path));
  };
  install_stop_services(std::move(facade));
}

shell::Task<void> auto_stop_after_fatal_error(shell::Shell& shell, std::shared_ptr<StopFacade> facade) {
  StopRecordingOptions options;
  options.event_name = "recording-stop-complete";
  auto pending = facade->stop(shell, Origin::FatalError, std::move(options));
  auto result = co_await std::move(pending);
  if (!result) CZ_ERROR("auto-stop after fatal recording error failed: {}", result.error());
}

std::function<void()> fatal_auto_stop(shell::Shell& shell, std::shared_ptr<StopFacade> facade) {
  shell::Shell* sh = &shell;
  return [sh, facade] {
    sh->runtime().spawn_task([sh, facade]() -> shell::Task<void> { return auto_stop_after_fatal_error(*sh, facade); });
  };
}

namespace {

util::Status pause_or_resume(shell::Shell& shell, SessionOwner& owner,
                             const std::function<void(shell::Shell&)>& update_tray_menu, bool pause) {
  if (pause) CZ_INFO("Pausing recording");
  else CZ_INFO("Resuming recording");
  if (!capture_live(owner.phase_word())) return util::fail("No recording is currently active");
  return owner.with_manager_slot([&](const std::shared_ptr<RecordingManager>& manager) -> util::Status {
    if (!manager) return util::fail("No recording manager found");
    if (pause) CZ_INFO("Pausing recording");
    else CZ_INFO("Resuming recording");
    auto changed = pause ? manager->state()->pause_recording() : manager->state()->resume_recording();
    if (!changed) return util::fail(changed.error());
    OrderedJson payload = OrderedJson::object();
    payload["message"] = pause ? "Recording paused" : "Recording resumed";
    if (auto sent = shell.emit(pause ? "recording-paused" : "recording-resumed", payload); !sent) {
      return util::fail(sent.error());
    }
    if (update_tray_menu) {
      auto refresh = update_tray_menu;
      shell.runtime().spawn([refresh, &shell] { refresh(shell); });
    }
    if (pause) CZ_INFO("Recording paused successfully");
    else CZ_INFO("Recording resumed successfully");
    return util::ok();
  });
}

}  // namespace

util::Status pause_recording(shell::Shell& shell, SessionOwner& owner,
                             const std::function<void(shell::Shell&)>& update_tray_menu) {
  return pause_or_resume(shell, owner, update_tray_menu, true);
}

util::Status resume_recording(shell::Shell& shell, SessionOwner& owner,
                              const std::function<void(shell::Shell&)>& update_tray_menu) {
  return pause_or_resume(shell, owner, update_tray_menu, false);
}

}  // namespace corvane::audio::session
