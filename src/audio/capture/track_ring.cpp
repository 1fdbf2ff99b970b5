/*
 * Builds the two ends of a track's rings and holds the non-template push and the paired read. The
 * pushes go through the producer's shared write step; the read takes a record first and its
 * samples second.
 */
#include "audio/capture/track_ring.h"

#include <algorithm>
#include <new>

namespace corvane::audio::capture {

// A friend of both ends, so it can fill their private members. They get the same counters object
// and channel count, which makes frames × channels mean the same on either side.
struct RingBuilder {
  static TrackRings build(std::uint32_t rate, std::uint16_t channels) {
    const std::uint16_t ch = std::max<std::uint16_t>(channels, 1);
    auto [sample_writer, sample_reader] = make_spsc_ring<float>(sample_ring_capacity(rate, channels));
    auto [packet_writer, packet_reader] = make_spsc_ring<PacketRecord>(PACKET_RING_CAPACITY);
    auto counters = std::make_shared<RingCounters>();
    TrackRings rings;
    rings.producer.scratch_.assign(CONVERT_SCRATCH_SAMPLES, 0.0f);
    rings.producer.samples_ = std::move(sample_writer);
    rings.producer.packets_ = std::move(packet_writer);
    rings.producer.counters_ = counters;
    rings.producer.channels_ = ch;
    rings.consumer.samples_ = std::move(sample_reader);
    rings.consumer.packets_ = std::move(packet_reader);
    rings.consumer.counters_ = std::move(counters);
    rings.consumer.channels_ = ch;
    return rings;
  }
};

std::size_t sample_ring_capacity(std::uint32_t rate, std::uint16_t channels) {
  const std::size_t ch = std::max<std::uint16_t>(channels, 1);
  // 48000 Hz stereo gives 48000 × 2 × 8 = 768000 floats; a rate of 0 gives 1.
  return std::max<std::size_t>(std::size_t{rate} * ch * SAMPLE_RING_SECONDS, 1);
}

void RingProducer::push_packet(std::span<const float> samples, std::uint64_t host_time_ns,
                               std::uint32_t flags) noexcept {
  // The count covers whole frames that fit: with room to spare, 5 stereo samples push 4 and count
  // 1 as dropped.
  write(samples.size(), host_time_ns, flags, [&](std::size_t count) { samples_.push(samples.first(count)); });
}

std::optional<RingConsumer::Packet> RingConsumer::read_packet(std::vector<float>& buffer) {
  auto record = packets_.pop_one();
  if (!record) return std::nullopt;
  buffer.resize(std::size_t{record->frames} * channels_);
  std::size_t got = samples_.pop(buffer);
  buffer.resize(got);
  return Packet{*record, got};
}

util::Result<TrackRings> track_ring(std::uint32_t rate, std::uint16_t channels) {
  try {
    return RingBuilder::build(rate, channels);
  } catch (const std::bad_alloc&) {
    return util::fail("not enough memory for the track rings");
  }
}

}  // namespace corvane::audio::capture
