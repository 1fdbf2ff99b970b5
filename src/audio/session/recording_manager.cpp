/*
 * Runs one recording from opening its streams to writing its file. A start builds the sinks before
 * the sources: saver accumulation, state and pipeline come first, then the route wake, the capture
 * streams and the device monitor. The pipeline gets the saver's mixed and per-channel inputs and
 * the sender whose receiver the start returns. stop_streams_and_force_flush closes the sources and
 * drains the pipeline; save_recording_only comes after it, since it prefers the duration frozen
 * there. A followed system output may arrive on another thread, so it reaches the monitor and the
 * saver under the follow record's mutex.
 */
#include "audio/session/recording_manager.h"

#include <future>
#include <mutex>
#include <thread>

#include "audio/devices/device_discovery.h"
#include "audio/devices/input_device_kind.h"
#include "audio/pipeline/live_branch.h"
#include "audio/recording/queue_gauges.h"
#include "audio/recording/save_ledger.h"
#include "audio/session/recording_track_session.h"
#include "audio/session/stop/stop_phase.h"
#include "util/let_go.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::session {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::session::recording_manager";
}  // namespace
namespace {

namespace ff = config::feature_flags;

// An entry of the right name that does not hold a bool is passed over, so a mistyped flag gives
// the fallback just as an absent one does.
bool flag_or(const std::vector<ff::FlagEntry>& flags, ff::FlagName name, bool fallback) {
  for (const auto& f : flags)
    if (f.name == name && std::holds_alternative<bool>(f.value)) return std::get<bool>(f.value);
  return fallback;
}

// The names the manager's own host lists (a host other than the process's has no platform monitor).
class HostMonitorSource final : public devices::MonitorSource {
 public:
  explicit HostMonitorSource(std::shared_ptr<capture::AudioHost> host) : host_(std::move(host)) {}
  util::Result<std::vector<std::string>> names() override {
    auto listed = host_->devices();
    // The error is passed on: an empty list would read as if the devices had gone.
    if (!listed) return util::fail(listed.error());
    std::vector<std::string> out;
    for (const auto& d : *listed)
      if (d.name && d.alive) out.push_back(*d.name);
    return out;
  }
  std::shared_ptr<devices::Catalog> catalog() override { return nullptr; }

 private:
  std::shared_ptr<capture::AudioHost> host_;
};

}  // namespace

std::optional<std::string> default_output_name(capture::AudioHost& host) {
  auto out = host.default_output();
  if (!out) return std::nullopt;
  auto name = devices::device_name(*out);
  if (!name) return std::nullopt;
  return *name;
}

util::Status wake_audio_connection_sync(capture::AudioHost& host, const std::string& target,
                                        capture::ResourceRegistry registry, std::chrono::milliseconds silence) {
  auto found = devices::get_device_and_config(host, devices::AudioDevice{target, devices::DeviceType::Output, {}});
  if (!found) return util::fail("Wake target not found: " + found.error());
  auto stream = host.build_output_stream(
      found->device, found->config, [](std::span<float> out) { std::fill(out.begin(), out.end(), 0.0f); },
      [](const capture::StreamError& e) { CZ_DEBUG("[AUDIO_WAKE] stream error: {}", e.display()); });
  if (!stream) return util::fail(stream.error());
  // The entry stays held to the end of the function, so the registry shows the wake's stream while
  // it plays.
  auto guard = registry.register_resource(capture::ResourceKind::OutputStream, "wake", util::redact_device(target));
  if (auto played = (*stream)->play(); !played) return played;
  // The stream lives only as long as this call, so the sleep is what gives the silence its length;
  // without it the stream would be dropped right after play().
  std::this_thread::sleep_for(silence);
  return util::ok();
}

util::Status run_bounded(std::function<util::Status()> work, std::chrono::milliseconds limit,
                         const std::function<bool(std::future<util::Status>&, std::chrono::milliseconds)>& wait) {
  // The task is shared because the worker may still be running it after this function has
  // returned. A packaged_task's future does not block when destroyed, unlike one from std::async,
  // so giving up at the limit really returns at once.
  auto task = std::make_shared<std::packaged_task<util::Status()>>(std::move(work));
  auto result = task->get_future();
  // Past the limit the work runs on, let go (util/let_go.h's rule: it owns what it touches).
  if (auto started = util::let_go("audio-bounded", [task] { (*task)(); }); !started) {
    return util::fail("could not start: " + started.error());
  }
  // An injected `wait` decides alone. If it answers true before the result is there, get() below
  // blocks until the work ends.
  const bool came = wait ? wait(result, limit) : result.wait_for(limit) == std::future_status::ready;
  if (!came) {
    return util::fail(fmt::format("did not finish within {} ms", limit.count()));
  }
  return result.get();
}

RecordingManager::RecordingManager(ManagerDeps deps) : deps_(std::move(deps)) {
  // recording_state_arc reaches the state of the manager in the owner's slot through this reader.
  static std::once_flag reader_installed;
  // The reader is process-wide and captures nothing, so the first manager installs it for later
  // ones and it does not depend on that manager's life.
  std::call_once(reader_installed, [] {
    set_manager_state_reader([](const RecordingManager& manager) { return manager.state(); });
  });
  // The host is settled first because the default wake below copies it.
  if (!deps_.host) deps_.host = capture::process_host();
  if (!deps_.sleep) deps_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!deps_.flags) deps_.flags = [] { return ff::load().effective.entries(); };
  if (!deps_.transcription_backlog) deps_.transcription_backlog = [] { return recording::transcription_backlog(); };
  if (!deps_.wake) {
    // The wake takes its own copy of the host, not `this`: run_bounded may give up on it, and it
    // can then outlast the manager.
    auto host = deps_.host;
    deps_.wake = [host](const std::string& target, capture::ResourceRegistry registry) -> util::Status {
      if (!host) return util::fail("no audio host");
      return wake_audio_connection_sync(*host, target, std::move(registry), START_WAKE_SILENCE);
    };
  }
  state_ = RecordingState::create();
  capture::StreamManagerHooks hooks;
  // The hooks hold the state weakly, so a device reported after the state is gone changes nothing.
  std::weak_ptr<RecordingState> weak = state_;
  hooks.microphone_device = [weak](std::shared_ptr<const devices::AudioDevice> d) {
    if (auto s = weak.lock()) s->set_microphone_device(std::move(d));
  };
  hooks.system_device = [weak](std::shared_ptr<const devices::AudioDevice> d) {
    if (auto s = weak.lock()) s->set_system_device(std::move(d));
  };
  follow_->manager = this;
  // Runs on the audio host's event thread: the state changes at once, the monitor and the file elsewhere.
  auto followed = [weak, follow = follow_, runtime = deps_.runtime](std::string output) {
    CZ_INFO("[TAP] system audio now records {}", util::redact_device(output));
    if (auto s = weak.lock()) {
      s->set_system_device(std::make_shared<const devices::AudioDevice>(
          devices::AudioDevice{output, devices::DeviceType::Output, {}}));
    }
    // The mutex is held for the whole call. The destructor needs the same mutex to clear the
    // pointer, so it cannot begin releasing fields while a follow is still using the manager.
    auto apply = [follow, output] {
      std::lock_guard lock(follow->mutex);
      if (follow->manager) follow->manager->system_output_followed(output);
    };
    if (runtime) {
      runtime->spawn_blocking_detached(std::move(apply));
    } else {
      // Without a runtime the follow is applied on the calling thread.
      apply();
    }
  };
  stream_manager_ = std::make_unique<capture::AudioStreamManager>(
      deps_.host, std::make_shared<RecordingTrackSession>(state_, std::move(followed)), resource_registry_,
      std::move(hooks));
  pipeline_manager_ = std::make_unique<pipeline::AudioPipelineManager>();
  // A speech detector that cannot start leaves the recording without a live transcript: the page is told so.
  if (deps_.events) pipeline_manager_->set_notice_sink(pipeline::notice_emitter(*deps_.events));
  recording_saver_ = std::make_unique<recording::RecordingSaver>(deps_.runtime);
  session_end_check_.emplace(resource_registry_);
}

RecordingManager::~RecordingManager() {
  {
    // Waits for a follow in progress, then lets go of the lock, so a later one finds a null
    // pointer and returns instead of waiting for the whole teardown.
    std::lock_guard lock(follow_->mutex);
    follow_->manager = nullptr;
  }
  state_->cleanup();
  if (device_events_) device_events_->close();
  // Drops only this manager's reference; the track session and the pipeline were handed their own.
  state_.reset();
  stream_manager_.reset();
  // Matters for a manager dropped without stop_streams_and_force_flush, for instance after the
  // streams failed to open: its pipeline was already started and has to be stopped before it is
  // released.
  if (pipeline_manager_->running()) {
    if (auto stopped = pipeline_manager_->stop(); !stopped) CZ_WARN("Error stopping pipeline: {}", stopped.error());
  }
  pipeline_manager_.reset();
  recording_saver_.reset();
  device_monitor_.reset();
  device_events_.reset();
  live_diarization_.reset();
  session_end_check_.reset();
}

void RecordingManager::set_start_snapshot(std::shared_ptr<const StartSnapshot> snapshot) {
  // The conditional makes a copy of the list whose life the reference extends, so `flags` does not
  // depend on `snapshot`, which is moved away at the end. A null snapshot gives an empty list:
  // track restart, sample clock and sleep pause are then on, and the truth writer is off.
  const auto& flags = snapshot ? snapshot->flags : std::vector<ff::FlagEntry>{};
  state_->track_restart.store(flag_or(flags, ff::FlagName::TrackRestart, true));
  state_->mixer_sample_clock.store(flag_or(flags, ff::FlagName::MixerSampleClock, true));
  state_->sleep_pause.store(flag_or(flags, ff::FlagName::SleepPause, true));
  recording_saver_->set_truth_writer_on(flag_or(flags, ff::FlagName::TruthWriter, false));
  recording_saver_->set_start_snapshot(std::move(snapshot));
}

std::size_t RecordingManager::active_streams() const {
  return (stream_manager_->microphone_stream() ? 1u : 0u) + (stream_manager_->system_stream() ? 1u : 0u);
}

util::Result<AudioChunkReceiver> RecordingManager::start_capture_pipeline(
    const std::optional<devices::AudioDevice>& microphone, const std::optional<devices::AudioDevice>& system,
    bool auto_save, std::optional<config::speaker_identification::SpeakerIdentificationConfig> speaker_id) {
  auto [tx_sender, tx_receiver] = make_chunk_channel();
  auto_save_ = auto_save;
  // Both accumulations are opened before the pipeline because their inputs are part of its start
  // arguments.
  auto mixed = recording_saver_->start_accumulation(auto_save);
  auto channels = recording_saver_->start_channel_accumulation();
  state_->start_recording();
  // A missing device still gets a track, with a fixed label and kind Unknown. The saver, in
  // contrast, is given no name for it.
  auto label = [this](const std::optional<devices::AudioDevice>& d, const char* absent) {
    if (!d) return pipeline::TrackInfo{absent, devices::InputDeviceKind::Unknown};
    return pipeline::TrackInfo{d->name, devices::detect_input_device_kind(deps_.host.get(), d->name, 512, 16000)};
  };
  recording_saver_->set_device_info(microphone ? std::optional(microphone->name) : std::nullopt,
                                    system ? std::optional(system->name) : std::nullopt);
  pipeline::PipelineStartArgs args;
  args.state = state_;
  args.transcription = tx_sender;
  args.mixed = std::move(mixed);
  args.mic = label(microphone, "No Microphone");
  args.system = label(system, "No System Audio");
  args.speaker_id = std::move(speaker_id);
  args.mic_channel = channels.mic;
  args.system_channel = channels.system;
  args.aec_channel = channels.aec;
  args.diarization = live_diarization_;
  // Nothing is rolled back on failure: the state stays started and the accumulation open until the
  // caller drops the manager.
  if (auto started = pipeline_manager_->start(std::move(args), deps_.pipeline_seams); !started) {
    return util::fail(started.error());
  }
  // The explicit move is needed: a structured binding is not moved implicitly on return.
  return std::move(tx_receiver);
}

void RecordingManager::wake_route(const std::optional<devices::AudioDevice>& system) {
  std::optional<std::string> target = system ? std::optional(system->name) : std::nullopt;
  // Without a chosen system device the default output is woken instead; when there is none either,
  // the start goes on without a wake.
  if (!target && deps_.host) target = default_output_name(*deps_.host);
  if (!target) return;
  // A stuck audio server must not keep the owner Starting: the start goes on after WAKE_LIMIT.
  auto wake = deps_.wake;
  // Copies rather than members, since the worker may still use them after the limit has passed and
  // the manager has gone.
  auto registry = resource_registry_;
  auto name = *target;
  auto woke = run_bounded([wake, name, registry] { return wake(name, registry); }, WAKE_LIMIT, deps_.wait_for_wake);
  if (!woke) {
    CZ_WARN("[AUDIO_WAKE] Wake failed: {} — proceeding anyway", woke.error());
  }
}

util::Result<AudioChunkReceiver> RecordingManager::start_recording(
    std::optional<devices::AudioDevice> microphone, std::optional<devices::AudioDevice> system, bool auto_save,
    std::optional<config::speaker_identification::SpeakerIdentificationConfig> speaker_id) {
  CZ_INFO("Starting recording manager (auto_save: {})", auto_save);
  // The strictness comes from the flags read now, not from the start snapshot, and is set before a
  // resource of this start is registered.
  resource_registry_.set_strict(flag_or(deps_.flags(), ff::FlagName::ResourceRegistryStrict, true));
  auto receiver = start_capture_pipeline(microphone, system, auto_save, std::move(speaker_id));
  if (!receiver) return receiver;
  wake_route(system);
  deps_.sleep(PRE_OPEN_PAUSE);
  auto as_ptr = [](const std::optional<devices::AudioDevice>& d) -> std::shared_ptr<const devices::AudioDevice> {
    return d ? std::make_shared<const devices::AudioDevice>(*d) : nullptr;
  };
  // The pipeline is already running here, so a failure leaves it to the destructor to stop.
  if (auto opened = stream_manager_->start_streams(as_ptr(microphone), as_ptr(system)); !opened) {
    return util::fail(opened.error());
  }
  // The state learns its system device through the hook set in the constructor. One that was asked
  // for but is still unset after a successful open therefore means that the tap did not open.
  if (system && !state_->get_system_device()) state_->track_failed_at_start(Track::System);
  start_device_monitor(as_ptr(microphone), as_ptr(system));
  CZ_INFO("Recording manager started successfully with {} active streams", active_streams());
  return receiver;
}

util::Result<AudioChunkReceiver> RecordingManager::start_recording_with_defaults_and_auto_save(
    bool auto_save, std::optional<config::speaker_identification::SpeakerIdentificationConfig> speaker_id) {
  CZ_INFO("Starting recording with smart device selection (default input and the default output's monitor)");
  if (!deps_.host) return util::fail(std::string(NO_MICROPHONE));
  auto picked = devices::get_safe_recording_devices(*deps_.host);
  // Only the microphone is required; without system audio the recording starts with one stream.
  if (!picked.microphone) return util::fail(std::string(NO_MICROPHONE));
  return start_recording(picked.microphone, picked.system_audio, auto_save, std::move(speaker_id));
}

void RecordingManager::start_device_monitor(std::shared_ptr<const devices::AudioDevice> microphone,
                                            std::shared_ptr<const devices::AudioDevice> system) {
  if (!deps_.runtime) return;
  auto source = deps_.monitor_source;
  if (!source && deps_.host) {
    source = deps_.host == capture::process_host() ? devices::platform_monitor_source()
                                                   : std::make_shared<HostMonitorSource>(deps_.host);
  }
  if (!source) return;
  auto monitor = std::make_shared<devices::AudioDeviceMonitor>(*deps_.runtime, source, deps_.monitor_timings);
  auto events = monitor->take_events();
  // The fields are set only after this succeeds, so a failed start leaves them null: the recording
  // goes on unmonitored and stop_device_monitor returns at once.
  if (auto started = monitor->start_monitoring(std::move(microphone), std::move(system)); !started) {
    CZ_WARN("Failed to start device monitoring: {}", started.error());
    return;
  }
  CZ_INFO("Device monitoring started");
  // The streams are already open, so a follow may be reading device_monitor_ on another thread.
  std::lock_guard lock(follow_->mutex);
  device_monitor_ = std::move(monitor);
  device_events_ = std::move(events);
}

// Runs with follow_->mutex held by the caller. Either target may be absent: the monitor before it
// is installed or without a runtime, the saver once it has been taken.
void RecordingManager::system_output_followed(const std::string& output) {
  if (device_monitor_) device_monitor_->notify_system_followed(output);
  if (recording_saver_) recording_saver_->set_system_device_info(output);
}

std::unique_ptr<recording::RecordingSaver> RecordingManager::take_saver() {
  // A follow of the system output reaches the saver under this lock.
  std::lock_guard lock(follow_->mutex);
  // Leaves a null pointer behind, so saver() and save_recording_only must not be called
  // afterwards.
  return std::move(recording_saver_);
}

void RecordingManager::stop_device_monitor() {
  if (!device_monitor_) return;
  // The monitor's stop is a task of the runtime; this blocking caller waits for it (it bounds itself).
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The runtime needs no check, as a monitor is only installed when there is one. The task shares
  // ownership of the monitor and the promise, so it can finish after the wait below has given up.
  deps_.runtime->spawn_task([monitor = device_monitor_, done]() -> shell::Task<void> {
    auto stopping = monitor->stop_monitoring();
    co_await std::move(stopping);
    done->set_value();
  });
  (void)finished.wait_for(deps_.monitor_timings.stop_limit + std::chrono::seconds(1));
  // Closed after the wait, so events raised while the monitor winds down can still enter the
  // channel.
  if (device_events_) device_events_->close();
  CZ_INFO("Device monitor stopped before shutdown");
}

std::shared_ptr<shell::Channel<devices::DeviceEvent>> RecordingManager::take_device_events() {
  // Despite the name this is a copy: the manager keeps its pointer because the stop and the
  // destructor close the channel through it.
  return device_events_;
}

std::optional<capture::AudioStream> RecordingManager::take_mic_stream() {
  // Moving from an optional would leave it engaged with a moved-from stream. The exchange empties
  // the slot, so active_streams() no longer counts it.
  return std::exchange(stream_manager_->microphone_stream(), std::nullopt);
}

std::optional<capture::AudioStream> RecordingManager::take_system_stream() {
  return std::exchange(stream_manager_->system_stream(), std::nullopt);
}

void RecordingManager::set_mic_stream_after_swap(capture::AudioStream stream,
                                                 std::shared_ptr<const devices::AudioDevice> device,
                                                 std::optional<std::string> output) {
  stream.attach();
  stream_manager_->microphone_stream() = std::move(stream);
  // The name is read here because the next statement moves `device` away. With a null device the
  // monitor is told nothing, but the state is still given the null.
  if (device_monitor_ && device) device_monitor_->notify_mic_swapped(device->name, std::move(output));
  state_->set_microphone_device(std::move(device));
}

// Neither the state nor the monitor is told of the new stream here; a changed output name reaches
// them through the follow callback.
void RecordingManager::set_system_stream_after_reopen(capture::AudioStream stream) {
  stream.attach();
  stream_manager_->system_stream() = std::move(stream);
}

void RecordingManager::stop_streams_and_force_flush() {
  CZ_INFO("Stopping recording streams with IMMEDIATE pipeline flush");
  // The monitor goes first, so that it is not left watching devices while their streams are being
  // closed.
  stop_device_monitor();
  stop_phase::mark(static_cast<std::uint8_t>(stop_phase::MonitorStop));
  stream_manager_->stop_streams();
  // Frozen once the streams are closed and before the flush, so draining does not count as
  // recorded time: after 60 s of audio and a 4 s flush, the duration stays at 60 s.
  state_->freeze_active_duration();
  recording::queue_reporter().mark_stop(recording::queue_gauges(), deps_.transcription_backlog());
  // With the streams closed, a capture resource still registered is one that was not released.
  resource_registry_.report_leaks("stop");
  stop_phase::mark(static_cast<std::uint8_t>(stop_phase::StreamsStopped));
  CZ_DEBUG("Forcing pipeline to flush accumulated audio immediately");
  (void)pipeline_manager_->force_flush();
  stop_phase::mark(static_cast<std::uint8_t>(stop_phase::FlushAcked));
  // Comes after the flush, so the accumulated audio is pushed through while the state still counts
  // as recording.
  state_->stop_recording();
  // The state's copy of the pipeline's sender must go too, or the pipeline never sees its input close.
  state_->set_audio_sender(std::nullopt);
  // A failure is only logged, so the caller can still go on to save what was accumulated.
  if (auto stopped = pipeline_manager_->stop(); !stopped) {
    CZ_ERROR("Error stopping pipeline after flush: {}", stopped.error());
  }
  stop_phase::mark(static_cast<std::uint8_t>(stop_phase::PipelineExited));
  CZ_INFO("Recording streams stopped with immediate flush completed");
}

util::Status RecordingManager::save_recording_only() {
  CZ_DEBUG("Saving recording with transcript chunks");
  std::optional<double> duration;
  // The value frozen by the stop wins; the live duration serves a save made without that stop.
  if (auto frozen = state_->active_duration_at_stop()) duration = frozen->first;
  else duration = state_->get_active_recording_duration();
  CZ_INFO("Recording duration from state: {}s", duration ? fmt::format("Some({})", *duration) : "None");
  // There are three outcomes: an error, a path, or success without a path when nothing was to be
  // saved.
  auto saved = recording_saver_->stop_and_save(deps_.events, duration);
  if (!saved) {
    CZ_ERROR("Failed to save recording: {}", saved.error());
  } else if (*saved) {
    CZ_INFO("Recording saved successfully to: {}", util::redact_path(**saved));
  } else {
    CZ_DEBUG("Recording not saved (auto-save disabled or no audio data)");
  }
  (void)recording::emit_at_stop(*state_, recording_saver_->ledger_channels());
  CZ_DEBUG("Recording save operation completed");
  if (!saved) {
    // A failed save is reported to the caller only if the mixed channel also counted a failure.
    // With its counter at 0 the error stays in the log and the answer is ok; with 1 the error text
    // is returned. The ledger was emitted before this in both cases.
    for (const auto& [channel, counters] : recording_saver_->ledger_channels()) {
      if (channel == recording::SaveChannel::Mixed && counters->failed.load()) return util::fail(saved.error());
    }
  }
  return util::ok();
}

}  // namespace corvane::audio::session
