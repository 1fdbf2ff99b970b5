/*
 * Carries a start from the caller to a live recording. `start` waits for the local engine and has
 * `begin` submit Start; `run` then brings capture up and either finalizes it or reports the
 * failure, and both outcomes end by dropping the start guard and calling `start_released`.
 * Whatever may still refuse the start happens in `begin` or `bring_up_capture`; once capture is
 * open, `finalize` logs its failures and carries on. Device look-ups, the opening of capture and
 * the row insert run on blocking workers. What the stop needs is left in the `SessionOwner`:
 * phase, meeting id, manager slot and listener id.
 */
#include "audio/session/start/start_road.h"

#include <mutex>

#include "audio/devices/device_discovery.h"
#include "audio/recording/meeting_folder.h"
#include "audio/session/facade.h"
#include "audio/session/meeting_name.h"
#include "audio/session/notices.h"
#include "audio/session/stop/stop_road.h"
#include "audio/session/track_supervision.h"
#include "speech/batch/transcript_update.h"
#include "config/batch_audio_slot.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "database/meetings_repository.h"
#include "shell/state.h"
#include "util/meeting_folder_path.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/time_format.h"
#include "util/uuid.h"

namespace corvane::audio::session {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::session::start";
}  // namespace
namespace {

using util::OrderedJson;

// A device whose name cannot be read counts as no device, because the callers build their
// `AudioDevice` from the name.
std::optional<std::string> default_name_of(std::optional<capture::HostDevice> device) {
  if (!device) return std::nullopt;
  auto name = devices::device_name(*device);
  if (!name) return std::nullopt;
  return *name;
}

// Verdicts without a case of their own, StartPending among them, get the general text.
std::string refusal_text(Verdict verdict) {
  switch (verdict) {
    case Verdict::AlreadyActive: return "Recording already in progress";
    case Verdict::StillStopping: return "Previous recording is still saving. Try again in a moment.";
    case Verdict::IntentExpired: return std::string(START_REQUEST_EXPIRED);
    case Verdict::OwnerPoisoned: return "Recording is unavailable after an error. Restart Corvane.";
    default: return std::string(RECORDING_CANNOT_START);
  }
}

// Adding the prefix twice has no effect, so callers need not know whether it is there. A failed
// opening leaves `bring_up_capture` with the prefix, a failed model validation leaves it bare, and
// the command passes both through here.
std::string with_prefix(const std::string& error) {
  return error.starts_with(START_FAILED_PREFIX) ? error : std::string(START_FAILED_PREFIX) + error;
}

// The clean-up has three outcomes: an error, true for a removed folder, and false for one that was
// kept because it holds more than its metadata. They are logged and not returned, so the caller
// still reports the error that made the start fail.
void remove_folder_of_failed_start(const std::filesystem::path& folder, const std::filesystem::path& root) {
  auto removed = recording::remove_unused_meeting_folder(folder, root);
  if (!removed) {
    CZ_WARN("[start_recording] the meeting folder of the failed start was kept ({})",
            util::redact_paths_in_text(removed.error()));
  } else if (*removed) {
    CZ_INFO("[start_recording] removed the meeting folder of the failed start: {}", util::redact_path(folder));
  } else {
    CZ_INFO("[start_recording] the meeting folder of the failed start holds more than its metadata; kept");
  }
}

}  // namespace

// Both results may stay empty, and a missing device is not an error here. The microphone comes
// from the requested name or else the default input; the system side comes from the default output
// whatever name was asked for. With "A" requested but not found and "B" as default input, the
// microphone is "B".
ResolvedDevices resolve_named_devices(capture::AudioHost& host, const DeviceChoice& choice) {
  ResolvedDevices out;
  if (choice.mic_device_name) {
    devices::AudioDevice wanted{*choice.mic_device_name, devices::DeviceType::Input, {}};
    if (devices::get_device_and_config(host, wanted)) {
      out.microphone = wanted;
    } else {
      CZ_WARN("[start_recording] Requested mic '{}' not enumerated — falling back to system default (same logic as "
              "mid-recording disconnect fallback)",
              util::redact_device(*choice.mic_device_name));
    }
  }
  // Reached with an empty microphone both when none was named and when the named one was not
  // found.
  if (!out.microphone) {
    if (auto name = default_name_of(host.default_input())) {
      CZ_INFO("[start_recording] Using default input device: '{}'", util::redact_device(*name));
      out.microphone = devices::AudioDevice{*name, devices::DeviceType::Input, {}};
    } else {
      CZ_WARN("[start_recording] No default input device available: No default input device found");
    }
  }
  if (choice.system_device_name) {
    CZ_DEBUG("[start_recording] Ignoring user-specified system device '{}' — system audio is always the monitor of "
             "the default output",
             util::redact_device(*choice.system_device_name));
  }
  if (auto name = default_name_of(host.default_output())) {
    CZ_INFO("[start_recording] System audio always uses default output: '{}' (recorded from its monitor, following "
            "the default output when it changes)",
            util::redact_device(*name));
    out.system = devices::AudioDevice{*name, devices::DeviceType::Output, {}};
  } else {
    CZ_WARN("[start_recording] No default output device available — system audio will not be recorded: No default "
            "output device found");
  }
  return out;
}

std::string default_meeting_name(std::chrono::system_clock::time_point now) {
  return "Meeting " + util::format_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(now), "%Y-%m-%d_%H-%M-%S", util::TimeZone::Local);
}

// Without a newline `find` gives npos and the whole text is kept. "a\r\nb" gives "a", and an empty
// text stays empty.
std::string first_line(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// A missing id is written as an explicit null, so the `meetingId` key is present in both cases.
OrderedJson recording_error_payload(const std::optional<std::string>& meeting_id, std::string_view message) {
  OrderedJson out = OrderedJson::object();
  out["meetingId"] = meeting_id ? OrderedJson(*meeting_id) : OrderedJson(nullptr);
  out["message"] = std::string(message);
  return out;
}

// A payload that does not parse gives nullopt, and the listener then drops the event. The segment
// id follows from the sequence number (7 gives "seg_7"), so an update repeated under the same
// number gets the same id. The wall-clock field is the moment the update was received, while the
// audio times come from the payload.
std::optional<recording::TranscriptSegment> segment_from_update(const OrderedJson& payload,
                                                                std::chrono::system_clock::time_point now) {
  auto update = speech::batch::transcript_update_from_json(payload);
  if (!update) return std::nullopt;
  recording::TranscriptSegment s;
  s.id = "seg_" + std::to_string(update->sequence_id);
  s.text = update->text;
  s.audio_start_time = update->audio_start_time;
  s.audio_end_time = update->audio_end_time;
  s.duration = update->duration;
  s.display_time = update->timestamp;
  s.wall_clock_rfc3339 = util::rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(now));
  s.confidence = update->confidence;
  s.sequence_id = update->sequence_id;
  s.speaker = update->speaker;
  if (update->word_timestamps) s.words = *update->word_timestamps;
  return s;
}

// Services that the road calls without testing them get a default here. `neighbours`,
// `prepare_manager` and `start_worker` may stay unset and are tested where they are used;
// `device_road`, `volume_probe` and `system_audio_permission` are handed on as they are. An unset
// `validate_model` accepts every model.
StartRoad::StartRoad(SessionOwner& owner, StartServices services) : owner_(owner), services_(std::move(services)) {
  if (!services_.validate_model) {
    services_.validate_model = [](shell::Shell&, const TranscriptSettings&, bool) -> shell::Task<util::Status> {
      co_return util::ok();
    };
  }
  if (!services_.runtime_error_services) services_.runtime_error_services = [](shell::Shell& shell,
                                                                             std::weak_ptr<RecordingState>) {
    RuntimeErrorServices out;
    out.auto_stop = fatal_auto_stop(shell, stop_facade());
    return out;
  };
  if (!services_.manager_deps) services_.manager_deps = [] { return ManagerDeps{}; };
  if (!services_.verify_microphone) services_.verify_microphone = []() -> util::Status {
    auto host = capture::process_host();
    if (!host) return util::fail("no audio host");
    return devices::verify_microphone_access(*host);
  };
  if (!services_.transcript_settings) services_.transcript_settings = [](shell::Shell& shell) {
    return read_transcript_settings(shell);
  };
  if (!services_.reissue_auto_stop) services_.reissue_auto_stop = [](shell::Shell& shell) -> shell::Task<void> {
    auto facade = stop_facade();
    auto pending = facade->reissue_auto_stop(shell);
    co_await std::move(pending);
  };
  if (!services_.acquire_guard) services_.acquire_guard = []() -> util::Result<std::shared_ptr<void>> {
    auto guard = config::batch_audio_slot().acquire_recording_start_guard();
    if (!guard) return util::fail(guard.error());
    // The guard is stored behind a `void` pointer, yet `make_shared` remembers its real type, so
    // dropping the last reference still runs the `RecordingStartGuard` destructor.
    return std::shared_ptr<void>(std::make_shared<config::RecordingStartGuard>(std::move(*guard)));
  };
  if (!services_.auto_save) services_.auto_save = [](shell::Shell& shell) {
    return config::load_recording_preferences(shell.stores()).auto_save;
  };
  if (!services_.recordings_root) services_.recordings_root = [](shell::Shell& shell) {
    return config::get_recordings_root(shell.stores());
  };
  if (!services_.insert_row) services_.insert_row = [](shell::Shell& shell, const std::string& id,
                                                       const std::string& title,
                                                       const std::optional<std::string>& folder) -> util::Status {
    auto app = shell.state().try_get<database::AppState>();
    // Without an open database the insert fails, which `finalize` logs while the recording goes
    // on.
    if (!app) return util::fail("the database is not open");
    return database::MeetingsRepository::insert_recording_row(app->database_manager.pool(), id, title, folder);
  };
}

RecordingNeighbours StartRoad::neighbours() const {
  return services_.neighbours ? *services_.neighbours : recording_neighbours();
}

// Start is submitted first, so a refused start takes no guard, mints no id and leaves the cells as
// they were. From an Applied verdict on, the owner counts this start as running, so a failure here
// has to go through `start_released` before it returns.
util::Result<std::string> StartRoad::begin(Origin origin, std::optional<Instant> intent) {
  StartRequest request{intent, util::random_uuid_v4(), origin};
  auto t = owner_.submit(command::Start{std::move(request)}, std::chrono::steady_clock::now());
  if (t.verdict != Verdict::Applied) return util::fail(refusal_text(t.verdict));
  auto guard = services_.acquire_guard();
  if (!guard) {
    start_released(owner_);
    return util::fail(guard.error());
  }
  guard_ = std::move(*guard);
  auto now_ms = util::to_unix_millis(util::now_utc());
  // The clamp to 0 matters because the value becomes unsigned: a clock reading -1 ms would
  // otherwise turn into 18446744073709551615.
  auto id = owner_.cells().mint_meeting_id(static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0)));
  // The chunk count and the dispatched spans belong to one recording. They are emptied before
  // capture opens, so that nothing left by the previous recording is counted for this one.
  owner_.cells().reset_incomplete_chunks();
  (void)owner_.cells().take_dispatched_spans();
  reset_notice_rate_limit();
  return id;
}

shell::Task<util::Status> StartRoad::start(shell::Shell& shell, StartCall call) {
  auto entered = std::chrono::steady_clock::now();
  // Until Start is submitted the owner is at rest; the mark tells a stop meanwhile that a start is running.
  auto mark = owner_.mark_start_call();
  // The outcome of the wait is not read: the start goes on afterwards in any case, and
  // `acquire_guard` in `begin` can still refuse it.
  auto waited = config::batch_audio_slot().wait_for_local_engine_idle(config::LOCAL_ENGINE_IDLE_LIMIT);
  co_await std::move(waited);
  // The intent is moved forward by the time spent waiting, so the wait does not count towards its
  // age. A press 5 s old that waits 40 s would otherwise be 45 s old at the submit and exceed the
  // 30 s limit; after the shift it is still 5 s old.
  if (call.intent) *call.intent += std::chrono::steady_clock::now() - entered;
  auto id = begin(call.origin, call.intent);
  // The mark is dropped after `begin` has submitted Start. Dropped earlier, it would leave a gap
  // in which a stop sees neither a pending start call nor a Starting phase.
  mark.reset();
  if (!id) co_return util::fail(id.error());
  auto pending = run(shell, std::move(call), *id);
  auto result = co_await std::move(pending);
  co_return result;
}

// Runs after `begin` has succeeded, with the owner in Starting and the guard held. A failed
// `finalize` does not exist for it: the outcome is decided by `bring_up_capture` alone, and
// success clears the last start error.
shell::Task<util::Status> StartRoad::run(shell::Shell& shell, StartCall call, std::string meeting_id) {
  auto pending = bring_up_capture(shell, call);
  auto started = co_await std::move(pending);
  util::Status result = util::ok();
  if (started) {
    auto finishing = finalize(shell, std::move(*started));
    co_await std::move(finishing);
    owner_.set_last_start_error(std::nullopt);
  } else {
    auto active = owner_.cells().active_meeting_id();
    on_start_failed_with(shell, started.error(), active);
    // The id is cleared if the cell still holds the one read before the failure was reported; an
    // id put there since then by another start is left alone.
    owner_.cells().clear_active_meeting_id_when([&](const std::string& id) { return active && id == *active; });
    result = util::fail(started.error());
  }
  // Success and failure both pass here. The guard covers the bring-up and `finalize`, not the
  // whole length of the recording.
  guard_.reset();
  start_released(owner_);
  co_return result;
}

// The owner decides whether this failure is announced. With a verdict other than Applied no error
// is stored and no event is sent, though the caller of `run` still receives the error as its
// result. The stored error and the event carry its first line, the result the full text.
void StartRoad::on_start_failed_with(shell::Shell& shell, const std::string& error,
                                     const std::optional<std::string>& id) {
  auto t = owner_.submit(command::StartFailed{}, std::chrono::steady_clock::now());
  if (t.verdict != Verdict::Applied) return;
  auto message = first_line(error);
  owner_.set_last_start_error(message);
  if (auto emitted = shell.emit("recording-error", recording_error_payload(id, message)); !emitted) {
    CZ_WARN("[SESSION_OWNER] failed to emit recording-error: {}", emitted.error());
  }
}

// Does the steps that can refuse the start, with those that need no recording manager first, so
// that an early refusal has nothing to tear down. On success capture is open, but the owner stays
// in Starting until `finalize` reports it.
shell::Task<util::Result<StartRoad::Started>> StartRoad::bring_up_capture(shell::Shell& shell, const StartCall& call) {
  const auto neighbours = this->neighbours();
  const bool diarization = start_diarization_flag(neighbours);
  auto read_settings = services_.transcript_settings;
  auto reading = shell.runtime().spawn_blocking([read_settings, &shell] { return read_settings(shell); });
  // The transcript settings are read once and then used for validation, the saver, the decode
  // options and the settings snapshot. A change the user makes during the bring-up therefore
  // cannot mix validated and unvalidated settings in one recording.
  const auto settings = co_await std::move(reading);
  CZ_INFO("Validating transcription model availability before starting recording...");
  auto check = services_.validate_model(shell, settings, diarization);
  if (auto valid = co_await std::move(check); !valid) {
    CZ_ERROR("Model validation failed: {}", valid.error());
    OrderedJson payload = OrderedJson::object();
    payload["error"] = valid.error();
    payload["userMessage"] = "Recording cannot start: " + valid.error();
    payload["actionable"] = true;
    (void)shell.emit("transcription-error", payload);
    co_return util::fail(valid.error());
  }
  CZ_INFO("Transcription model validation passed");
  OrderedJson starting = OrderedJson::object();
  starting["message"] = "Recording initialization started";
  // A failed emit refuses the start here, when capture is not yet open; the events sent from
  // `finalize` are merely logged when they fail.
  if (auto emitted = shell.emit("recording-starting", starting); !emitted) co_return util::fail(emitted.error());

  auto verify = services_.verify_microphone;
  auto checking = shell.runtime().spawn_blocking([verify] { return verify(); });
  auto verified = co_await std::move(checking);
  if (!verified) {
    CZ_ERROR("Microphone access verification failed: {}", verified.error());
    co_return util::fail("Microphone access required: " + verified.error());
  }
  CZ_INFO("Microphone permission verified");

  auto deps = services_.manager_deps();
  if (!deps.runtime) deps.runtime = &shell.runtime();
  // Every speech chunk the pipeline hands to live transcription, so that the stop can say which went untranscribed.
  if (!deps.pipeline_seams.speech_sent) {
    // The callback holds a plain pointer to the owner's cells, so the owner must outlive the
    // pipeline that calls it.
    deps.pipeline_seams.speech_sent = [cells = &owner_.cells()](double start_s, double end_s) {
      cells->note_dispatched_span(start_s, end_s);
    };
  }
  if (!deps.events) deps.events = &shell;
  // The host is read here because `deps` is moved into the manager further down.
  auto host = deps.host ? deps.host : capture::process_host();
  std::optional<ResolvedDevices> named;
  // `named` is filled when the caller named at least one device and a host exists. Otherwise it
  // stays empty, and the opening step below lets the manager use its defaults.
  if (call.devices && host) {
    // The look-up asks the sound server; a slow server holds a pool thread, not the runtime.
    auto resolving = shell.runtime().spawn_blocking([host, devices = *call.devices] {
      return resolve_named_devices(*host, devices);
    });
    named = co_await std::move(resolving);
  }

  CZ_INFO("Starting async recording initialization");
  auto manager = std::make_shared<RecordingManager>(std::move(deps));
  bool auto_save = services_.auto_save(shell);
  CZ_INFO("Loaded recording preferences: auto_save={}", auto_save);
  auto name = call.meeting_name ? clean_meeting_name(*call.meeting_name) : default_meeting_name();
  manager->saver().set_meeting_name(name);
  manager->saver().set_recordings_root(services_.recordings_root(shell));
  manager->saver().set_meeting_id(owner_.cells().active_meeting_id());
  manager->saver().set_transcription(settings.provider, settings.model);
  // An error notice of the saver (its audio cannot be written) is also the recording's error event, so the page
  // shows the failure while the recording runs rather than a recording that looks fine.
  manager->saver().set_notice_emitter([&shell](const RecordingNotice& notice) {
    emit_recording_notice(shell, notice);
    if (notice.severity != NoticeSeverity::Error) return;
    if (auto sent = shell.emit(RUNTIME_ERROR_EVENT, util::OrderedJson(notice.reason)); !sent) {
      CZ_WARN("Failed to emit {}: {}", RUNTIME_ERROR_EVENT, sent.error());
    }
  });
  // The reference is weak because the error callback, which holds the restart function, is stored
  // in the recording state itself. A shared pointer there would form a cycle and keep the state
  // alive for good.
  std::weak_ptr<RecordingState> weak = manager->state();
  auto error_services = services_.runtime_error_services(shell, weak);
  if (!error_services.restart_track) {
    error_services.restart_track = DeviceRoad::create(owner_, shell, services_.device_road)->restart_for(weak);
  }
  // Both callbacks are in place before capture opens, so an error or a track change during the
  // opening is already handled.
  manager->state()->set_error_callback([&shell, error_services](AudioError error, const ErrorOutcome& outcome) {
    handle_runtime_error(shell, error_services, error, outcome);
  });
  manager->state()->set_track_status_callback([&shell](const TrackStatus& status) { emit_track_status(shell, status); });
  auto gathering = shell.runtime().spawn_blocking([settings, diarization] {
    return std::pair{read_speaker_id_at_start(), read_decode_options(settings, diarization)};
  });
  auto gathered = co_await std::move(gathering);
  const SpeakerIdAtStart speaker_id = std::move(gathered.first);
  DecodeOptions decode = std::move(gathered.second);
  manager->set_live_diarization(maybe_create_live_diarization_staging(shell, neighbours, auto_save, diarization));
  auto snapshot = owner_.start_snapshot_with(std::any(std::move(decode)), diarization, speaker_id.flag);
  manager->state()->set_settings_snapshot(
      RecordingSettingsSnapshot{settings.provider, std::chrono::system_clock::now(), diarization});
  CZ_INFO("[snapshot] Recording settings locked: provider='{}', diarization_enabled={}", settings.provider,
          diarization);
  manager->set_start_snapshot(snapshot);
  // The last point at which the manager can be adjusted before its capture opens.
  if (services_.prepare_manager) services_.prepare_manager(*manager);

  auto opening = shell.runtime().spawn_blocking([manager, named, auto_save, speaker = speaker_id.config] {
    if (named) return manager->start_recording(named->microphone, named->system, auto_save, speaker);
    return manager->start_recording_with_defaults_and_auto_save(auto_save, speaker);
  });
  auto opened = co_await std::move(opening);
  if (!opened) {
    auto error = with_prefix(opened.error());
    // Dropping the manager tears down what it started; it blocks, so it goes to the blocking pool. The folder it
    // made holds no audio yet: it goes too, so a retry gets the same name.
    auto folder = manager->saver().meeting_folder();
    auto root = services_.recordings_root(shell);
    // The worker takes over the coroutine's reference to the manager, so the blocking teardown
    // does not run on a runtime thread. `m.reset()` comes before the folder is examined, so that
    // the teardown is not still using it.
    auto dropping = shell.runtime().spawn_blocking([m = std::move(manager), folder, root]() mutable {
      m.reset();
      if (folder) remove_folder_of_failed_start(*folder, root);
    });
    co_await std::move(dropping);
    co_return util::fail(error);
  }
  std::vector<std::string> labels{"Default Microphone", "Default System Audio"};
  if (call.devices) {
    if (call.devices->mic_device_name) labels[0] = *call.devices->mic_device_name;
    if (call.devices->system_device_name) labels[1] = *call.devices->system_device_name;
  }
  co_return Started{std::move(manager), std::move(labels), std::move(*opened), call.detection_generation};
}

// Replaces the listener of an earlier recording, then saves the updates as they arrive. While a
// manager is in the slot a segment goes to that manager's sink; once the stop has taken the
// manager, `captured` receives it, so late segments are still written.
void StartRoad::register_transcript_listener(shell::Shell& shell, recording::TranscriptSink captured) {
  if (auto old = owner_.replace_transcript_listener(std::nullopt)) {
    shell.listeners().unlisten(*old);
    CZ_INFO("Unregistered previous transcript-update listener");
  }
  SessionOwner* owner = &owner_;
  shell::Shell* sh = &shell;
  auto id = shell.listeners().listen(TRANSCRIPT_UPDATE_EVENT, [owner, sh, captured](const OrderedJson& payload) {
    auto segment = segment_from_update(payload, std::chrono::system_clock::now());
    if (!segment) return;
    // The write is counted while the event is being handled, before it is queued. Counted inside
    // the worker, it would be invisible to a stop that checks the count between the event and the
    // start of the write.
    auto write = owner->transcript_writes().enter();
    sh->runtime().spawn_blocking_detached([owner, captured, write, segment = std::move(*segment)]() mutable {
      // The check for a manager and the upsert happen under one hold of the slot lock, so the
      // manager cannot be taken out between them. The segment is passed by copy because the
      // fallback may still need it.
      bool done = owner->with_manager_slot([&](const std::shared_ptr<RecordingManager>& manager) {
        if (!manager) return false;
        manager->saver().transcript_sink().upsert(segment);
        return true;
      });
      if (!done) {
        CZ_DEBUG("Saving transcript segment {} via the transcript sink (post-stop drain)", segment.id);
        captured.upsert(std::move(segment));
      }
      write.reset();  // the stop may read the file now
    });
  });
  owner_.replace_transcript_listener(id);
  CZ_INFO("Transcript-update event listener registered for history persistence");
}

// Returns no status, because capture is already open and a failure here must not turn a live
// recording into a failed start.
shell::Task<void> StartRoad::finalize(shell::Shell& shell, Started started) {
  auto sink = started.manager->saver().transcript_sink();
  auto auto_save = started.manager->auto_save();
  auto folder = started.manager->saver().meeting_folder();
  auto name = started.manager->saver().meeting_name();
  const auto neighbours = this->neighbours();
  // Saving was asked for and a name is set, yet there is no meeting folder: the user is told while
  // the recording runs.
  if (auto_save && name && !folder) emit_recording_notice(shell, folder_unwritable_notice());
  if (started.manager->state()->get_system_device()) {
    spawn_system_audio_check(shell, started.manager->state(), services_.system_audio_permission);
  }
  {
    auto snapshot = owner_.start_snapshot();
    auto meeting_id = owner_.cells().active_meeting_id();
    auto truth = start_truth_session(shell, started.manager, std::move(snapshot), std::move(meeting_id),
                                     services_.volume_probe);
    co_await std::move(truth);
  }
  // The manager goes into its slot before the owner is told of the success, so that a stop
  // admitted in Recording finds it there. A manager left from before is dropped on a blocking
  // worker, since its teardown blocks.
  if (auto old = owner_.install_manager(started.manager)) {
    auto dropping = shell.runtime().spawn_blocking([old = std::move(old)]() mutable { old.reset(); });
    co_await std::move(dropping);
  }
  CZ_INFO("Capture is live: telling the session owner (Recording, heartbeat armed)");
  const bool reissue = start_succeeded(owner_);
  (void)bind_detection_origin(shell, neighbours, owner_.cells(), started.detection_generation);
  start_pause_watcher(shell, neighbours);
  if (services_.start_worker) services_.start_worker(shell, std::move(started.transcription));
  DeviceRoad::create(owner_, shell, services_.device_road)->start_event_processor(started.manager->take_device_events());
  register_transcript_listener(shell, sink);

  auto id = owner_.cells().active_meeting_id();
  auto root = services_.recordings_root(shell);
  if (!id) {
    CZ_WARN("[MEETING_ROW] no meeting id at Start; no row inserted");
  } else {
    auto title = meeting_row_title(neighbours, name ? *name : default_meeting_name());
    auto insert = services_.insert_row;
    std::optional<std::string> rel;
    if (folder) rel = util::relativize_meeting_folder(*folder, root);
    std::string meeting_id = *id;
    auto inserting = shell.runtime().spawn_blocking([insert, &shell, meeting_id, title, rel]() -> util::Status {
      // An id of nothing but spaces, tabs or line ends is refused before it reaches the database.
      if (meeting_id.find_first_not_of(" \t\r\n") == std::string::npos) return util::fail("meeting_id cannot be empty");
      return insert(shell, meeting_id, title, rel);
    });
    auto inserted = co_await std::move(inserting);
    // `meeting-created` is sent after the insert has succeeded, so whoever reacts to it can find
    // the row.
    if (inserted) {
      CZ_INFO("[MEETING_ROW] inserted the recording row for {}", *id);
      OrderedJson created = OrderedJson::object();
      created["meetingId"] = *id;
      if (auto emitted = shell.emit("meeting-created", created); !emitted) {
        CZ_WARN("[MEETING_ROW] meeting-created emit failed for {} ({}); the recording carries on", *id,
                emitted.error());
      }
    } else {
      CZ_WARN("[MEETING_ROW] failed to insert the recording row for {} ({}); the recording continues", *id,
              inserted.error());
    }
  }
  OrderedJson payload = OrderedJson::object();
  payload["meetingId"] = id ? OrderedJson(*id) : OrderedJson(nullptr);
  payload["message"] = "Recording started successfully";
  payload["devices"] = started.device_labels;
  payload["workers"] = 1;
  payload["start_time"] = util::to_unix_millis(util::now_utc());
  if (auto emitted = shell.emit("recording-started", payload); !emitted) {
    CZ_WARN("[START] recording-started emit failed for meeting {} ({}); the recording is live and carries on",
            id ? *id : std::string("None"), emitted.error());
  }
  spawn_tray_update(shell, neighbours);
  // An automatic stop asked for during the start is issued again after the row and the start
  // events are done. It runs as its own task, because awaiting it here would hold back the guard
  // release and `start_released` in `run`.
  if (reissue) {
    auto replay = services_.reissue_auto_stop;
    shell.runtime().spawn_task([replay, &shell]() -> shell::Task<void> {
      auto pending = replay(shell);
      co_await std::move(pending);
    });
  }
}

namespace {

// The road is looked up at each call and held by a local shared pointer, so it stays alive across
// the awaits even if `install_start_services` replaces the process road meanwhile.
shell::CommandEntry start_command_on(std::function<std::shared_ptr<StartRoad>()> road_of) {
  return shell::command(
      "start_recording", shell::CommandMode::Task, 6,
      [road_of](std::reference_wrapper<shell::Shell> shell, std::optional<std::string> mic,
             std::optional<std::string> system,
             std::optional<std::string> name) -> shell::Task<util::Result<OrderedJson>> {
        CZ_INFO("CALLED start_recording with meeting_name_chars: {}", name ? name->size() : 0);
        CZ_INFO("Backend received parameters - mic: {}, system: {}, meeting_name_chars: {}", util::redact_device(mic),
                util::redact_device(system), name ? name->size() : 0);
        StartCall call;
        call.origin = Origin::MainWindow;
        call.devices = start_devices(mic, system);
        // The name is cleaned here as well as in the bring-up, because the notification below
        // shows this copy. Without a name the notification receives none, not the default meeting
        // name.
        if (name) name = clean_meeting_name(*name);
        call.meeting_name = name;
        auto road = road_of();
        auto pending = road->start(shell.get(), std::move(call));
        auto result = co_await std::move(pending);
        if (!result) {
          CZ_ERROR("Failed to start audio recording: {}", result.error());
          co_return util::fail(with_prefix(result.error()));
        }
        const auto neighbours = road->neighbours();
        spawn_tray_update(shell.get(), neighbours);
        CZ_INFO("Recording started successfully");
        // The recording is live by now, so a notification that fails is logged and the command
        // still succeeds.
        if (neighbours.show_recording_started) {
          auto showing = neighbours.show_recording_started(shell.get(), name);
          if (auto shown = co_await std::move(showing); shown) {
            CZ_INFO("Successfully showed recording started notification");
          } else {
            CZ_ERROR("Failed to show recording started notification: {}", shown.error());
          }
        }
        co_return OrderedJson(nullptr);
      },
      shell::AppParam{}, shell::OptArg<std::string>{"micDeviceName"}, shell::OptArg<std::string>{"systemDeviceName"},
      shell::OptArg<std::string>{"meetingName"});
}

}  // namespace

shell::CommandEntry start_recording_command(std::shared_ptr<StartRoad> road) {
  return start_command_on([road] { return road; });
}

// Looks the process road up at each call, so services installed after the command was registered
// still take effect; the overload above stays with the road it was given.
shell::CommandEntry start_recording_command() {
  return start_command_on([] { return start_road(); });
}

namespace {
std::mutex road_mutex;
std::shared_ptr<StartRoad> process_road;
}  // namespace

// Creates the road with default services on first use; the lock keeps two first callers from
// creating two.
std::shared_ptr<StartRoad> start_road() {
  std::lock_guard lock(road_mutex);
  if (!process_road) process_road = std::make_shared<StartRoad>(owner());
  return process_road;
}

// Puts a new road in place of the current one without touching a start that is under way, which
// keeps its own road and guard. Both roads submit to the same owner, so its phase still decides
// between their starts.
void install_start_services(StartServices services) {
  std::lock_guard lock(road_mutex);
  process_road = std::make_shared<StartRoad>(owner(), std::move(services));
}

}  // namespace corvane::audio::session
