/*
 * Runs audio streams and device queries against a PulseAudio server. `PulseHost` keeps one
 * connection, replaced when it is found dead, and reads a fresh device inventory for the calls
 * that need one. Its builders fill a `Setup` and pass it to `PulseStream::open`, which connects
 * the stream corked; `play` then starts it. From there the loop thread drives the callbacks:
 * `on_read` delivers captured samples, `on_write` asks for samples to play. A tap also follows the
 * default sink: server events lead through two queries to a new stream on the new monitor.
 */
#include "audio/capture/pulse_host.h"

#include <time.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "audio/devices/pulse_connection.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::capture {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::capture::pulse";
constexpr std::uint32_t DEFAULT_BUFFER_MS = 10;

using devices::pulse::Connection;
using devices::pulse::DeviceInfo;
using devices::pulse::Inventory;

// Nanoseconds on CLOCK_MONOTONIC, the clock `on_read` places capture times on: 2 s and 5 ns give
// 2,000,000,005.
std::uint64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

HostDevice host_device(const DeviceInfo& d) {
  HostDevice out;
  out.id = d.id;
  out.name = d.name;
  out.has_input = d.type == DeviceType::Input;
  out.has_output = d.type == DeviceType::Output;
  out.transport = d.transport;
  return out;
}

// Both byte orders map to one format because `wire_format` asks for native order and the server
// converts. Formats without a case, such as 8-bit or packed 24-bit, are captured as F32, so
// whatever this function returns has a wire format.
SampleFormat capture_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return SampleFormat::I32;
    default:
      return SampleFormat::F32;
  }
}

std::optional<pa_sample_format_t> wire_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    default:
      return std::nullopt;
  }
}

// The device of the inventory that a HostDevice names, preferring the direction asked for.
const DeviceInfo* find_device(const Inventory& inventory, const HostDevice& device, DeviceType direction) {
  if (const auto* d = inventory.find(device.id, direction)) return d;
  // An output asked for as an input is found here, which lets `build_input_stream` record its
  // monitor.
  auto other = direction == DeviceType::Input ? DeviceType::Output : DeviceType::Input;
  return inventory.find(device.id, other);
}

enum class Mode { Record, Tap, Playback };

// One PulseAudio stream with its callbacks. Everything below runs with the loop locked.
class PulseStream final : public HostStream {
 public:
  struct Setup {
    Mode mode = Mode::Record;
    std::string device;  // source (record, tap) or sink (playback)
    // Index of the tap's monitor source, against which `on_read` drops buffers from another
    // device. The other modes leave it invalid and do not check it.
    std::uint32_t device_index = PA_INVALID_INDEX;
    std::string followed_sink;  // tap
    StreamConfig config;
    DataCallback data;
    FillCallback fill;
    ErrorCallback error;
    std::function<void(std::uint32_t)> rate_changed;
    std::function<void(const HostDevice&)> device_changed;  // tap
  };

  static util::Result<std::unique_ptr<PulseStream>> open(std::shared_ptr<Connection> connection, Setup setup) {
    auto format = wire_format(setup.config.format);
    if (!format) return util::fail("Unsupported sample format: " + std::string(debug_name(setup.config.format)));
    auto stream = std::unique_ptr<PulseStream>(new PulseStream(std::move(connection), std::move(setup), *format));
    // On failure `stream` is destroyed here, and its destructor releases what `connect` had set
    // up.
    if (auto opened = stream->connect(); !opened) return util::fail(opened.error());
    return stream;
  }

  ~PulseStream() override {
    Connection::Lock lock(*connection_);
    // Set first, under the lock: `report` and the answers to queries check it and do nothing from
    // here on.
    stopping_ = true;
    connection_->remove_on_lost(lost_listener_);
    detach_stream();
    if (setup_.mode == Mode::Tap) {
      // The tap's connection is its own: ending it now cancels any query still holding this stream.
      pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
      pa_context_disconnect(connection_->context());
    }
  }

  util::Status play() override {
    Connection::Lock lock(*connection_);
    if (!stream_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return util::fail("The stream is not ready");
    // Told before the stream is uncorked, so the receiver knows the rate before the first buffer.
    // The rate still holds after the tap moves, because `spec_` is kept and the server resamples.
    if (setup_.mode == Mode::Tap && setup_.rate_changed) setup_.rate_changed(setup_.config.sample_rate);
    auto* op = pa_stream_cork(
        stream_, 0, [](pa_stream*, int, void* self) { static_cast<PulseStream*>(self)->connection_->signal(); }, this);
    if (!connection_->wait_for(op)) return util::fail("Failed to start the stream: " + connection_->error_text());
    // From here on `attach_stream` leaves out the corked flag, so a tap that moves to another sink
    // goes on without a second `play`.
    playing_ = true;
    return util::ok();
  }

 private:
  PulseStream(std::shared_ptr<Connection> connection, Setup setup, pa_sample_format_t format)
      : connection_(std::move(connection)), setup_(std::move(setup)), format_(format) {
    expected_index_ = setup_.device_index;
  }

  util::Status connect() {
    Connection::Lock lock(*connection_);
    pa_context* c = connection_->context();
    spec_ = {format_, setup_.config.sample_rate, static_cast<std::uint8_t>(setup_.config.channels)};
    if (!pa_sample_spec_valid(&spec_)) return util::fail("Unsupported stream configuration");
    // Covers the loss of the whole connection; `on_state` makes no report in that case, so the
    // loss is not blamed on the device.
    lost_listener_ = connection_->add_on_lost([this] {
      report({StreamErrorKind::HostUnavailable, "PulseAudio connection lost: " + connection_->error_text()});
    });
    if (setup_.mode == Mode::Tap) {
      // Subscribed before the stream is attached, so that a change of the default sink while the
      // stream opens still leads to a check.
      pa_context_set_subscribe_callback(c, &PulseStream::on_server_event, this);
      if (auto* op = pa_context_subscribe(
              c, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
              nullptr, nullptr)) {
        pa_operation_unref(op);
      }
    }
    if (auto attached = attach_stream(setup_.device); !attached) return attached;
    for (;;) {
      // `stream_` is read anew on each pass: the loop lock is free while this thread waits, and a
      // tap may have replaced the stream meanwhile.
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) return util::fail("Failed to open the stream: " + connection_->error_text());
      connection_->wait();
    }
    return util::ok();
  }

  // Loop locked: creates and connects the stream on `device` (corked until play()).
  util::Status attach_stream(const std::string& device) {
    const char* title = setup_.mode == Mode::Playback ? "Corvane Zyle output" : "Corvane Zyle capture";
    stream_ = pa_stream_new(connection_->context(), title, &spec_, nullptr);
    if (!stream_) return util::fail("Failed to create the stream: " + connection_->error_text());
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    // Without a requested size, 48000 * 10 / 1000 = 480 frames. For mono F32, at 4 bytes a frame,
    // `fragsize` becomes 480 * 4 = 1920 bytes. The lower bound of one frame keeps a request of 0
    // from giving an empty fragment.
    auto frames = setup_.config.buffer_frames.value_or(setup_.config.sample_rate * DEFAULT_BUFFER_MS / 1000);
    pa_buffer_attr attr{};
    // The largest 32-bit value leaves a field to the server's default.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_frame_size(&spec_) * std::max<std::uint32_t>(frames, 1));
    // ADJUST_LATENCY lets the server fit the device latency to the sizes above. The two timing
    // flags keep the latency data current and interpolated, so `on_read` can ask for it on each
    // fragment without a round trip.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                                PA_STREAM_INTERPOLATE_TIMING);
    if (!playing_) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_START_CORKED);
    int rc = 0;
    if (setup_.mode == Mode::Playback) {
      // Playback is paced by `tlength`; `fragsize` counts for recording alone. Two fragments of
      // stereo F32 at 48 kHz are 2 * 480 * 8 = 7680 bytes, or 20 ms.
      attr.tlength = attr.fragsize * 2;
      attr.fragsize = static_cast<std::uint32_t>(-1);
      // An output stream keeps its device awake; it never wanders off to another one.
      flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      rc = pa_stream_connect_playback(stream_, device.c_str(), &attr, flags, nullptr, nullptr);
    } else {
      // A tap is left movable; when the server moves it, `on_moved` checks where it belongs.
      if (setup_.mode == Mode::Record) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);
      if (setup_.mode == Mode::Tap) pa_stream_set_moved_callback(stream_, &PulseStream::on_moved, this);
      rc = pa_stream_connect_record(stream_, device.c_str(), &attr, flags);
    }
    if (rc < 0) return util::fail("Failed to open the stream: " + connection_->error_text());
    return util::ok();
  }

  // Loop locked: disconnects and releases the stream; none of its callbacks runs afterwards.
  void detach_stream() {
    if (!stream_) return;
    // The callbacks are cleared before the disconnect, which would otherwise reach `on_state` as a
    // terminated stream and be reported as a lost device.
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  void report(StreamError error) {
    if (stopping_ || ended_ || !setup_.error) return;
    // An overrun leaves the stream running and can be reported again and again. Any other kind is
    // final: a lost device followed by a lost connection gives one report, the first, and later
    // overruns are dropped too.
    if (error.kind != StreamErrorKind::Overrun) ended_ = true;
    setup_.error(error);
  }

  static void on_state(pa_stream* s, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    if (s != me->stream_) return;
    auto state = pa_stream_get_state(s);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && me->connection_->alive()) {
      me->report({StreamErrorKind::DeviceNotAvailable,
                  "The audio device is no longer available: " + me->connection_->error_text()});
    }
    me->connection_->signal();
  }

  static void on_overflow(pa_stream*, void* self) {
    static_cast<PulseStream*>(self)->report({StreamErrorKind::Overrun, std::nullopt});
  }

  static void on_read(pa_stream* s, size_t, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    const std::size_t sample_size = pa_sample_size_of_format(me->format_);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means the buffer is empty and there is nothing to drop. Null data with a byte
      // count is a hole, which is handled below and must be dropped like a fragment.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      // The tap keeps only what its followed monitor recorded.
      bool ours = me->setup_.mode != Mode::Tap || pa_stream_get_device_index(s) == me->expected_index_;
      if (!data) {
        me->report({StreamErrorKind::Overrun, std::nullopt});  // a hole: audio the server lost
      } else if (ours && me->setup_.data) {
        InputBuffer buffer;
        buffer.format = me->setup_.config.format;
        buffer.data = data;
        // Counts samples over all channels: 1920 bytes of stereo I16 are 960 samples, or 480
        // frames.
        buffer.samples = bytes / sample_size;
        pa_usec_t latency = 0;
        int negative = 0;
        if (pa_stream_get_latency(s, &latency, &negative) == 0) {
          // Latency is in microseconds, so 20,000 puts the capture 20,000,000 ns before now. A
          // negative latency moves the time forward, and one longer than the clock's value stops
          // at 0 instead of wrapping.
          auto now = monotonic_ns();
          auto offset = static_cast<std::uint64_t>(latency) * 1000;
          buffer.capture_time_ns = negative ? now + offset : (now > offset ? now - offset : 0);
        }
        me->setup_.data(buffer);
      }
      // Runs for holes and for buffers of another device too; without it the next peek would
      // return the same fragment.
      pa_stream_drop(s);
    }
  }

  static void on_write(pa_stream* s, size_t requested, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    void* data = nullptr;
    // Goes in as the size wanted and comes back as the size granted, which may differ; `out` spans
    // the whole floats that fit.
    std::size_t bytes = requested;
    if (pa_stream_begin_write(s, &data, &bytes) < 0 || !data) return;
    std::span<float> out(static_cast<float*>(data), bytes / sizeof(float));
    // Silence first, so that samples `fill` leaves untouched, or a missing `fill`, play as zeros.
    std::fill(out.begin(), out.end(), 0.0f);
    if (me->setup_.fill) me->setup_.fill(out);
    pa_stream_write(s, data, out.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
  }

  // The tap: any change of the server's defaults or sinks, or a move by the server, re-checks what it follows.
  static void on_server_event(pa_context*, pa_subscription_event_type_t, uint32_t, void* self) {
    static_cast<PulseStream*>(self)->follow_default_sink();
  }
  static void on_moved(pa_stream*, void* self) { static_cast<PulseStream*>(self)->follow_default_sink(); }

  void follow_default_sink() {
    if (stopping_) return;
    // The loop thread must not wait for an answer, so the check is a chain of callbacks: the
    // server info names the default sink, the sink info gives its monitor, and `on_default_sink`
    // acts on it.
    auto* op = pa_context_get_server_info(
        connection_->context(),
        [](pa_context* c, const pa_server_info* info, void* self) {
          auto* me = static_cast<PulseStream*>(self);
          if (me->stopping_ || !info) return;
          std::string sink = info->default_sink_name ? info->default_sink_name : "";
          if (sink.empty()) {
            me->report({StreamErrorKind::DeviceNotAvailable, "No default output device found"});
            return;
          }
          // Kept so that a late answer can be recognised: if the default goes from A to B while A
          // is being looked up, A's answer finds B here and is dropped.
          me->wanted_sink_ = sink;
          auto* lookup = pa_context_get_sink_info_by_name(c, sink.c_str(), &PulseStream::on_default_sink, me);
          if (lookup) pa_operation_unref(lookup);
        },
        this);
    if (op) pa_operation_unref(op);
  }

  static void on_default_sink(pa_context*, const pa_sink_info* info, int eol, void* self) {
    auto* me = static_cast<PulseStream*>(self);
    // PulseAudio calls this with `eol` 0 for the sink and once more to end the list; the closing
    // call carries no data.
    if (eol != 0 || !info || me->stopping_ || !me->stream_) return;
    if (me->wanted_sink_ != (info->name ? info->name : "")) return;  // an older answer
    // Updated before the early return, so `on_read` drops what came from another source even while
    // the present stream is kept.
    me->expected_index_ = info->monitor_source;
    // Already there, or on its way there (a fresh stream has no device yet).
    bool ready = pa_stream_get_state(me->stream_) == PA_STREAM_READY;
    // The name alone does not settle it: a sink that was removed and came back under its old name
    // has a new monitor index, and a ready stream on the old index must be replaced.
    if (me->setup_.followed_sink == me->wanted_sink_ &&
        (!ready || pa_stream_get_device_index(me->stream_) == info->monitor_source)) {
      return;
    }
    CZ_INFO("[TAP] following the default output: {} -> {}", util::redact_device(me->setup_.followed_sink),
            util::redact_device(me->wanted_sink_));
    me->setup_.followed_sink = me->wanted_sink_;
    // A fresh stream on the new monitor: the old one is released first, so nothing of it is delivered later.
    me->detach_stream();
    // The new stream takes the same sample spec, so the data callback sees no change of format or
    // rate.
    if (auto attached = me->attach_stream(info->monitor_source_name ? info->monitor_source_name : ""); !attached) {
      me->report({StreamErrorKind::DeviceNotAvailable, attached.error()});
      return;
    }
    me->announce_followed();
  }

  // The followed output goes to the device callback under the name the device list gives it (descriptions made
  // unique over all sinks), so it is read from a fresh listing of the sinks without blocking the loop.
  struct Listing {
    PulseStream* stream;
    std::string sink;
    std::vector<std::pair<std::string, std::string>> described;  // (description, server name)
    std::vector<Transport> transports;
  };
  void announce_followed() {
    if (!setup_.device_changed) return;
    // PulseAudio gets this as a raw pointer. Moving the unique_ptr into `listings_` keeps the
    // address, and the callback cannot run before that, because this code is itself running on the
    // loop thread.
    auto listing = std::make_unique<Listing>(Listing{this, setup_.followed_sink, {}, {}});
    auto* op = pa_context_get_sink_info_list(connection_->context(), &PulseStream::on_listed_sink, listing.get());
    if (!op) return;
    pa_operation_unref(op);
    listings_.push_back(std::move(listing));
  }
  static void on_listed_sink(pa_context*, const pa_sink_info* info, int eol, void* data) {
    auto* listing = static_cast<Listing*>(data);
    PulseStream* me = listing->stream;
    if (eol == 0) {
      if (info) {
        // The two lists grow together, so one index means the same sink in both.
        listing->described.emplace_back(info->description ? info->description : "", info->name ? info->name : "");
        listing->transports.push_back(devices::pulse::transport_of(info->proplist));
      }
      return;
    }
    if (eol > 0 && !me->stopping_ && me->setup_.device_changed) {
      // Names can be made unique only once the whole list is in: two sinks may both be described
      // as "USB Audio". The followed one is then picked by its server name, not by its
      // description.
      const auto names = devices::pulse::unique_names(listing->described);
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (listing->described[i].second != listing->sink) continue;
        HostDevice output;
        output.id = listing->sink;
        output.name = names[i];
        output.has_output = true;
        output.transport = listing->transports[i];
        me->setup_.device_changed(output);
        break;
      }
    }
    // Frees `listing`, after a failed query (`eol` below 0) as well, so nothing may use it past
    // this line.
    std::erase_if(me->listings_, [listing](const std::unique_ptr<Listing>& l) { return l.get() == listing; });
  }

  std::shared_ptr<Connection> connection_;
  Setup setup_;
  pa_sample_format_t format_;
  pa_stream* stream_ = nullptr;
  std::uint64_t lost_listener_ = 0;
  bool stopping_ = false;
  bool ended_ = false;
  std::string wanted_sink_;
  std::uint32_t expected_index_ = PA_INVALID_INDEX;  // the tap's monitor; loop thread only
  std::vector<std::unique_ptr<Listing>> listings_;     // sink listings in flight; loop thread only
  pa_sample_spec spec_{};
  bool playing_ = false;
};

}  // namespace

util::Result<std::shared_ptr<PulseHost>> PulseHost::connect() {
  auto connection = Connection::connect("Corvane Zyle audio");
  if (!connection) return util::fail(connection.error());
  return std::shared_ptr<PulseHost>(new PulseHost(std::move(*connection)));
}

std::shared_ptr<PulseHost> PulseHost::create() { return std::shared_ptr<PulseHost>(new PulseHost(nullptr)); }

// A host that is already installed stays. `create` opens no connection, so installing does not
// depend on a running server; the first call that needs one connects.
void install_pulse_host() {
  if (process_host()) return;
  auto host = PulseHost::create();
  set_process_host(host);
  bind_output_reader(host);
  CZ_INFO("[PulseAudio] audio host installed");
}

util::Result<std::shared_ptr<Connection>> PulseHost::connection() {
  std::lock_guard lock(mutex_);
  bool alive = false;
  if (connection_) {
    // This lock ends with the block, before `connection_` is replaced: the assignment can destroy
    // the old connection, whose loop lock must not be held then.
    Connection::Lock loop(*connection_);
    alive = connection_->alive();
  }
  if (!alive) {
    auto fresh = Connection::connect("Corvane Zyle audio");
    // The dead connection stays in place after a failed attempt, so the next call finds it dead
    // and tries again.
    if (!fresh) return util::fail(fresh.error());
    connection_ = std::move(*fresh);
  }
  return connection_;
}

util::Result<std::vector<HostDevice>> PulseHost::devices() {
  auto c = connection();
  if (!c) return util::fail(c.error());
  auto inventory = devices::pulse::read_inventory(**c);
  if (!inventory) return util::fail(inventory.error());
  std::vector<HostDevice> out;
  for (const auto& d : inventory->devices) out.push_back(host_device(d));
  return out;
}

std::optional<HostDevice> PulseHost::default_input() {
  auto c = connection();
  // A server that cannot be reached looks the same to the caller as one without a default input.
  if (!c) return std::nullopt;
  auto inventory = devices::pulse::read_inventory(**c);
  if (!inventory) return std::nullopt;
  const auto* d = inventory->find(inventory->default_source, DeviceType::Input);
  return d ? std::optional(host_device(*d)) : std::nullopt;
}

std::optional<HostDevice> PulseHost::default_output() {
  auto c = connection();
  if (!c) return std::nullopt;
  auto inventory = devices::pulse::read_inventory(**c);
  if (!inventory) return std::nullopt;
  const auto* d = inventory->find(inventory->default_sink, DeviceType::Output);
  return d ? std::optional(host_device(*d)) : std::nullopt;
}

util::Result<StreamConfig> PulseHost::default_config(const HostDevice& device, DeviceType direction) {
  auto c = connection();
  if (!c) return util::fail(c.error());
  auto inventory = devices::pulse::read_inventory(**c);
  if (!inventory) return util::fail(inventory.error());
  const auto* d = find_device(*inventory, device, direction);
  if (!d) return util::fail("the device is no longer present");
  // Channels and rate are the device's own; the format goes through `capture_format`, so a packed
  // 24-bit device is reported as F32.
  return StreamConfig{d->sample_format.channels, d->sample_format.rate, capture_format(d->sample_format.format), std::nullopt};
}

util::Result<std::unique_ptr<HostStream>> PulseHost::build_input_stream(const HostDevice& device,
                                                                        const StreamConfig& config, DataCallback data,
                                                                        ErrorCallback error) {
  auto c = connection();
  if (!c) return util::fail(c.error());
  auto inventory = devices::pulse::read_inventory(**c);
  if (!inventory) return util::fail(inventory.error());
  const auto* d = find_device(*inventory, device, DeviceType::Input);
  if (!d) return util::fail("the device is no longer present");
  PulseStream::Setup setup;
  setup.mode = Mode::Record;
  // An output is recorded through its monitor source, since a record stream needs a source to read
  // from.
  setup.device = d->type == DeviceType::Input ? d->id : d->monitor_source;
  setup.config = config;
  setup.data = std::move(data);
  setup.error = std::move(error);
  auto stream = PulseStream::open(*c, std::move(setup));
  if (!stream) return util::fail(stream.error());
  return std::unique_ptr<HostStream>(std::move(*stream));
}

util::Result<std::unique_ptr<HostStream>> PulseHost::open_system_tap(TapCallbacks callbacks) {
  // The tap listens to server events on a connection of its own.
  auto c = Connection::connect("Corvane Zyle system audio");
  if (!c) return util::fail(c.error());
  auto inventory = devices::pulse::read_inventory(**c);
  if (!inventory) return util::fail(inventory.error());
  const auto* sink = inventory->find(inventory->default_sink, DeviceType::Output);
  if (!sink) return util::fail("No default output device found");
  CZ_INFO("[TAP] system audio from the monitor of {} at {} Hz", util::redact_device(sink->id), sink->sample_format.rate);
  PulseStream::Setup setup;
  setup.mode = Mode::Tap;
  // These three describe one sink and must stay together: `on_read` compares the index, and
  // `on_default_sink` the name, with what the server reports.
  setup.device = sink->monitor_source;
  setup.device_index = sink->monitor_index;
  setup.followed_sink = sink->id;
  // With one channel the server mixes the sink's channels down. The rate is that of the sink at
  // opening and is kept when the tap moves.
  setup.config = StreamConfig{1, sink->sample_format.rate, SampleFormat::F32, std::nullopt};
  setup.data = std::move(callbacks.data);
  setup.error = std::move(callbacks.error);
  setup.rate_changed = std::move(callbacks.rate_changed);
  setup.device_changed = std::move(callbacks.device_changed);
  // The connection is moved, not shared: the stream's destructor disconnects its context, which
  // would cut off any other user.
  auto stream = PulseStream::open(std::move(*c), std::move(setup));
  if (!stream) return util::fail(stream.error());
  return std::unique_ptr<HostStream>(std::move(*stream));
}

util::Result<std::unique_ptr<HostStream>> PulseHost::build_output_stream(const HostDevice& device,
                                                                         const StreamConfig& config, FillCallback fill,
                                                                         ErrorCallback error) {
  auto c = connection();
  if (!c) return util::fail(c.error());
  PulseStream::Setup setup;
  setup.mode = Mode::Playback;
  setup.device = device.id;
  setup.config = config;
  // `on_write` hands out floats, so the format in the caller's `config` is overridden.
  setup.config.format = SampleFormat::F32;
  setup.fill = std::move(fill);
  setup.error = std::move(error);
  auto stream = PulseStream::open(*c, std::move(setup));
  if (!stream) return util::fail(stream.error());
  return std::unique_ptr<HostStream>(std::move(*stream));
}

}  // namespace corvane::audio::capture
