/*
 * Checks the ring that carries audio packets from a capture thread to a reader: samples go into
 * one ring and a record per buffer into another, and either can be the one that fills up. Tests
 * push through the producer, read back through the consumer and compare frame indexes with the
 * drop counters. The rule behind most of them is that the frame index advances by what was
 * offered, not by what was stored, so lost audio shows up as a gap.
 */
#include "audio/capture/track_ring.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace corvane::audio::capture {
namespace {

// Uses EXPECT because the ASSERT macros return void and cannot stand in a function with a result.
TrackRings rings(std::uint32_t rate, std::uint16_t channels) {
  auto built = track_ring(rate, channels);
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

// Room is eight seconds of samples: 48000 * 2 * 8 = 768000. Zero channels count as mono, 48000 * 8
// = 384000, and a zero rate still gives a capacity of 1.
TEST(TrackRing, CapacitiesFollowRateAndChannels) {
  auto stereo = rings(48000, 2);
  EXPECT_EQ(stereo.producer.sample_capacity(), 768000u);
  EXPECT_EQ(stereo.consumer.sample_capacity(), 768000u);
  EXPECT_EQ(stereo.producer.packet_capacity(), 4096u);
  auto none = rings(48000, 0);
  EXPECT_EQ(none.producer.sample_capacity(), 384000u);
  EXPECT_EQ(none.producer.channels(), 1u);
  EXPECT_EQ(sample_ring_capacity(0, 2), 1u);
}

TEST(TrackRing, PartialFrameIsDroppedAndEmptyBufferCountsNothing) {
  auto r = rings(48000, 2);
  r.producer.push_packet({}, 1, 0);
  EXPECT_EQ(*r.producer.counters()->dropped_samples, 0u);
  EXPECT_FALSE(r.consumer.pop_record());

  // Five samples in stereo make two whole frames; the fifth is counted as dropped and is not kept
  // for the next push.
  std::vector<float> five{1, 2, 3, 4, 5};
  r.producer.push_packet(five, 42, PACKET_HOST_TIME_INVALID);
  std::vector<float> out;
  auto packet = r.consumer.read_packet(out);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->record.frames, 2u);
  EXPECT_EQ(packet->record.host_time_ns, 42u);
  EXPECT_EQ(packet->record.flags, PACKET_HOST_TIME_INVALID);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(*r.consumer.counters()->dropped_samples, 1u);
  EXPECT_EQ(r.producer.frames_total(), 2u);
}

// Of three buffers of 6, the ring takes 6, then 2, then 0, so 4 + 6 samples are dropped. A cut
// buffer still has a record and is not a dropped packet; the one lost whole is. The indexes run 0,
// 6 and then 18, since all three buffers advance it.
TEST(TrackRing, NearlyFullRingCutsTheBufferButTheIndexAdvancesByAll) {
  // 1 Hz mono: 8 samples of room.
  auto r = rings(1, 1);
  std::vector<float> six(6, 0.5f);
  r.producer.push_packet(six, 0, 0);
  r.producer.push_packet(six, 0, 0);  // only 2 fit
  r.producer.push_packet(six, 0, 0);  // nothing fits: dropped whole
  std::vector<float> out;
  auto first = r.consumer.read_packet(out);
  auto second = r.consumer.read_packet(out);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->record.frame_index, 0u);
  EXPECT_EQ(second->record.frame_index, 6u);
  EXPECT_EQ(second->record.frames, 2u);
  // The size is 2 and not 8: read_packet replaces the contents of out instead of appending.
  EXPECT_EQ(out.size(), 2u);
  EXPECT_FALSE(r.consumer.read_packet(out));
  EXPECT_EQ(*r.producer.counters()->dropped_samples, 4u + 6u);
  EXPECT_EQ(r.producer.counters()->dropped_packets, 1u);

  r.producer.push_packet(six, 0, 0);
  auto next = r.consumer.read_packet(out);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->record.frame_index, 18u);  // the dropped buffer shows as a jump
}

TEST(TrackRing, FullPacketRingDropsTheBufferAndAdvances) {
  auto r = rings(48000, 1);
  // One sample per buffer fills the packet ring long before the 384000 samples of room are used
  // up.
  std::vector<float> one{0.25f};
  for (std::size_t i = 0; i < PACKET_RING_CAPACITY; ++i) r.producer.push_packet(one, i, 0);
  r.producer.push_packet(one, 0, 0);
  EXPECT_EQ(r.producer.counters()->dropped_packets, 1u);
  EXPECT_EQ(*r.producer.counters()->dropped_samples, 1u);
  std::vector<float> out;
  for (std::size_t i = 0; i < PACKET_RING_CAPACITY; ++i) ASSERT_TRUE(r.consumer.read_packet(out));
  r.producer.push_packet(one, 0, 0);
  auto after = r.consumer.read_packet(out);
  ASSERT_TRUE(after);
  // The stored buffers took indexes 0 to capacity - 1 and the dropped one took the next, so this
  // one is capacity + 1.
  EXPECT_EQ(after->record.frame_index, PACKET_RING_CAPACITY + 1);
}

TEST(TrackRing, IntegerConversions) {
  EXPECT_EQ(convert_i16(32767), 1.0f);
  // The 8-bit scale is 127, so the lowest input lands slightly below -1 and is not clamped.
  EXPECT_EQ(convert_i8(-128), -128.0f / 127.0f);
  EXPECT_LT(convert_i8(-128), -1.0f);
  EXPECT_EQ(convert_i32(INT32_MIN), -1.0f);

  // Longer than the scratch buffer: converted in runs, written whole.
  auto r = rings(48000, 2);
  // Gives two full runs and one of 10 samples. The length is even, so stereo leaves no partial
  // frame.
  std::vector<std::int16_t> in(CONVERT_SCRATCH_SAMPLES * 2 + 10);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>(i % 30000);
  r.producer.push_converted(std::span<const std::int16_t>(in), 7, 0, convert_i16);
  std::vector<float> out;
  auto packet = r.consumer.read_packet(out);
  ASSERT_TRUE(packet);
  ASSERT_EQ(out.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], convert_i16(in[i])) << i;
}

TEST(TrackRing, TwoThreadsKeepOrderAndAccountForEverySample) {
  auto r = rings(1000, 2);  // 16,000 floats: small enough that drops happen
  constexpr int kPackets = 20000;
  constexpr std::size_t kFrames = 64;
  std::atomic<bool> done{false};
  // popped and in_order are plain variables: the consumer thread writes them, and this thread
  // reads them after join.
  std::uint64_t popped = 0;
  bool in_order = true;
  std::thread consumer([&] {
    std::vector<float> out;
    std::uint64_t last_index = 0;
    float last_value = -1.0f;
    bool first = true;
    for (;;) {
      const bool finished = done.load();  // read before the ring: an empty ring after it means all is read
      auto packet = r.consumer.read_packet(out);
      if (!packet) {
        if (finished) break;
        std::this_thread::yield();
        continue;
      }
      if (!first && packet->record.frame_index <= last_index) in_order = false;
      for (float v : out) {
        // Equal neighbours pass on purpose: from 16384 up, a float moves in steps of 1/512, so
        // values 1/1024 apart can round to the same number.
        if (v < last_value) in_order = false;
        last_value = v;
      }
      first = false;
      last_index = packet->record.frame_index;
      popped += out.size();
    }
  });
  std::vector<float> buffer(kFrames * 2);
  for (int p = 0; p < kPackets; ++p) {
    // Buffer p holds values from p to just under p + 1, so the stream keeps rising even where
    // buffers are cut or missing.
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<float>(p) + static_cast<float>(i) / 1024.0f;
    r.producer.push_packet(buffer, static_cast<std::uint64_t>(p), 0);
  }
  done.store(true);
  consumer.join();
  EXPECT_TRUE(in_order);
  // A sample is either read or counted as dropped: together 20000 * 64 * 2 = 2,560,000, however
  // the threads interleave.
  EXPECT_EQ(popped + *r.producer.counters()->dropped_samples, std::uint64_t{kPackets} * kFrames * 2);
  EXPECT_EQ(r.producer.frames_total(), std::uint64_t{kPackets} * kFrames);
}

TEST(TrackRing, EitherEndMayOutliveTheOther) {
  auto r = rings(100, 1);
  RingProducer producer = std::move(r.producer);
  { RingConsumer gone = std::move(r.consumer); }
  std::vector<float> data(10, 1.0f);
  producer.push_packet(data, 0, 0);  // storage still owned by the producer
  EXPECT_EQ(producer.frames_total(), 10u);
}

}  // namespace
}  // namespace corvane::audio::capture
