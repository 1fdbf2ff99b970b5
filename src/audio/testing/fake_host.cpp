/*
 * Simulates an audio host on a fake clock, so that capture code can be driven step by step. A test
 * registers devices, the code under test builds streams on them, and `advance` makes the buffers
 * that fall due on each playing stream and hands them to its callbacks; `start_realtime` does the
 * same from a thread. Streams have no lock of their own: their state is guarded by the host's
 * mutex, and the callbacks for data, errors, rates and devices run with it held, so another thread
 * calling the host waits until they return. The caller owns a `Handle`, whose end silences the
 * stream.
 */
#include "audio/testing/fake_host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

namespace corvane::audio::testing {

using capture::HostDevice;
using capture::HostStream;

namespace {

constexpr std::uint32_t DEFAULT_BUFFER_FRAMES = 480;
constexpr const char* TAP_ID = "tap";

// An absent or zero size counts as 480 frames. A size of zero would give a duration of zero, and
// the loop in `advance` would not end.
std::uint32_t buffer_frames(const StreamConfig& config) {
  return config.buffer_frames && *config.buffer_frames > 0 ? *config.buffer_frames : DEFAULT_BUFFER_FRAMES;
}

// Rounded down to whole nanoseconds: 480 frames take 10,000,000 ns at 48000 Hz and 10,884,353 ns
// at 44100 Hz. A rate of 0 counts as 1, which avoids a division by zero.
std::uint64_t buffer_duration_ns(const StreamConfig& config) {
  return static_cast<std::uint64_t>(buffer_frames(config)) * 1'000'000'000ull / std::max(config.sample_rate, 1u);
}

template <class T>
void store_as(std::byte* out, std::size_t i, float v, double scale) {
  // Clamped as a double before the conversion, because an out-of-range value would not fit `T`:
  // for 16 bits, 1.5 scales to 49150.5 and is stored as 32767. The scale is the same on both sides
  // of zero, so -1.0 becomes -32767.
  double s = std::clamp(static_cast<double>(v) * scale, static_cast<double>(std::numeric_limits<T>::min()),
                        static_cast<double>(std::numeric_limits<T>::max()));
  T value = static_cast<T>(std::lround(s));
  std::memcpy(out + i * sizeof(T), &value, sizeof(T));
}

// Writes `floats` in `format` into `out` (sized for it).
void encode(const std::vector<float>& floats, SampleFormat format, std::vector<std::byte>& out) {
  out.resize(floats.size() * capture::sample_bytes(format));
  for (std::size_t i = 0; i < floats.size(); ++i) {
    float v = floats[i];
    switch (format) {
      case SampleFormat::F32: std::memcpy(out.data() + i * 4, &v, 4); break;
      case SampleFormat::I16: store_as<std::int16_t>(out.data(), i, v, 32767.0); break;
      case SampleFormat::I32: store_as<std::int32_t>(out.data(), i, v, 2147483647.0); break;
      case SampleFormat::I8: store_as<std::int8_t>(out.data(), i, v, 127.0); break;
      case SampleFormat::U8: {
        // Unsigned formats have their silence in the middle of the range: 0.0 becomes 128, 1.0
        // becomes 255 and -1.0 becomes 1.
        auto u = static_cast<std::uint8_t>(std::clamp(std::lround(v * 127.0 + 128.0), 0l, 255l));
        out[i] = static_cast<std::byte>(u);
        break;
      }
      case SampleFormat::U16: {
        // The same shift for 16 bits: 0.0 becomes 32768 and 1.0 becomes 65535.
        auto u = static_cast<std::uint16_t>(std::clamp(std::lround(v * 32767.0 + 32768.0), 0l, 65535l));
        std::memcpy(out.data() + i * 2, &u, 2);
        break;
      }
      case SampleFormat::F64: {
        double d = v;
        std::memcpy(out.data() + i * 8, &d, 8);
        break;
      }
      // These two formats are not converted: whatever the source, the buffer has the right size
      // but holds zeros.
      case SampleFormat::I24:
      case SampleFormat::I64: std::memset(out.data() + i * capture::sample_bytes(format), 0,
                                          capture::sample_bytes(format));
        break;
    }
  }
}

// Put together byte by byte, so the result depends neither on the machine's byte order nor on
// alignment: 10 27 00 00 (hex) reads as 10000.
std::uint32_t read_u32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t(p[3]) << 24); }
std::uint16_t read_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

// A channel count of 0 is raised to 1, since delivery takes a remainder by it. The samples are
// immutable and shared, so copying a source into a stream does not copy them.
FakeSource FakeSource::from_samples(std::vector<float> interleaved, std::uint16_t channels) {
  FakeSource s;
  s.kind = Kind::Samples;
  s.sample_channels = std::max<std::uint16_t>(channels, 1);
  s.samples = std::make_shared<const std::vector<float>>(std::move(interleaved));
  return s;
}

// Walks the RIFF chunks until the first data chunk and accepts 16-bit PCM or 32-bit float. The
// format chunk has to come before the data; any other layout ends in the error at the bottom.
util::Result<FakeSource> FakeSource::wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::fail("Cannot read WAV file: " + path.string());
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return util::fail("Unsupported WAV file: " + path.string());
  }
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    std::uint32_t size = read_u32(&bytes[pos + 4]);
    const unsigned char* body = &bytes[pos + 8];
    // A chunk may declare more bytes than the file holds; the samples that are there are still
    // read.
    std::size_t available = std::min<std::size_t>(size, bytes.size() - pos - 8);
    if (std::memcmp(&bytes[pos], "fmt ", 4) == 0 && available >= 16) {
      format = read_u16(body);
      channels = read_u16(body + 2);
      bits = read_u16(body + 14);
      if (format == 0xFFFE && available >= 26) format = read_u16(body + 24);  // extensible: the sub-format
    } else if (std::memcmp(&bytes[pos], "data", 4) == 0) {
      if (channels == 0) break;
      std::vector<float> samples;
      if (format == 1 && bits == 16) {
        for (std::size_t i = 0; i + 2 <= available; i += 2) {
          // Divided by 32768 so that the lowest value maps to exactly -1.0; 16384 gives 0.5. An
          // odd byte at the end is dropped by the loop's condition.
          samples.push_back(static_cast<float>(static_cast<std::int16_t>(read_u16(body + i))) / 32768.0f);
        }
      } else if (format == 3 && bits == 32) {
        for (std::size_t i = 0; i + 4 <= available; i += 4) {
          float f;
          std::memcpy(&f, body + i, 4);
          samples.push_back(f);
        }
      } else {
        break;
      }
      return from_samples(std::move(samples), channels);
    }
    pos += 8 + size + (size & 1);
  }
  return util::fail("Unsupported WAV file: " + path.string());
}

// ---- FakeStream ----

StreamConfig FakeStream::config() const {
  std::lock_guard lock(host_->mutex_);
  return config_;
}
bool FakeStream::playing() const {
  std::lock_guard lock(host_->mutex_);
  return playing_;
}
bool FakeStream::released() const {
  std::lock_guard lock(host_->mutex_);
  return released_;
}
std::uint64_t FakeStream::buffers_delivered() const {
  std::lock_guard lock(host_->mutex_);
  return buffers_;
}
std::uint64_t FakeStream::frames_delivered() const {
  std::lock_guard lock(host_->mutex_);
  return frames_;
}
// Time goes on during a stall: `advance` still moves the due time, so the buffers of that period
// are skipped and do not arrive later. Use `burst` for a late arrival.
void FakeStream::stall(bool on) {
  std::lock_guard lock(host_->mutex_);
  stalled_ = on;
}
// While on, buffers are delivered with `capture_time_ns` left unset.
void FakeStream::unformable_times(bool on) {
  std::lock_guard lock(host_->mutex_);
  unformable_ = on;
}
// Runs the error callback on the calling thread, whether or not the stream is playing; after the
// release it does nothing.
void FakeStream::error(const StreamError& e) {
  std::lock_guard lock(host_->mutex_);
  if (!released_ && error_cb_) error_cb_(e);
}
void FakeStream::burst(std::size_t buffers) {
  std::lock_guard lock(host_->mutex_);
  if (released_ || !playing_) return;
  // Buffers that were held back and arrive together: their capture times lead up to now.
  const std::uint64_t now = host_->clock_->now_ns();
  const std::uint64_t duration = buffer_duration_ns(config_);
  for (std::size_t i = 0; i < buffers; ++i) {
    // With 10 ms buffers and the clock at 100 ms, a burst of three is stamped 70, 80 and 90 ms.
    // The due time is left alone, so these come in addition to the regular buffers, and a stall
    // does not hold them back.
    const std::uint64_t back = (buffers - i) * duration;
    // Near the clock's start the stamp stops at 0, as the unsigned subtraction would wrap.
    deliver_one_locked(now > back ? now - back : 0, false);
  }
}
// Calls the callback with no samples; it counts as a buffer but adds no frames.
void FakeStream::empty_buffer() {
  std::lock_guard lock(host_->mutex_);
  if (!released_ && playing_) deliver_one_locked(host_->clock_->now_ns(), true);
}
// Changes this stream and not the device's setup, and reports the rate even when it is the same as
// before. Later buffers are paced by the new rate.
void FakeStream::set_rate(std::uint32_t rate) {
  std::lock_guard lock(host_->mutex_);
  config_.sample_rate = rate;
  if (rate_changed_ && !released_) rate_changed_(rate);
}

// Makes one buffer from the source and runs the callback; the caller holds the host's mutex.
// Sample sources are read at the count of frames delivered so far, not at the clock's time, so
// after a stall they go on where they stopped.
void FakeStream::deliver_one_locked(std::uint64_t capture_ns, bool empty) {
  const std::uint32_t frames = empty ? 0 : buffer_frames(config_);
  const std::uint16_t channels = std::max<std::uint16_t>(config_.channels, 1);
  floats_.assign(static_cast<std::size_t>(frames) * channels, 0.0f);
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (std::uint16_t c = 0; c < channels; ++c) {
      float v = 0.0f;
      switch (source_.kind) {
        case FakeSource::Kind::Zeros: break;
        case FakeSource::Kind::Tone: v = source_.amplitude * static_cast<float>(std::sin(phase_)); break;
        case FakeSource::Kind::Samples: {
          // Frame 2, channel 1 of a stereo source is index 5. A mono source is repeated on each
          // stream channel, and a mono stream takes the first channel of a stereo source. Past the
          // end the value stays 0.
          std::uint64_t index = (frames_ + f) * source_.sample_channels + (c % source_.sample_channels);
          if (source_.samples && index < source_.samples->size()) v = (*source_.samples)[index];
          break;
        }
      }
      floats_[static_cast<std::size_t>(f) * channels + c] = v;
    }
    // Advanced once per frame, so the channels carry the same tone, and accumulated, so a rate
    // change causes no jump in the wave. Taking off a full turn keeps the sine's argument small on
    // long runs.
    phase_ += 2.0 * std::numbers::pi * source_.frequency_hz / std::max(config_.sample_rate, 1u);
    if (phase_ > 2.0 * std::numbers::pi) phase_ -= 2.0 * std::numbers::pi;
  }
  frames_ += frames;
  ++buffers_;
  // An output stream is pulled: its callback fills the buffer, and the capture path below does not
  // apply.
  if (kind_ == Kind::Output) {
    if (fill_) fill_(floats_);
    return;
  }
  capture::InputBuffer buffer;
  buffer.format = config_.format;
  if (config_.format == SampleFormat::F32) {
    // Points into storage that the next delivery overwrites, so a callback that needs the samples
    // for longer must copy them.
    buffer.data = floats_.data();
  } else {
    encode(floats_, config_.format, scratch_);
    buffer.data = scratch_.data();
  }
  buffer.samples = floats_.size();
  if (!unformable_) buffer.capture_time_ns = capture_ns;
  if (data_) data_(buffer);
}

// ---- FakeHost ----

// What the caller owns: releasing it marks the stream released under the host's lock, so no callback runs after,
// and lets the callbacks go, as a real host stream does: the host keeps the newest stream of each device for the
// test to steer, and whatever the callbacks hold (a capture's threads) must not live on with it.
class FakeHost::Handle : public HostStream {
 public:
  Handle(FakeHost* host, std::shared_ptr<FakeStream> stream) : host_(host), stream_(std::move(stream)) {}
  ~Handle() override {
    // Declared outside the locked block, so what is moved into them is destroyed after the unlock.
    capture::DataCallback data;
    capture::ErrorCallback error;
    capture::FillCallback fill;
    std::function<void(std::uint32_t)> rate_changed;
    std::function<void(const HostDevice&)> device_changed;
    {
      std::lock_guard lock(host_->mutex_);
      stream_->released_ = true;
      stream_->playing_ = false;
      data = std::move(stream_->data_);
      error = std::move(stream_->error_cb_);
      fill = std::move(stream_->fill_);
      rate_changed = std::move(stream_->rate_changed_);
      device_changed = std::move(stream_->device_changed_);
      // A moved-from `std::function` has an unspecified state; the null checks before each call
      // need it to be truly empty.
      stream_->data_ = nullptr;
      stream_->error_cb_ = nullptr;
      stream_->fill_ = nullptr;
      stream_->rate_changed_ = nullptr;
      stream_->device_changed_ = nullptr;
    }
    // Released outside the lock: what they hold may wait for a thread that calls the host.
  }
  // A tap skips the device's play error. A device removed since the stream was built does not make
  // this fail, and a second call changes nothing.
  util::Status play() override {
    std::lock_guard lock(host_->mutex_);
    auto* setup = host_->find_locked(stream_->device_id_);
    if (stream_->kind_ != FakeStream::Kind::Tap && setup && setup->play_error) return util::fail(*setup->play_error);
    if (!stream_->playing_) {
      stream_->playing_ = true;
      // Buffers count from this moment, so time that passed between building and playing yields
      // none.
      stream_->next_due_ns_ = host_->clock_->now_ns();
      if (stream_->rate_changed_) stream_->rate_changed_(stream_->config_.sample_rate);
    }
    return util::ok();
  }

 private:
  // Not owned: the host must outlive its handles, as the destructor locks the host's mutex.
  FakeHost* host_;
  std::shared_ptr<FakeStream> stream_;
};

FakeHost::FakeHost(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}

// The thread uses this object, so it has to be joined before the members go.
FakeHost::~FakeHost() { stop_realtime(); }

void FakeHost::add_device(FakeDeviceSetup setup) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(setup));
}

// Streams already built on the device keep delivering, because they hold their own copy of its
// source and settings. A default that names it now resolves to none.
void FakeHost::remove_device(const std::string& id) {
  std::lock_guard lock(mutex_);
  std::erase_if(devices_, [&](const FakeDeviceSetup& d) { return d.id == id; });
}

// Affects what the device lists report and does not stop a stream. An id without an entry counts
// as alive.
void FakeHost::set_alive(const std::string& id, bool alive) {
  std::lock_guard lock(mutex_);
  alive_[id] = alive;
}

void FakeHost::set_default_input(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  default_input_ = std::move(id);
}

void FakeHost::set_default_output(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  default_output_ = std::move(id);
  follow_default_output_locked();
}

void FakeHost::set_devices_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  devices_error_ = std::move(error);
}

// Points the newest tap at the current default output, as a system tap follows it. Without a known
// default the tap falls silent but keeps its rate and the last followed id, so a return to the
// same device is not reported as a change. Callbacks run while it is playing; before that just the
// stored values change, and `play` reports the rate.
void FakeHost::follow_default_output_locked() {
  auto it = newest_.find(TAP_ID);
  if (it == newest_.end() || it->second->released_) return;
  auto& tap = *it->second;
  const FakeDeviceSetup* setup = default_output_ ? find_locked(*default_output_) : nullptr;
  tap.source_ = setup ? setup->source : FakeSource::zeros();
  tap.never_delivers_ = setup == nullptr || setup->never_delivers;
  std::uint32_t rate = setup ? setup->config.sample_rate : tap.config_.sample_rate;
  // The rate is reported before the device: on a move from a 48000 Hz output to one at 44100 Hz
  // the tap hears of 44100 first.
  if (rate != tap.config_.sample_rate) {
    tap.config_.sample_rate = rate;
    if (tap.rate_changed_ && tap.playing_) tap.rate_changed_(rate);
  }
  if (setup && tap.followed_ != setup->id) {
    tap.followed_ = setup->id;
    auto output = describe_locked(setup->id);
    if (output && tap.device_changed_ && tap.playing_) tap.device_changed_(*output);
  }
}

// With duplicate ids the first one added wins. The pointer is into `devices_`, so it holds only
// under the lock and until the list changes.
const FakeDeviceSetup* FakeHost::find_locked(const std::string& id) const {
  for (const auto& d : devices_) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

std::optional<HostDevice> FakeHost::describe_locked(const std::string& id) const {
  const FakeDeviceSetup* d = find_locked(id);
  if (!d) return std::nullopt;
  auto alive = alive_.find(id);
  return HostDevice{d->id, d->name, d->input, d->output, d->transport, alive == alive_.end() || alive->second};
}

// Delivers what falls due within `d`, one stream after the other, and moves the clock last, so
// callbacks still see the old time on it. Buffers are stamped with their start: advancing 25 ms
// from a play at 0 with 10 ms buffers delivers those of 0 and 10 ms, and the one of 20 ms waits
// until 30 ms is reached.
void FakeHost::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  const std::uint64_t target = clock_->now_ns() + static_cast<std::uint64_t>(d.count());
  std::erase_if(streams_, [](const std::weak_ptr<FakeStream>& w) { return w.expired(); });
  for (auto& weak : streams_) {
    auto s = weak.lock();
    if (!s || s->released_ || !s->playing_) continue;
    // A buffer is due once its last frame has been captured.
    while (s->next_due_ns_ + buffer_duration_ns(s->config_) <= target) {
      // A stream held back here still has its due time moved on, or the missed buffers would all
      // come at once later.
      if (!s->stalled_ && !s->never_delivers_) s->deliver_one_locked(s->next_due_ns_, false);
      s->next_due_ns_ += buffer_duration_ns(s->config_);
    }
  }
  clock_->advance(d);
}

// The stream built last on the device, even if it has been released; null when none was built.
std::shared_ptr<FakeStream> FakeHost::stream(const std::string& device_id) const {
  std::lock_guard lock(mutex_);
  auto it = newest_.find(device_id);
  return it == newest_.end() ? nullptr : it->second;
}

std::size_t FakeHost::streams_built() const {
  std::lock_guard lock(mutex_);
  return built_;
}

void FakeHost::start_realtime() {
  std::lock_guard lock(mutex_);
  if (realtime_.joinable()) return;
  realtime_stop_ = false;
  realtime_ = std::thread([this] {
    auto last = std::chrono::steady_clock::now();
    while (!realtime_stop_.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      auto now = std::chrono::steady_clock::now();
      // Advances by the time measured, not by the 1 ms asked for, so a late wake-up is made up for
      // and the clock does not fall behind.
      advance(now - last);
      last = now;
    }
  });
}

// Joins without holding the mutex, because the thread takes it in `advance` and could otherwise
// never end. Does nothing when no thread was started.
void FakeHost::stop_realtime() {
  realtime_stop_ = true;
  if (realtime_.joinable()) realtime_.join();
}

util::Result<std::vector<HostDevice>> FakeHost::devices() {
  std::lock_guard lock(mutex_);
  if (devices_error_) return util::fail(*devices_error_);
  std::vector<HostDevice> out;
  // The lookup cannot come back empty, since the id was just taken from the list under the same
  // lock.
  for (const auto& d : devices_) out.push_back(*describe_locked(d.id));
  return out;
}

std::optional<HostDevice> FakeHost::default_input() {
  std::lock_guard lock(mutex_);
  return default_input_ ? describe_locked(*default_input_) : std::nullopt;
}

std::optional<HostDevice> FakeHost::default_output() {
  std::lock_guard lock(mutex_);
  return default_output_ ? describe_locked(*default_output_) : std::nullopt;
}

// The device type is ignored: a device has one configuration for both directions.
util::Result<StreamConfig> FakeHost::default_config(const HostDevice& device, capture::DeviceType) {
  std::lock_guard lock(mutex_);
  const FakeDeviceSetup* d = find_locked(device.id);
  if (!d) return util::fail("The requested device is no longer available");
  if (d->config_error) return util::fail(*d->config_error);
  return d->config;
}

// The newest stream takes the device's slot in `newest_`, whichever direction it has. An earlier
// one keeps running as long as its handle lives, but `stream` no longer returns it. `streams_`
// holds weak references, so it keeps no stream alive.
util::Result<std::unique_ptr<HostStream>> FakeHost::add_stream_locked(std::shared_ptr<FakeStream> stream) {
  ++built_;
  newest_[stream->device_id_] = stream;
  streams_.push_back(stream);
  return std::unique_ptr<HostStream>(std::make_unique<Handle>(this, std::move(stream)));
}

util::Result<std::unique_ptr<HostStream>> FakeHost::build_input_stream(const HostDevice& device,
                                                                       const StreamConfig& config,
                                                                       capture::DataCallback data,
                                                                       capture::ErrorCallback error) {
  std::lock_guard lock(mutex_);
  const FakeDeviceSetup* d = find_locked(device.id);
  if (!d) return util::fail("The requested device is no longer available");
  if (d->build_error) return util::fail(*d->build_error);
  std::shared_ptr<FakeStream> s(new FakeStream(this, FakeStream::Kind::Input, d->id));
  s->config_ = config;
  // The caller's size comes first, then the device's, and if neither is set the 480-frame default
  // applies.
  if (!s->config_.buffer_frames) s->config_.buffer_frames = d->config.buffer_frames;
  s->source_ = d->source;
  s->never_delivers_ = d->never_delivers;
  s->data_ = std::move(data);
  s->error_cb_ = std::move(error);
  return add_stream_locked(std::move(s));
}

// Opens even without a default output: the tap is then mono at 48000 Hz and delivers nothing until
// `set_default_output` names a known device.
util::Result<std::unique_ptr<HostStream>> FakeHost::open_system_tap(capture::TapCallbacks callbacks) {
  std::lock_guard lock(mutex_);
  std::shared_ptr<FakeStream> s(new FakeStream(this, FakeStream::Kind::Tap, TAP_ID));
  const FakeDeviceSetup* out = default_output_ ? find_locked(*default_output_) : nullptr;
  s->config_ = {1, out ? out->config.sample_rate : 48000, SampleFormat::F32,
                out ? out->config.buffer_frames : std::optional<std::uint32_t>()};
  s->source_ = out ? out->source : FakeSource::zeros();
  s->never_delivers_ = out == nullptr || out->never_delivers;
  s->data_ = std::move(callbacks.data);
  s->rate_changed_ = std::move(callbacks.rate_changed);
  s->device_changed_ = std::move(callbacks.device_changed);
  // Remembered so that setting the same default again is not reported as a device change.
  s->followed_ = out ? std::optional<std::string>(out->id) : std::nullopt;
  s->error_cb_ = std::move(callbacks.error);
  return add_stream_locked(std::move(s));
}

util::Result<std::unique_ptr<HostStream>> FakeHost::build_output_stream(const HostDevice& device,
                                                                        const StreamConfig& config,
                                                                        capture::FillCallback fill,
                                                                        capture::ErrorCallback error) {
  std::lock_guard lock(mutex_);
  const FakeDeviceSetup* d = find_locked(device.id);
  if (!d) return util::fail("The requested device is no longer available");
  if (d->build_error) return util::fail(*d->build_error);
  std::shared_ptr<FakeStream> s(new FakeStream(this, FakeStream::Kind::Output, d->id));
  // Taken as given: without a buffer size the 480-frame default applies here, not the device's own
  // size as for an input.
  s->config_ = config;
  s->fill_ = std::move(fill);
  s->error_cb_ = std::move(error);
  return add_stream_locked(std::move(s));
}

}  // namespace corvane::audio::testing
