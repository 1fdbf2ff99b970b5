/*
 * Connects a host input stream to the capture's ring. `build_stream` takes the ring producer,
 * wraps it in the data callback that `make_data_callback` picks for the sample format, and gives
 * both callbacks one shared counter. For a buffer, the data callback first updates the counter,
 * then pushes the samples with the time and flags that `count_buffer` returns.
 */
#include "audio/capture/mic_callbacks.h"

#include <fmt/format.h>


namespace corvane::audio::capture {

namespace {

// Counts the buffer and stamps the first one that carries audio; answers the time stamp and flags to write.
std::pair<std::uint64_t, std::uint32_t> count_buffer(recording::CaptureCounter& counter, const MillisNow& now_ms,
                                                     const InputBuffer& buffer) {
  counter.add_samples_at(buffer.samples, now_ms);
  // Without a capture time the packet carries time 0, and the flag tells it apart from a real time
  // of 0.
  if (buffer.capture_time_ns) return {*buffer.capture_time_ns, 0u};
  return {0u, PACKET_HOST_TIME_INVALID};
}

template <class T, class Convert>
DataCallback converting(std::shared_ptr<RingProducer> producer, std::shared_ptr<recording::CaptureCounter> counter,
                        MillisNow now_ms, Convert convert) {
  return [producer, counter, now_ms, convert](const InputBuffer& buffer) {
    auto [ts, flags] = count_buffer(*counter, now_ms, buffer);
    producer->push_converted(buffer.as<T>(), ts, flags, convert);
  };
}

}  // namespace

util::Result<DataCallback> make_data_callback(SampleFormat format, RingProducer ring,
                                              std::shared_ptr<recording::CaptureCounter> counter, MillisNow now_ms) {
  // These four formats are the ones the switch below has a case for; a new format needs both a
  // case there and a place in this test.
  if (format != SampleFormat::F32 && format != SampleFormat::I16 && format != SampleFormat::I32 &&
      format != SampleFormat::I8) {
    return util::fail(fmt::format("Unsupported sample format: {}", debug_name(format)));
  }
  if (!now_ms) now_ms = [] { return recording::metrics_ms(); };
  // Held by shared_ptr so that copies of the callback write through the same producer.
  auto producer = std::make_shared<RingProducer>(std::move(ring));
  switch (format) {
    case SampleFormat::F32:
      return DataCallback([producer, counter, now_ms](const InputBuffer& buffer) {
        auto [ts, flags] = count_buffer(*counter, now_ms, buffer);
        producer->push_packet(buffer.as<float>(), ts, flags);
      });
    case SampleFormat::I16: return converting<std::int16_t>(producer, counter, now_ms, convert_i16);
    case SampleFormat::I32: return converting<std::int32_t>(producer, counter, now_ms, convert_i32);
    case SampleFormat::I8: return converting<std::int8_t>(producer, counter, now_ms, convert_i8);
    default: return util::fail("unreachable");
  }
}

util::Result<std::unique_ptr<HostStream>> build_stream(AudioHost& host, const HostDevice& device,
                                                       const StreamConfig& config,
                                                       const pipeline::AudioCapture& capture,
                                                       std::shared_ptr<recording::CaptureCounter> counter,
                                                       MillisNow now_ms) {
  auto taken = capture.take_producer();
  if (!taken) return util::fail("Capture ring was already taken");
  // Filled in here as well as in `make_data_callback`, because the error callback calls `now_ms`
  // directly and calling an empty std::function throws.
  if (!now_ms) now_ms = [] { return recording::metrics_ms(); };
  auto data = make_data_callback(config.format, std::move(*taken), counter, now_ms);
  if (!data) return util::fail(data.error());
  // `capture` is copied into the callback, which therefore does not refer to the caller's object
  // after this function returns.
  ErrorCallback error = [counter, capture, now_ms](const StreamError& e) {
    if (e.kind != StreamErrorKind::Overrun) counter->record_error(now_ms());
    capture.handle_stream_error(e);
  };
  // The buffer size in `config` is left out, so the host falls back to its default; `PulseHost`
  // uses 10 ms, which is 480 frames at 48 kHz.
  const StreamConfig request{config.channels, config.sample_rate, config.format, std::nullopt};
  return host.build_input_stream(device, request, std::move(*data), std::move(error));
}

}  // namespace corvane::audio::capture
