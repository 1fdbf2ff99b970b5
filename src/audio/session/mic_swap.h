// The device road of a running recording: what replaces or reopens its capture streams while it runs, on the
// session owner's recording-manager slot. One `DeviceRoad` serves one shell; every operation names the recording
// it was decided for (its `RecordingState` handle) and does nothing to another one.
//
// - `do_mic_swap(name, expected)`: under the slot's lock checks the recording ("Recording manager not
//   available", "Recording stopped — aborting mic hot-swap", "Recording changed during hot-swap") and takes its
//   microphone stream out; with the lock released stops it, waits 50 ms, wakes the output route through the
//   recording's system device for 150 ms (given up after 2 s; the default output when that device is gone), and
//   opens a stream on the named input through the bounded open (`MIC_OPEN_SLOT`, 5 s). A time-out, or an open
//   still in flight from an earlier swap, reports StreamOpenTimedOut for the microphone and fails with "mic open
//   did not finish in 5 s"; a failed open fails with "Failed to create mic stream: {why}". Under the lock again
//   the stream is installed ("Recording manager gone during hot-swap" / "Recording changed during hot-swap" drop
//   it), which records the new microphone and tells the device monitor.
// - `system_reopen_ops(expected)`: the manager operations of the system-track reopen (track_restart.h): take the
//   system stream out, stop it on the blocking pool, open a new tap in the recording's registry on
//   `SYSTEM_OPEN_SLOT` (5 s), and install it.
// - `mic_services`, `restart_services`, `event_services`: the fallback, the track restart and the device-event
//   processor bound to this road; `restart_for(state)` is what RuntimeErrorServices::restart_track runs.
//
// Concurrency: the slot's lock is held only for the checks, the takes and the installs; stopping streams, waits,
// wakes and opens happen without it. Stream teardowns (which join capture threads) run on the blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "audio/capture/audio_stream.h"
#include "audio/capture/stream_open.h"
#include "audio/session/device_events.h"
#include "audio/session/mic_fallback.h"
#include "audio/session/recording_state.h"
#include "audio/session/session_owner.h"
#include "audio/session/track_restart.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::audio::session {

inline constexpr std::chrono::milliseconds SWAP_STOP_PAUSE{50};
inline constexpr std::chrono::milliseconds SWAP_WAKE_SILENCE{150};
inline constexpr std::chrono::milliseconds FALLBACK_WAKE_SILENCE{300};
inline constexpr std::chrono::milliseconds SWAP_WAKE_LIMIT{2000};

// One stream to open while the recording runs.
struct StreamOpenRequest {
  std::shared_ptr<capture::AudioHost> host;
  std::shared_ptr<const devices::AudioDevice> device;
  std::shared_ptr<RecordingState> state;
  Track track = Track::Mic;
  capture::ResourceRegistry registry;
};

// The real open: AudioStream::create_in in the request's registry (errors: the stream's own, "no audio host").
util::Result<capture::AudioStream> open_capture_stream(const StreamOpenRequest& request);

// Test seams; unset members use the real ones.
struct DeviceRoadSeams {
  // Creates and starts the stream (blocking; runs on the stream-open thread). Default: AudioStream::create_in.
  std::function<util::Result<capture::AudioStream>(const StreamOpenRequest&)> open_stream;
  std::chrono::milliseconds open_limit = capture::STREAM_OPEN_TIMEOUT;
  TaskSleeper sleep;  // the road's waits; unset: runtime timers
  // Plays silence on the named output (blocking). Default: wake_audio_connection_sync in a fresh registry.
  std::function<util::Status(capture::AudioHost&, const std::string& target, std::chrono::milliseconds silence)> wake;
};

class DeviceRoad : public std::enable_shared_from_this<DeviceRoad> {
 public:
  static std::shared_ptr<DeviceRoad> create(SessionOwner& owner, shell::Shell& shell, DeviceRoadSeams seams = {});

  shell::Task<util::Status> do_mic_swap(std::string device, std::shared_ptr<RecordingState> expected);
  SystemReopenOps system_reopen_ops(std::weak_ptr<RecordingState> expected);

  MicSwapServices mic_services(std::weak_ptr<RecordingState> expected);
  RestartServices restart_services(std::weak_ptr<RecordingState> expected);
  DeviceEventServices event_services();
  // Spawns one restart_track task per call.
  std::function<void(Track)> restart_for(std::weak_ptr<RecordingState> state);
  // Spawns the device-event processor on the events of the manager's monitor (none: nothing).
  void start_event_processor(std::shared_ptr<shell::Channel<devices::DeviceEvent>> events);

  bool capture_live() const;
  // The state of the manager in the slot, or null.
  std::shared_ptr<RecordingState> current_state() const;

 private:
  DeviceRoad(SessionOwner& owner, shell::Shell& shell, DeviceRoadSeams seams);
  std::shared_ptr<capture::AudioHost> slot_host() const;
  // Stops the stream on the blocking pool.
  shell::Task<void> release(capture::AudioStream stream);
  shell::Task<void> wake_before_swap(std::shared_ptr<capture::AudioHost> host, std::string target);

  SessionOwner& owner_;
  shell::Shell& shell_;
  DeviceRoadSeams seams_;
};

}  // namespace corvane::audio::session
