#include "audio/capture/mic_callbacks.h"

#include <fmt/format.h>

#include "audio/common/metrics_clock.h"

namespace corvane::audio::capture {

namespace {

template <class T, class Convert>
DataCallback converting(std::shared_ptr<RingProducer> producer, std::shared_ptr<InputCounters> counter,
                        MillisNow now_ms, Convert convert);

// Counts the buffer and stamps the first one that carries audio; answers the time stamp and flags to write.
std::pair<std::uint64_t, std::uint32_t> count_buffer(InputCounters& counter, const MillisNow& now_ms,
                                                     const InputBuffer& buffer) {
  const std::uint64_t old = counter.samples_total.fetch_add(buffer.samples, std::memory_order_relaxed);
  if (old == 0 && buffer.samples >= 1) counter.first_audio_ms.store(now_ms(), std::memory_order_relaxed);
  if (buffer.capture_time_ns) return {*buffer.capture_time_ns, 0u};
  return {0u, PACKET_HOST_TIME_INVALID};
}

template <class T, class Convert>
DataCallback converting(std::shared_ptr<RingProducer> producer, std::shared_ptr<InputCounters> counter,
                        MillisNow now_ms, Convert convert) {
  return [producer, counter, now_ms, convert](const InputBuffer& buffer) {
    auto [ts, flags] = count_buffer(*counter, now_ms, buffer);
    producer->push_converted(buffer.as<T>(), ts, flags, convert);
  };
}

}  // namespace

util::Result<std::unique_ptr<HostStream>> build_stream(AudioHost& host, const HostDevice& device,
                                                       const StreamConfig& config,
                                                       const pipeline::AudioCapture& capture,
                                                       std::shared_ptr<InputCounters> counter, MillisNow now_ms) {
  auto taken = capture.take_producer();
  if (!taken) return util::fail("Capture ring was already taken");
  if (!now_ms) now_ms = [] { return static_cast<std::uint64_t>(common::metrics_now_ms()); };
  auto producer = std::make_shared<RingProducer>(std::move(*taken));
  DataCallback data;
  switch (config.format) {
    case SampleFormat::F32:
      data = [producer, counter, now_ms](const InputBuffer& buffer) {
        auto [ts, flags] = count_buffer(*counter, now_ms, buffer);
        producer->push_packet(buffer.as<float>(), ts, flags);
      };
      break;
    case SampleFormat::I16: data = converting<std::int16_t>(producer, counter, now_ms, convert_i16); break;
    case SampleFormat::I32: data = converting<std::int32_t>(producer, counter, now_ms, convert_i32); break;
    case SampleFormat::I8: data = converting<std::int8_t>(producer, counter, now_ms, convert_i8); break;
    default: return util::fail(fmt::format("Unsupported sample format: {}", debug_name(config.format)));
  }
  ErrorCallback error = [counter, capture, now_ms](const StreamError& e) {
    if (e.kind != StreamErrorKind::Overrun) {
      std::uint64_t unset = COUNTER_UNSET;
      if (counter->first_error_ms.compare_exchange_strong(unset, now_ms())) {
        counter->samples_at_first_error.store(counter->samples_total.load());
      }
    }
    capture.handle_stream_error(e);
  };
  const StreamConfig request{config.channels, config.sample_rate, config.format, std::nullopt};
  return host.build_input_stream(device, request, std::move(data), std::move(error));
}

}  // namespace corvane::audio::capture
