/*
 * Measures how loud chosen devices are by recording each through PulseAudio and folding the
 * samples into RMS and peak values per window. watch connects, finds a source for each name and
 * opens a stream; the read callback then publishes a reading whenever a window is full. read only
 * looks up the last published value. The stream list is guarded by the connection's loop lock and
 * the readings by their own mutex, so read does not wait while watch is connecting.
 */
#include "audio/capture/input_levels.h"

#include <algorithm>
#include <cmath>

#include "audio/devices/pulse_connection.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::capture {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::input_levels";
constexpr std::uint32_t LEVEL_RATE = 48000;
// Multiplies before dividing to keep the integer result exact: a window of 100 ms would be 4800
// frames.
constexpr std::uint64_t WINDOW_FRAMES = LEVEL_RATE * LEVEL_WINDOW.count() / 1000;
constexpr std::chrono::seconds STALE_AFTER{1};

}  // namespace

struct InputLevels::Impl {
  struct Meter {
    Impl* owner = nullptr;
    std::string name;  // as watched
    pa_stream* stream = nullptr;
    double sum_squares = 0;
    float peak = 0;
    std::uint64_t frames = 0;
  };

  std::mutex control_mutex;  // one watch or unwatch at a time
  std::shared_ptr<devices::pulse::Connection> client;
  // Held by pointer because each stream's callback keeps the address of its Meter, which must not
  // move when the vector grows.
  std::vector<std::unique_ptr<Meter>> meters;  // loop locked
  mutable std::mutex readings_mutex;
  std::map<std::string, std::pair<InputLevel, std::chrono::steady_clock::time_point>> readings;

  // Adds one sample and publishes when the window is full. Samples alternating between 0.5 and
  // -0.5 give an RMS of 0.5 and a peak of 0.5. The mutex is taken once per window, not per sample.
  void fold(Meter& meter, float sample) {
    meter.sum_squares += static_cast<double>(sample) * sample;
    meter.peak = std::max(meter.peak, std::fabs(sample));
    if (++meter.frames < WINDOW_FRAMES) return;
    InputLevel level{static_cast<float>(std::sqrt(meter.sum_squares / static_cast<double>(meter.frames))), meter.peak};
    {
      std::lock_guard lock(readings_mutex);
      readings[meter.name] = {level, std::chrono::steady_clock::now()};
    }
    meter.sum_squares = 0;
    meter.peak = 0;
    meter.frames = 0;
  }

  static void on_read(pa_stream* stream, size_t, void* self) {
    auto* meter = static_cast<Meter*>(self);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
      // Zero bytes means there is nothing to read, and such a peek must not be followed by a drop.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // Null data with a non-zero size is a hole in the recording: it adds no frames but still has
      // to be dropped, or the loop would not advance.
      if (data) {
        const auto* samples = static_cast<const float*>(data);
        for (size_t i = 0; i < bytes / sizeof(float); ++i) meter->owner->fold(*meter, samples[i]);
      }
      pa_stream_drop(stream);
    }
  }

  // Loop locked.
  void close_all() {
    for (auto& meter : meters) {
      if (!meter->stream) continue;
      // The callback is removed first, so that it cannot run with a Meter that is about to be
      // freed.
      pa_stream_set_read_callback(meter->stream, nullptr, nullptr);
      pa_stream_disconnect(meter->stream);
      pa_stream_unref(meter->stream);
    }
    meters.clear();
    std::lock_guard lock(readings_mutex);
    readings.clear();
  }

  void unwatch() {
    if (!client) return;
    {
      devices::pulse::Connection::Lock lock(*client);
      close_all();
    }
    client.reset();
  }
};

namespace {

// The server's source that carries what `name` hears: an input itself, or an output's monitor (what it plays).
// Inputs are looked up first, by the name the user sees or the server's own name. Empty when nothing matches.
std::string source_for(const devices::pulse::Inventory& inventory, const std::string& name) {
  // The outer loop runs over the types, so an input wins over an output of the same name wherever
  // the two stand in the inventory.
  for (auto type : {devices::DeviceType::Input, devices::DeviceType::Output}) {
    for (const auto& d : inventory.devices) {
      if (d.type != type || (d.name != name && d.id != name)) continue;
      return type == devices::DeviceType::Input ? d.id : d.monitor_source;
    }
  }
  return {};
}

}  // namespace

InputLevels::InputLevels() : impl_(std::make_unique<Impl>()) {}

InputLevels::~InputLevels() { unwatch(); }

// Replaces whatever was watched before, so after a failed connection nothing is watched. A name
// that cannot be found or opened is skipped, and the result is still ok even if no meter was
// started.
util::Status InputLevels::watch(const std::vector<std::string>& names) {
  std::lock_guard control(impl_->control_mutex);
  impl_->unwatch();
  auto client = devices::pulse::Connection::connect("Corvane Zyle level meter");
  if (!client) return util::fail(client.error());
  impl_->client = std::move(*client);
  auto inventory = devices::pulse::read_inventory(*impl_->client);
  if (!inventory) {
    impl_->unwatch();
    return util::fail(inventory.error());
  }
  devices::pulse::Connection::Lock lock(*impl_->client);
  for (const auto& name : names) {
    auto source = source_for(*inventory, name);
    if (source.empty()) {
      CZ_DEBUG("level meter: no device named {}", util::redact_device(name));
      continue;
    }
    auto meter = std::make_unique<Impl::Meter>();
    meter->owner = impl_.get();
    meter->name = name;
    // Asking for mono float at a fixed rate makes the server convert, which the float cast in
    // on_read and the frame count of a window rely on.
    pa_sample_spec sample_format{PA_SAMPLE_FLOAT32NE, LEVEL_RATE, 1};
    meter->stream = pa_stream_new(impl_->client->context(), "level meter", &sample_format, nullptr);
    if (!meter->stream) continue;
    pa_stream_set_read_callback(meter->stream, &Impl::on_read, meter.get());
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // A quarter of a window per fragment: with 4800 frames that is 4800 bytes, or 1200 samples, so
    // a full window is noticed soon after it ends.
    attr.fragsize = static_cast<std::uint32_t>(WINDOW_FRAMES * sizeof(float) / 4);
    if (pa_stream_connect_record(meter->stream, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      CZ_WARN("level meter: cannot record {}: {}", util::redact_device(name), impl_->client->error_text());
      pa_stream_unref(meter->stream);
      continue;
    }
    impl_->meters.push_back(std::move(meter));
  }
  return util::ok();
}

void InputLevels::unwatch() {
  std::lock_guard control(impl_->control_mutex);
  impl_->unwatch();
}

// The name must be spelled as it was given to watch. A source that stops delivering keeps its last
// entry in the map, so the age check turns it into none after a second instead of showing a frozen
// level.
std::optional<InputLevel> InputLevels::read(const std::string& name) const {
  std::lock_guard lock(impl_->readings_mutex);
  auto found = impl_->readings.find(name);
  if (found == impl_->readings.end()) return std::nullopt;
  if (std::chrono::steady_clock::now() - found->second.second > STALE_AFTER) return std::nullopt;
  return found->second.first;
}

}  // namespace corvane::audio::capture
