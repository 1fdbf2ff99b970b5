// The audio host: the one seam between the recorder and the sound server. Everything that lists devices, reads
// their default configurations, opens a microphone, taps what the computer plays or wakes an output goes through
// an `AudioHost`. The program has one implementation on PulseAudio; tests and benchmarks use the scripted
// `testing::FakeHost` (audio/testing/fake_host.h).
//
// Promises of every implementation:
// - `devices()` lists devices in a stable enumeration order (inputs and outputs mixed as the server orders them);
//   the same name may occur twice. A device whose name cannot be read has no `name`.
// - Input streams deliver interleaved buffers of the configured format, each with its capture time on
//   CLOCK_MONOTONIC in nanoseconds (none when the server's timing cannot form one). An input stream on a device
//   that only plays captures what it plays (its monitor).
// - Errors of a running stream arrive as `StreamError`s, one of the fourteen kinds below, on the error callback.
// - The system tap delivers mono 32-bit float of whatever the default output plays, and follows the default
//   output when it changes (its rate may change then; the tap says so through its rate callback, and names the
//   output it now records through its device callback).
// - Output streams play silence or a fill callback's samples; they exist to keep an output route awake.
//
// Concurrency: an `AudioHost` may be called from any thread. Data callbacks run on the host's real-time thread
// (one buffer at a time per stream, never concurrently for one stream) and must not block, lock, allocate or log;
// error callbacks may run on another thread. Destroying a stream stops it and returns only after its callbacks
// have finished.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/devices/audio_device.h"
#include "util/result.h"

namespace corvane::audio::capture {

using devices::DeviceType;

// How a device is attached, as far as the server can tell.
enum class Transport { Unknown, BuiltIn, Usb, Bluetooth, BluetoothLe, Virtual, Other };
std::string_view debug_name(Transport transport);  // "Unknown", "BuiltIn", "Usb", ...

// Sample formats a server may offer. Only F32, I16, I32 and I8 can be captured.
enum class SampleFormat { F32, I16, I32, I8, U8, U16, I24, I64, F64 };
std::string_view debug_name(SampleFormat format);  // "F32", "I16", ..., "U16"
std::size_t sample_bytes(SampleFormat format);

struct HostDevice {
  std::string id;                   // the server's own name of the device (stable while it exists)
  std::optional<std::string> name;  // what the user sees; none when it cannot be read
  bool has_input = false;
  bool has_output = false;
  Transport transport = Transport::Unknown;
  bool alive = true;

  bool supports(DeviceType direction) const { return direction == DeviceType::Input ? has_input : has_output; }
  bool operator==(const HostDevice&) const = default;
};

struct StreamConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
  std::optional<std::uint32_t> buffer_frames;  // none: the server's default buffer size

  bool operator==(const StreamConfig&) const = default;
};

enum class StreamErrorKind {
  DeviceBusy,
  DeviceChanged,
  DeviceNotAvailable,
  HostUnavailable,
  InvalidInput,
  PermissionDenied,
  RealtimePriorityRefused,
  ResourcesExhausted,
  StreamInvalidated,
  UnsupportedConfiguration,
  UnsupportedOperation,
  Overrun,  // overrun or underrun
  BackendError,
  Other,
};
std::string_view debug_name(StreamErrorKind kind);

struct StreamError {
  StreamErrorKind kind = StreamErrorKind::Other;
  std::optional<std::string> message;

  // The message when there is one, else a fixed description of the kind.
  std::string display() const;
  bool operator==(const StreamError&) const = default;
};

// One buffer of an input stream: `samples` interleaved values of `format` (over all channels).
struct InputBuffer {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  std::size_t samples = 0;
  std::optional<std::uint64_t> capture_time_ns;  // CLOCK_MONOTONIC; none when it cannot be formed

  template <class T>
  std::span<const T> as() const {
    return {static_cast<const T*>(data), samples};
  }
};

using DataCallback = std::function<void(const InputBuffer&)>;
using ErrorCallback = std::function<void(const StreamError&)>;

// A built stream; destroying it stops and releases it.
class HostStream {
 public:
  virtual ~HostStream() = default;
  virtual util::Status play() = 0;
};

// The system tap's callbacks: mono f32 buffers at the rate last announced, and the rate itself (first call before
// the first buffer; again whenever the followed output changes its rate). `device_changed` names the output the
// tap records after it moved to a new default output (never for the output it opened on); it runs on the host's
// event thread and must return at once. Its `name` is the output's description as the server gives it.
struct TapCallbacks {
  DataCallback data;
  std::function<void(std::uint32_t rate)> rate_changed;
  ErrorCallback error;
  std::function<void(const HostDevice& output)> device_changed;
};

// Fills `out` (interleaved f32 of the stream's configuration) for an output stream.
using FillCallback = std::function<void(std::span<float> out)>;

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  virtual util::Result<std::vector<HostDevice>> devices() = 0;
  virtual std::optional<HostDevice> default_input() = 0;
  virtual std::optional<HostDevice> default_output() = 0;
  // The device's default configuration for capturing from it (`Input`) or for playing to it (`Output`).
  virtual util::Result<StreamConfig> default_config(const HostDevice& device, DeviceType direction) = 0;

  // Builds (does not start) an input stream. Errors are the server's texts.
  virtual util::Result<std::unique_ptr<HostStream>> build_input_stream(const HostDevice& device,
                                                                       const StreamConfig& config, DataCallback data,
                                                                       ErrorCallback error) = 0;
  // Builds (does not start) the tap of the default output.
  virtual util::Result<std::unique_ptr<HostStream>> open_system_tap(TapCallbacks callbacks) = 0;
  // Builds (does not start) an output stream on the device.
  virtual util::Result<std::unique_ptr<HostStream>> build_output_stream(const HostDevice& device,
                                                                        const StreamConfig& config,
                                                                        FillCallback fill, ErrorCallback error) = 0;
};

// The process's host, installed once at start-up; null until then. Any thread may read it.
void set_process_host(std::shared_ptr<AudioHost> host);
std::shared_ptr<AudioHost> process_host();

// Installs the default-output reader of output_device.h on `host`: the default output's name and the rate of its
// default output configuration.
void bind_output_reader(std::shared_ptr<AudioHost> host);

}  // namespace corvane::audio::capture
