// The owner of everything one recording runs: its recording state, the two capture streams, the pipeline, the
// meeting-folder saver and the resource registry. Exactly one manager per recording; its owner moves from the
// start road to the session owner's manager slot to the stop sequence. Dropping it releases everything the
// recording still holds: the state's clean-up first, then the fields in declaration order, last the end-of-
// session leak report ("session_end").
//
// `start_recording` starts the pipeline and the savers, wakes the audio route of the output (300 ms of silence,
// given up after 2 s), waits 50 ms, then opens the microphone (its failure fails the start; system audio is then
// not tried) and the system tap (its failure is only the system track failed at start), then starts the device
// monitor on both devices (with a runtime; its events go to the start road's device-event processor). It answers
// the receiver of the speech segments for live transcription. A swapped microphone is told to the monitor.
//
// Blocking: start, stop and save block for host calls, the pipeline's flush and ffmpeg; run them on a blocking
// worker. Not shared between threads: the slot's lock serialises the few calls made while it is installed.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/audio_host.h"
#include "audio/capture/audio_stream.h"
#include "audio/capture/resource_registry.h"
#include "audio/devices/audio_device.h"
#include "audio/devices/device_monitor.h"
#include "audio/pipeline/pipeline_manager.h"
#include "audio/recording/recording_saver.h"
#include "audio/session/recording_state.h"
#include "audio/session/session_owner.h"
#include "config/feature_flags.h"

namespace corvane::audio::session {

inline constexpr std::chrono::milliseconds START_WAKE_SILENCE{300};
inline constexpr std::chrono::milliseconds WAKE_LIMIT{2000};
inline constexpr std::chrono::milliseconds PRE_OPEN_PAUSE{50};
inline constexpr std::string_view NO_AUDIO_STREAMS = "No audio streams could be created";
inline constexpr std::string_view NO_MICROPHONE = "No microphone device available for recording";

// Plays `silence` of zeros on the output device of that exact name, entered in `registry` as an output stream
// ("wake"). Errors: "Wake target not found: {}", the host's texts.
util::Status wake_audio_connection_sync(capture::AudioHost& host, const std::string& target,
                                        capture::ResourceRegistry registry, std::chrono::milliseconds silence);

// The name of the host's default output, or none (blocking: a server query).
std::optional<std::string> default_output_name(capture::AudioHost& host);

// What the manager reaches outside itself; unset members use the real ones.
struct ManagerDeps {
  std::shared_ptr<capture::AudioHost> host;  // default: capture::process_host()
  // The audio-route wake (blocking); default: wake_audio_connection_sync with START_WAKE_SILENCE. It runs on a
  // worker thread of its own, and the start waits for it at most WAKE_LIMIT through `wait_for_wake`.
  std::function<util::Status(const std::string& target, capture::ResourceRegistry registry)> wake;
  // Waits for the wake's result up to the limit; true when it came. Default: a real wait on the future.
  std::function<bool(std::future<util::Status>&, std::chrono::milliseconds limit)> wait_for_wake;
  std::function<void(std::chrono::milliseconds)> sleep;  // default: std::this_thread::sleep_for
  std::function<std::vector<config::feature_flags::FlagEntry>()> flags;  // default: config::feature_flags::load()
  pipeline::PipelineSeams pipeline_seams;
  // The live worker's chunks queued minus completed; default: recording::transcription_backlog().
  std::function<std::uint64_t()> transcription_backlog;
  // The runtime of the saver's accumulation tasks (none: the saver runs its own) and where "recording-saved" and
  // the pipeline's notices go (none: not emitted).
  shell::Runtime* runtime = nullptr;
  shell::EventEmitter* events = nullptr;
  // What the device monitor watches (none: the platform's for the process host, else the listing of `host`)
  // and its pace. Without a runtime there is no monitor.
  std::shared_ptr<devices::MonitorSource> monitor_source;
  devices::MonitorTimings monitor_timings;
};

// Runs `work` on its own thread and waits at most `limit` (through `wait`, default a real wait); a late worker
// is left to finish by itself. Error on expiry: "did not finish within {} ms".
util::Status run_bounded(std::function<util::Status()> work, std::chrono::milliseconds limit,
                         const std::function<bool(std::future<util::Status>&, std::chrono::milliseconds)>& wait = {});

class RecordingManager {
 public:
  explicit RecordingManager(ManagerDeps deps = {});
  ~RecordingManager();
  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  void set_start_snapshot(std::shared_ptr<const StartSnapshot> snapshot);
  // The live precompute recorder the pipeline feeds (none: no live diarization); set before the start.
  void set_live_diarization(std::shared_ptr<pipeline::LiveDiarizationSender> recorder) {
    live_diarization_ = std::move(recorder);
  }
  // Hands the recorder to the stop, which seals it (none when there is none or it was taken).
  std::shared_ptr<pipeline::LiveDiarizationSender> take_live_diarization() { return std::move(live_diarization_); }

  util::Result<AudioChunkReceiver> start_recording(
      std::optional<devices::AudioDevice> microphone, std::optional<devices::AudioDevice> system, bool auto_save,
      std::optional<config::speaker_identification::SpeakerIdentificationConfig> speaker_id = std::nullopt);
  util::Result<AudioChunkReceiver> start_recording_with_defaults_and_auto_save(
      bool auto_save, std::optional<config::speaker_identification::SpeakerIdentificationConfig> speaker_id =
                          std::nullopt);

  // Installs a swapped-in microphone and tells the device monitor of it with `output`, the default output the
  // caller read before taking the slot's lock (the install itself asks the host nothing).
  void set_mic_stream_after_swap(capture::AudioStream stream, std::shared_ptr<const devices::AudioDevice> device,
                                 std::optional<std::string> output = std::nullopt);
  void set_system_stream_after_reopen(capture::AudioStream stream);

  // Under the slot's lock, for the microphone swap and the system reopen: the stream taken out of its slot.
  std::optional<capture::AudioStream> take_mic_stream();
  std::optional<capture::AudioStream> take_system_stream();
  // The device monitor's events (null without a monitor); closed when the monitor stops or the manager goes.
  std::shared_ptr<shell::Channel<devices::DeviceEvent>> take_device_events();

  void stop_streams_and_force_flush();
  util::Status save_recording_only();

  const std::shared_ptr<RecordingState>& state() const { return state_; }
  // Hands the saver over (a final save held after a full disk outlives the recording); the manager is then only
  // dropped.
  std::unique_ptr<recording::RecordingSaver> take_saver();
  recording::RecordingSaver& saver() { return *recording_saver_; }
  const recording::RecordingSaver& saver() const { return *recording_saver_; }
  bool auto_save() const { return auto_save_; }
  const capture::ResourceRegistry& registry() const { return resource_registry_; }
  const std::shared_ptr<capture::AudioHost>& host() const { return deps_.host; }
  std::size_t active_streams() const;

 private:
  util::Result<AudioChunkReceiver> start_capture_pipeline(
      const std::optional<devices::AudioDevice>& microphone, const std::optional<devices::AudioDevice>& system,
      bool auto_save, std::optional<config::speaker_identification::SpeakerIdentificationConfig> speaker_id);
  void wake_route(const std::optional<devices::AudioDevice>& system);
  void start_device_monitor(std::shared_ptr<const devices::AudioDevice> microphone,
                            std::shared_ptr<const devices::AudioDevice> system);
  void stop_device_monitor();

  // Where the system tap's follow of a new default output reaches the device monitor and the saver; cleared by
  // the destructor first, so a late follow finds nobody.
  struct SystemFollow {
    std::mutex mutex;
    RecordingManager* manager = nullptr;
  };
  void system_output_followed(const std::string& output);

  ManagerDeps deps_;
  std::shared_ptr<SystemFollow> follow_ = std::make_shared<SystemFollow>();
  // Declaration order is release order.
  std::shared_ptr<RecordingState> state_;
  std::unique_ptr<capture::AudioStreamManager> stream_manager_;
  std::unique_ptr<pipeline::AudioPipelineManager> pipeline_manager_;
  std::unique_ptr<recording::RecordingSaver> recording_saver_;
  std::shared_ptr<devices::AudioDeviceMonitor> device_monitor_;  // shared with its stop task
  std::shared_ptr<shell::Channel<devices::DeviceEvent>> device_events_;
  std::shared_ptr<pipeline::LiveDiarizationSender> live_diarization_;
  capture::ResourceRegistry resource_registry_;
  std::optional<capture::SessionEndCheck> session_end_check_;
  bool auto_save_ = true;
};

}  // namespace corvane::audio::session
