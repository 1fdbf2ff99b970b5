// One capture stream of a recording (`AudioStream`) and the pair of them (`AudioStreamManager`).
//
// A microphone stream opens the device's default input configuration on the audio host (microphone callbacks of
// mic_callbacks.h) and is entered in the registry as an input stream ("audio_stream", owner the device name). A
// system stream is the system tap: it takes the exclusive `Tap` entry (owner "pulseaudio"; a second tap in one
// registry is refused, logged as "[TAP] refused live={}") and an `IoProc` entry, reads the default output's rate,
// and records mono f32 from the default output's monitor; when the tap follows a new default output it tells the
// recording (TrackSession::system_output_followed). Behind either sits an `AudioCapture` (rings, track
// thread, live thread).
//
// A stream exists only once it runs: creation returns a started stream or an error and leaves nothing behind (no
// registry entry, no thread). Destroying a stream (or `stop`) disconnects the host stream first, so no callback
// still writes the rings, then stops the track thread and the live thread, then drops the registry entries.
//
// `start_streams` opens the microphone first: its failure fails the start at once and system audio is never
// tried; a system failure only warns; no stream at all is "No audio streams could be created".
//
// Concurrency: creation blocks in host calls (run it on a blocking worker or the bounded open of
// stream_open.h); the manager has no lock of its own (its owner serialises it).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/capture/audio_host.h"
#include "audio/capture/resource_registry.h"
#include "audio/capture/track_session.h"
#include "audio/devices/audio_device.h"
#include "audio/pipeline/audio_capture.h"
#include "audio/recording/capture_counter.h"
#include "util/result.h"

namespace corvane::audio::capture {

class AudioStream {
 public:
  // Creates and starts the stream in `registry`. Errors: the device lookup's ("Device not found: dev#…", ...),
  // the microphone callbacks' ("Unsupported sample format: {}"), the host's, and for the tap
  // "Failed to create PulseAudio capture: {}" / "Failed to create PulseAudio stream: {}".
  static util::Result<AudioStream> create_in(ResourceRegistry registry, std::shared_ptr<AudioHost> host,
                                             std::shared_ptr<const devices::AudioDevice> device,
                                             std::shared_ptr<TrackSession> session, Track track,
                                             const pipeline::CaptureOptions& options = {});
  // The same in a fresh registry of its own (the microphone swap).
  static util::Result<AudioStream> create(std::shared_ptr<AudioHost> host,
                                          std::shared_ptr<const devices::AudioDevice> device,
                                          std::shared_ptr<TrackSession> session, Track track,
                                          const pipeline::CaptureOptions& options = {});

  AudioStream(AudioStream&&) noexcept = default;
  AudioStream& operator=(AudioStream&& other) noexcept;
  ~AudioStream();

  // Marks the stream as the recording's (the track thread then runs its attached checks). A device stream's
  // delivery counter enters the recording's capture-gap figures here, once; the tap registered its drop counter
  // when it opened.
  void attach();
  // Logs "Stopping audio stream for device: {}" and tears the stream down.
  void stop() &&;

  const devices::AudioDevice& device() const { return *device_; }
  std::shared_ptr<const devices::AudioDevice> device_ptr() const { return device_; }
  Track track() const { return track_; }
  const std::shared_ptr<recording::CaptureCounter>& capture_counter() const { return counter_; }
  const std::optional<pipeline::AudioCapture>& capture() const { return capture_; }

 private:
  AudioStream() = default;
  void teardown();

  std::shared_ptr<const devices::AudioDevice> device_;
  Track track_ = Track::Mic;
  struct GapRegistration {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
  };

  std::shared_ptr<TrackSession> session_;
  std::unique_ptr<HostStream> backend_;
  std::shared_ptr<recording::CaptureCounter> counter_;
  std::optional<GapRegistration> gap_registration_;
  std::optional<pipeline::AudioCapture> capture_;
  std::vector<ResourceGuard> guards_;
};

struct StreamManagerHooks {
  // Called with the device of a stream that started (the recording's microphone / system device).
  std::function<void(std::shared_ptr<const devices::AudioDevice>)> microphone_device;
  std::function<void(std::shared_ptr<const devices::AudioDevice>)> system_device;
  pipeline::CaptureOptions options;
};

class AudioStreamManager {
 public:
  AudioStreamManager(std::shared_ptr<AudioHost> host, std::shared_ptr<TrackSession> session,
                     ResourceRegistry registry, StreamManagerHooks hooks = {});
  ~AudioStreamManager();  // stop_streams()
  AudioStreamManager(const AudioStreamManager&) = delete;
  AudioStreamManager& operator=(const AudioStreamManager&) = delete;

  util::Status start_streams(std::shared_ptr<const devices::AudioDevice> microphone,
                             std::shared_ptr<const devices::AudioDevice> system);
  void stop_streams();

  // The slots, for the owner that installs a reopened or swapped stream.
  std::optional<AudioStream>& microphone_stream() { return microphone_; }
  std::optional<AudioStream>& system_stream() { return system_; }
  const ResourceRegistry& registry() const { return registry_; }

 private:
  std::shared_ptr<AudioHost> host_;
  std::shared_ptr<TrackSession> session_;
  ResourceRegistry registry_;
  StreamManagerHooks hooks_;
  std::optional<AudioStream> microphone_;
  std::optional<AudioStream> system_;
};

}  // namespace corvane::audio::capture
