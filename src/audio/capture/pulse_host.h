// The program's audio host on PulseAudio (also PipeWire's PulseAudio server), through the shared connection helper
// of devices/pulse_connection.h.
//
// - Devices: sources that are not monitors are inputs, sinks are outputs, named as the device catalogue names
//   them; the transport comes from "device.bus" / "device.class". The defaults are the server's default source
//   (none when it is a monitor) and default sink.
// - Default configuration: the device's own rate and channel count; the format is 32-bit float unless the device
//   runs 16- or 32-bit integers (the server converts anything else).
// - Input streams record from a source, or from a sink's monitor when the device only plays. A microphone stream
//   never moves: a vanished device ends it with `DeviceNotAvailable`. Each buffer's capture time is the
//   monotonic clock now minus the stream's latency (none before the server's first timing answer). A hole in the
//   record buffer or a server overflow is reported as an `Overrun`. Buffers of 10 ms unless the configuration
//   names a buffer size.
// - The system tap records mono f32 from the default sink's monitor at that sink's rate, on a connection of its
//   own. It follows the default sink: when the default changes, or the server moves the tap elsewhere (a removed
//   sink's streams land on another source, a microphone perhaps), the tap is moved to the current default sink's
//   monitor, and buffers from any other source are dropped meanwhile. The server resamples, so the tap's rate
//   never changes after the first announcement. No default sink: "No default output device found" at open, and
//   `DeviceNotAvailable` while running.
// - Output streams stay on their sink (a removed sink ends them with `DeviceNotAvailable`).
// - A lost server connection ends every stream with `HostUnavailable`; the next host call connects again.
//
// Streams are built corked and start on `play()`. Destroying a stream disconnects it under the loop lock, so no
// callback runs afterwards. Callbacks run on the connection's loop thread.
#pragma once

#include <memory>
#include <mutex>

#include "audio/capture/audio_host.h"
#include "util/result.h"

namespace corvane::audio::devices::pulse {
class Connection;
}

namespace corvane::audio::capture {

class PulseHost final : public AudioHost {
 public:
  // Errors: "Failed to connect to PulseAudio: {why}".
  static util::Result<std::shared_ptr<PulseHost>> connect();

  util::Result<std::vector<HostDevice>> devices() override;
  std::optional<HostDevice> default_input() override;
  std::optional<HostDevice> default_output() override;
  util::Result<StreamConfig> default_config(const HostDevice& device, DeviceType direction) override;
  util::Result<std::unique_ptr<HostStream>> build_input_stream(const HostDevice& device, const StreamConfig& config,
                                                               DataCallback data, ErrorCallback error) override;
  util::Result<std::unique_ptr<HostStream>> open_system_tap(TapCallbacks callbacks) override;
  util::Result<std::unique_ptr<HostStream>> build_output_stream(const HostDevice& device, const StreamConfig& config,
                                                                FillCallback fill, ErrorCallback error) override;

 private:
  explicit PulseHost(std::shared_ptr<devices::pulse::Connection> connection) : connection_(std::move(connection)) {}
  util::Result<std::shared_ptr<devices::pulse::Connection>> connection();

  std::mutex mutex_;
  std::shared_ptr<devices::pulse::Connection> connection_;
};

}  // namespace corvane::audio::capture
