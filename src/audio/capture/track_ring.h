// The rings that carry one captured track from its real-time audio callback to its track thread: a ring of
// interleaved 32-bit float samples (8 seconds at the device rate) and a ring of 4096 packet records, one per
// callback buffer, saying when the buffer was captured and where it sits in the device's frame count.
//
// The callback owns the RingProducer: it never blocks, allocates, locks or logs. What does not fit is dropped and
// counted; the frame count still advances by the whole buffer, so the reader sees a loss as a jump of
// `frame_index` between two records. Samples are always published before their record. The track thread owns the
// RingConsumer and reads one record, then exactly that record's samples. The counters may be read from any
// thread; both ends share the ring storage, so either may outlive the other.
//
//   auto rings = track_ring(48000, 2);                  // Result: fails only when memory runs out
//   rings->producer.push_packet(samples, host_ns, 0);   // audio callback
//   auto packet = rings->consumer.read_packet(buffer);  // track thread
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/capture/spsc_ring.h"
#include "util/result.h"

namespace corvane::audio::capture {

// Flag bit of PacketRecord::flags: host_time_ns is not valid.
inline constexpr std::uint32_t PACKET_HOST_TIME_INVALID = 1u;
inline constexpr std::size_t PACKET_RING_CAPACITY = 4096;
inline constexpr std::size_t CONVERT_SCRATCH_SAMPLES = 8192;
inline constexpr std::uint32_t SAMPLE_RING_SECONDS = 8;

struct PacketRecord {
  std::uint64_t host_time_ns = 0;  // capture time on the host clock; 0 when its conversion overflowed
  std::uint64_t frame_index = 0;   // first frame of the buffer, counting every frame ever delivered (dropped too)
  std::uint32_t frames = 0;        // frames of this buffer that reached the sample ring
  std::uint32_t flags = 0;         // PACKET_HOST_TIME_INVALID or 0
};

struct RingCounters {
  // Held through its own handle so that the capture plumbing and the tap statistics keep it after a split.
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_samples = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Callback buffers with at least one whole frame that left no record.
  std::atomic<std::uint64_t> dropped_packets{0};
};

// Floats of the sample ring: rate × channels × 8, a channel count of 0 counting as 1, and at least 1.
std::size_t sample_ring_capacity(std::uint32_t rate, std::uint16_t channels);

// The integer conversions of the microphone's sample formats.
inline float convert_i8(std::int8_t s) { return static_cast<float>(s) / 127.0f; }
inline float convert_i16(std::int16_t s) { return static_cast<float>(s) / 32767.0f; }
inline float convert_i32(std::int32_t s) { return static_cast<float>(s) / 2147483648.0f; }

class RingProducer {
 public:
  // Writes one callback buffer of interleaved floats; the outcome shows only in the counters and the record.
  void push_packet(std::span<const float> samples, std::uint64_t host_time_ns, std::uint32_t flags) noexcept;

  // The same for an integer sample format: samples are converted through the scratch buffer in runs of at most
  // CONVERT_SCRATCH_SAMPLES while they are written.
  template <class T, class Convert>
  void push_converted(std::span<const T> samples, std::uint64_t host_time_ns, std::uint32_t flags,
                      Convert convert) noexcept {
    write(samples.size(), host_time_ns, flags, [&](std::size_t count) {
      std::size_t done = 0;
      while (done < count) {
        std::size_t run = std::min(count - done, scratch_.size());
        for (std::size_t i = 0; i < run; ++i) scratch_[i] = convert(samples[done + i]);
        samples_.push(std::span<const float>(scratch_.data(), run));
        done += run;
      }
    });
  }

  std::uint16_t channels() const { return channels_; }
  std::uint64_t frames_total() const { return frames_total_; }
  std::size_t sample_capacity() const { return samples_.capacity(); }
  std::size_t packet_capacity() const { return packets_.capacity(); }
  const std::shared_ptr<RingCounters>& counters() const { return counters_; }

 private:
  friend struct RingBuilder;
  // Steps shared by both pushes; `copy(count)` writes the first `count` samples into the sample ring.
  template <class Copy>
  void write(std::size_t n, std::uint64_t host_time_ns, std::uint32_t flags, Copy copy) noexcept {
    const std::size_t frames_in = n / channels_;
    auto drop_all = [&] {
      if (n > 0) counters_->dropped_samples->fetch_add(n, std::memory_order_relaxed);
      if (n >= channels_) counters_->dropped_packets.fetch_add(1, std::memory_order_relaxed);
    };
    if (packets_.free_slots() == 0) {
      drop_all();
    } else {
      const std::size_t m = std::min(frames_in, samples_.free_slots() / channels_);
      if (m == 0) {
        drop_all();
      } else {
        copy(m * channels_);
        if (n > m * channels_) {
          counters_->dropped_samples->fetch_add(n - m * channels_, std::memory_order_relaxed);
        }
        packets_.push_one(PacketRecord{host_time_ns, frames_total_, static_cast<std::uint32_t>(m), flags});
      }
    }
    frames_total_ += frames_in;
  }

  std::vector<float> scratch_;
  SpscWriter<float> samples_;
  SpscWriter<PacketRecord> packets_;
  std::shared_ptr<RingCounters> counters_;
  std::uint16_t channels_ = 1;
  std::uint64_t frames_total_ = 0;
};

class RingConsumer {
 public:
  struct Packet {
    PacketRecord record;
    std::size_t samples = 0;  // samples obtained, never more than record.frames × channels
  };

  // Pops one record and then up to its frames × channels samples into `buffer` (resized to what was obtained;
  // no allocation once its capacity suffices). None when no record is waiting.
  std::optional<Packet> read_packet(std::vector<float>& buffer);

  std::optional<PacketRecord> pop_record() { return packets_.pop_one(); }
  std::size_t pop_samples(std::span<float> out) { return samples_.pop(out); }

  std::uint16_t channels() const { return channels_; }
  std::size_t sample_capacity() const { return samples_.capacity(); }
  std::size_t packet_capacity() const { return packets_.capacity(); }
  const std::shared_ptr<RingCounters>& counters() const { return counters_; }

 private:
  friend struct RingBuilder;
  SpscReader<float> samples_;
  SpscReader<PacketRecord> packets_;
  std::shared_ptr<RingCounters> counters_;
  std::uint16_t channels_ = 1;
};

struct TrackRings {
  RingProducer producer;
  RingConsumer consumer;
};

// Builds both rings, the zero-filled scratch buffer and the counters for a device of `rate` Hz and `channels`
// interleaved channels (0 counts as 1). Fails only when memory runs out.
util::Result<TrackRings> track_ring(std::uint32_t rate, std::uint16_t channels);

}  // namespace corvane::audio::capture
