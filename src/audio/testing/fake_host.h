// Test support: `FakeHost`, a scripted audio host for tests and benchmarks (never linked into the program; the
// library is corvane_audio_testing).
//
// A test adds devices (name, host id, direction, transport, default configuration of any rate, channel count,
// format and buffer size), each playing exact zeros, a sine tone or a WAV file, and picks the defaults. Streams
// built on the host deliver nothing by themselves: `advance(d)` moves the host's `FakeClock` and delivers, on the
// calling thread, every buffer of every playing stream that falls due, with capture times on that clock. Between
// advances the test steers a running stream through its `FakeStream` control: a stall (no buffers, time passes),
// a scripted error, a burst of buffers delivered at once (more than the packet ring holds makes a frame jump),
// an empty buffer, capture times that cannot be formed, or a rate change (later buffers at the new rate; a tap
// announces it). A device configured as never delivering plays but sends no buffer.
//
// `start_realtime()` runs a thread that advances the clock with the wall clock every millisecond, for code that
// waits in real time (benchmarks); it stops with the host or `stop_realtime()`.
//
//   auto host = std::make_shared<testing::FakeHost>();
//   host->add_device({.id = "mic", .name = "USB Mic", .config = {2, 48000, SampleFormat::I16, 480},
//                     .source = testing::FakeSource::tone(440.0)});
//   host->set_default_input("mic");
//   ... build a stream, play it ...
//   host->advance(std::chrono::seconds(1));   // 100 buffers of 480 frames reach the data callback
//   host->stream("mic")->error({StreamErrorKind::Overrun, std::nullopt});
//
// Thread-safe: one mutex guards the host; callbacks run with it held, so they must not call the host. Destroying
// a stream waits for a delivery in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture/audio_host.h"
#include "util/result.h"

namespace corvane::audio::testing {

using capture::SampleFormat;
using capture::StreamConfig;
using capture::StreamError;
using capture::StreamErrorKind;
using capture::Transport;

// A monotonic clock in nanoseconds that moves only when told. Starts at 1 s so that capture times are non-zero.
class FakeClock {
 public:
  std::uint64_t now_ns() const { return ns_.load(std::memory_order_acquire); }
  void advance(std::chrono::nanoseconds d) { ns_.fetch_add(static_cast<std::uint64_t>(d.count())); }
  // The same instant as a steady-clock time point (origin: the epoch of std::chrono::steady_clock).
  std::chrono::steady_clock::time_point steady_now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_ns()));
  }

 private:
  std::atomic<std::uint64_t> ns_{1'000'000'000};
};

// What a device plays: frames of floats in [-1, 1], the same on every channel (WAV: channel c of the file, modulo
// its channel count). A WAV plays its frames at the device's rate and then silence.
struct FakeSource {
  enum class Kind { Zeros, Tone, Samples };
  Kind kind = Kind::Zeros;
  double frequency_hz = 440.0;
  float amplitude = 0.5f;
  std::shared_ptr<const std::vector<float>> samples;  // interleaved, `sample_channels` per frame
  std::uint16_t sample_channels = 1;

  static FakeSource zeros() { return {}; }
  static FakeSource tone(double hz, float amplitude = 0.5f) { return {Kind::Tone, hz, amplitude, nullptr, 1}; }
  static FakeSource from_samples(std::vector<float> interleaved, std::uint16_t channels = 1);
  // 16-bit PCM or 32-bit float WAV. Errors: "Cannot read WAV file: {}", "Unsupported WAV file: {}".
  static util::Result<FakeSource> wav(const std::filesystem::path& path);
};

struct FakeDeviceSetup {
  std::string id;
  std::optional<std::string> name;  // none: the name cannot be read
  bool input = true;
  bool output = false;
  Transport transport = Transport::Unknown;
  StreamConfig config{1, 48000, SampleFormat::F32, 480};  // buffer_frames none plays 480-frame buffers
  FakeSource source;
  bool never_delivers = false;                 // plays, but no buffer ever arrives
  std::optional<std::string> config_error;     // default_config fails with this text
  std::optional<std::string> build_error;      // building a stream fails with this text
  std::optional<std::string> play_error;       // play() fails with this text
};

class FakeHost;

// The control of one built stream (input, tap or output).
class FakeStream {
 public:
  enum class Kind { Input, Tap, Output };
  Kind kind() const { return kind_; }
  const std::string& device_id() const { return device_id_; }
  StreamConfig config() const;
  bool playing() const;
  bool released() const;
  std::uint64_t buffers_delivered() const;
  std::uint64_t frames_delivered() const;

  void stall(bool on);                      // while on, time passes and no buffer arrives
  void error(const StreamError& error);     // calls the error callback now
  void burst(std::size_t buffers);          // delivers that many held-back buffers at once, now
  void empty_buffer();                      // delivers one buffer of zero samples, now
  void unformable_times(bool on);           // capture times of later buffers cannot be formed
  void set_rate(std::uint32_t rate);        // later buffers at this rate (a tap announces it)

 private:
  friend class FakeHost;
  FakeStream(FakeHost* host, Kind kind, std::string device_id) : host_(host), kind_(kind), device_id_(device_id) {}
  void deliver_one_locked(std::uint64_t capture_ns, bool empty);

  FakeHost* host_;
  Kind kind_;
  std::string device_id_;
  StreamConfig config_;
  FakeSource source_;
  capture::DataCallback data_;
  capture::ErrorCallback error_cb_;
  capture::FillCallback fill_;
  std::function<void(std::uint32_t)> rate_changed_;
  std::function<void(const capture::HostDevice&)> device_changed_;  // tap
  std::optional<std::string> followed_;                    // tap: the output it records
  bool never_delivers_ = false;
  bool playing_ = false;
  bool released_ = false;
  bool stalled_ = false;
  bool unformable_ = false;
  std::uint64_t next_due_ns_ = 0;  // capture time of the next scheduled buffer
  std::uint64_t buffers_ = 0;
  std::uint64_t frames_ = 0;
  double phase_ = 0.0;
  std::vector<std::byte> scratch_;
  std::vector<float> floats_;
};

class FakeHost : public capture::AudioHost {
 public:
  explicit FakeHost(std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>());
  ~FakeHost() override;
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  const std::shared_ptr<FakeClock>& clock() const { return clock_; }

  void add_device(FakeDeviceSetup setup);  // appended to the enumeration order
  void remove_device(const std::string& id);
  void set_alive(const std::string& id, bool alive);  // what HostDevice::alive reports
  void set_default_input(std::optional<std::string> id);
  void set_default_output(std::optional<std::string> id);  // a tap follows it and names the new output
  void set_devices_error(std::optional<std::string> error);  // devices() fails with it

  // Moves the clock by `d`, delivering every buffer that falls due, in time order per stream.
  void advance(std::chrono::nanoseconds d);

  // The newest stream built on the device (the tap: id "tap"), or null.
  std::shared_ptr<FakeStream> stream(const std::string& device_id) const;
  std::size_t streams_built() const;

  void start_realtime();
  void stop_realtime();

  util::Result<std::vector<capture::HostDevice>> devices() override;
  std::optional<capture::HostDevice> default_input() override;
  std::optional<capture::HostDevice> default_output() override;
  util::Result<StreamConfig> default_config(const capture::HostDevice& device,
                                            capture::DeviceType direction) override;
  util::Result<std::unique_ptr<capture::HostStream>> build_input_stream(const capture::HostDevice& device,
                                                                        const StreamConfig& config,
                                                                        capture::DataCallback data,
                                                                        capture::ErrorCallback error) override;
  util::Result<std::unique_ptr<capture::HostStream>> open_system_tap(capture::TapCallbacks callbacks) override;
  util::Result<std::unique_ptr<capture::HostStream>> build_output_stream(const capture::HostDevice& device,
                                                                         const StreamConfig& config,
                                                                         capture::FillCallback fill,
                                                                         capture::ErrorCallback error) override;

 private:
  friend class FakeStream;
  class Handle;
  const FakeDeviceSetup* find_locked(const std::string& id) const;
  std::optional<capture::HostDevice> describe_locked(const std::string& id) const;
  util::Result<std::unique_ptr<capture::HostStream>> add_stream_locked(std::shared_ptr<FakeStream> stream);
  void follow_default_output_locked();

  mutable std::recursive_mutex mutex_;
  std::shared_ptr<FakeClock> clock_;
  std::vector<FakeDeviceSetup> devices_;
  std::optional<std::string> default_input_;
  std::optional<std::string> default_output_;
  std::optional<std::string> devices_error_;
  std::map<std::string, bool> alive_;
  std::map<std::string, std::shared_ptr<FakeStream>> newest_;
  std::vector<std::weak_ptr<FakeStream>> streams_;
  std::size_t built_ = 0;
  std::atomic<bool> realtime_stop_{false};
  std::thread realtime_;
};

}  // namespace corvane::audio::testing
